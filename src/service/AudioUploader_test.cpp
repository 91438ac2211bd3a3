/*
 * Tests that AudioUploader brings a recorded file to the service block by block, through lost
 * requests, refusals, hand-overs, cancellation and restarts. Most tests use one fixture:
 * writeRecording puts files in a temporary folder, make builds an uploader over them, and requests
 * go through a fake transport into handle, which acts as a small service unless the test's fault
 * hook answers first. Time is virtual, so waits happen only when a test advances the loop, and
 * exact retry delays can be checked. After a run, tests compare the requests sent, their times and
 * the bytes the service kept. The last test repeats the trip with a loopback service and real
 * threads.
 */
#include "audio/TimelineMixer.h"
#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonEncoder.h"
#include "service/AudioUploader.h"
#include "service/FakeApiTransport.h"
#include "service/HandoverError.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"
#include "service/testing/UploadTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using audio::AudioLayout;
using Bytes = std::vector<std::uint8_t>;
using Refused = AudioUploader::LayoutRefused;
using Outcome = http::Outcome;

const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

using testing::sampleByte;
using testing::trackBytes;
const auto writeFile = testing::writeBytes;

// Gives the first header whose name matches, ignoring case. No value means the header was not sent
// at all, which several tests assert; an empty header would give an empty string instead.
std::optional<std::string> header(const http::Request& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (http::equalsIgnoringCase(h.name, name))
            return h.value;
    return std::nullopt;
}

// The method alone tells the two kinds of request apart: a GET asks how much the service holds,
// and anything else is counted as an audio post by the tests below.
bool isState(const http::Request& r) {
    return r.method == "GET";
}

// The sequence is the number of the first block in the request. A missing header throws here, so a
// malformed post fails the test instead of passing for block 0.
std::int64_t sequenceOf(const http::Request& r) {
    return std::stoll(header(r, "X-Audio-Sequence").value());
}

Outcome reply(int status, const std::string& body = {}) {
    return Outcome(FakeApiTransport::reply(status, body));
}

// An uploader on virtual time against an in-process service that keeps what it is sent.
class AudioUploaderTest : public ::testing::Test {
protected:
    // Must stay the first member: the executor and the start time below are initialized from it,
    // and members are destroyed in reverse order, so the loop outlives what refers to it.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-uploader-"};
    // Owns each transport made during a test, because an uploader's send function holds a bare
    // pointer to the one that was current when it was made.
    std::vector<std::unique_ptr<FakeApiTransport>> transports;
    // The newest transport, the one that sent, posts and times read; requests from before the last
    // reset are not seen through it.
    FakeApiTransport* transport = nullptr;

    // The service: its layout (none: the state names none) and the audio it holds.
    std::optional<std::string> serviceLayout = "tracks";
    // Raw bytes in the layout they arrived in, so a tracks upload takes 6400 bytes a block here
    // and a mixed one 3200.
    Bytes stored;
    // Set by each audio post from its layout header; needed to turn the size of the stored bytes
    // into a count per track.
    bool storedAsTracks = true;
    // Answers ahead of the service, or none to let it answer.
    std::function<std::optional<Outcome>(const http::Request&)> fault;
    std::vector<std::string> logLines;
    int remembered = 0;
    // A test may replace this, for example with one that throws. The uploader calls it through the
    // fixture, so the replacement counts even for an uploader already made.
    std::function<void()> remember = [this] { ++remembered; };

    void SetUp() override { reset(); }

    // A fresh service and transport (the old ones stay alive for uploaders still around).
    void reset() {
        transports.push_back(std::make_unique<FakeApiTransport>());
        transport = transports.back().get();
        transport->setHandler([this](const http::Request& r) { return handle(r); });
        stored.clear();
        storedAsTracks = true;
        // Drops the previous case's hook, which may hold references to locals of a loop round that
        // has ended.
        fault = {};
        // The virtual clock does not go back, so each case takes a new zero for times and now.
        start = loop.clock().monotonicNow();
    }

    // Answers one request. A fault that gives no value lets the request through to the service
    // below, so a test can spoil chosen requests and leave the rest working.
    Outcome handle(const http::Request& r) {
        if (fault)
            if (auto answer = fault(r))
                return *answer;
        if (isState(r)) {
            // The count is per track, not the stored size: ten blocks of two tracks are 64000
            // bytes here and are reported as 32000.
            nlohmann::json body = {{"bytes", serviceTrackBytes()}, {"complete", false}};
            if (serviceLayout)
                body["audioLayout"] = *serviceLayout;
            return reply(200, body.dump());
        }
        storedAsTracks = header(r, "X-Audio-Layout") == "tracks";
        // Turns the block number into a byte offset in the stored audio: sequence 10 begins at
        // 64000 for tracks and at 32000 for a mix.
        const std::size_t at =
            static_cast<std::size_t>(sequenceOf(r)) * (storedAsTracks ? 6400 : 3200);
        // A post may begin at or before the end of what is held but not after it, so the stored
        // audio never has a hole.
        if (at > stored.size())
            return reply(409, R"({"code":"audio_sequence_gap"})");
        // Cuts back to the post's offset before appending, so blocks sent again replace the old
        // ones. With five blocks held, a post at sequence 2 drops blocks 2 to 4 and writes its
        // own.
        stored.resize(at);
        stored.insert(stored.end(), r.body.begin(), r.body.end());
        return reply(200, "{}");
    }

    // Both layouts report the same number for the same length of audio, since a tracks block holds
    // two runs of 3200 bytes.
    std::int64_t serviceTrackBytes() const {
        return static_cast<std::int64_t>(stored.size()) / (storedAsTracks ? 2 : 1);
    }

    // tracks.pcm (or mixed.pcm) of `blocks` blocks and `extra` bytes, and levels of
    // `levelBlocks` blocks.
    Bytes writeRecording(std::int64_t blocks, std::int64_t levelBlocks,
                         AudioLayout layout = AudioLayout::tracks, std::int64_t extra = 0) {
        Bytes file = testing::recordingBytes(layout, blocks);
        // The extra bytes continue as the start of the next block: the first 3200 belong to track
        // 0 and later ones to track 1, the order the tracks have inside a block.
        for (std::int64_t i = 0; i < extra; ++i)
            file.push_back(sampleByte(blocks, static_cast<int>(i / 3200), i % 3200));
        writeFile(folder.path() / std::string(audio::fileName(layout)), file);
        // Two level bytes a block. Zero level blocks leave an empty file, and the uploader then
        // sends one block a request, which tests use to get a predictable number of posts.
        writeFile(folder.path() / "levels.bin",
                  Bytes(static_cast<std::size_t>(levelBlocks) * 2, 7));
        return file;
    }

    // The two layouts are separate: source picks the file on disk, while layout is what the
    // meeting is already known to take, with none meaning that nothing has been remembered yet.
    std::shared_ptr<AudioUploader> make(std::optional<AudioLayout> layout = AudioLayout::tracks,
                                        AudioLayout source = AudioLayout::tracks) {
        // The send function copies the current transport pointer, so after a reset this uploader
        // still talks to the transport it was made with.
        return AudioUploader::make(
            meetingId, folder.path() / std::string(audio::fileName(source)), source, layout,
            [this] { remember(); }, [this](const std::string& line) { logLines.push_back(line); },
            [t = transport](AudioUploader::Request r) {
                return AudioUploadBatch::send(std::move(r), t);
            },
            loop);
    }

    // Starts from block 0 each time, so a second call with a larger count repeats the earlier
    // numbers; the uploader ignores those, as only the highest one matters.
    void enqueue(AudioUploader& u, std::int64_t blocks) {
        for (std::int64_t b = 0; b < blocks; ++b)
            u.enqueue(b);
    }

    // Runs ready work without moving virtual time, so a waiting retry stays waiting. The two
    // numbers of the result are the blocks sent and the blocks available.
    AudioUploader::Progress progress(AudioUploader& u) {
        auto handle = spawn(loop, u.progress());
        loop.runUntilIdle();
        return handle.result();
    }

    std::vector<http::Request> sent() const {
        std::vector<http::Request> out;
        for (auto& s : transport->sent())
            out.push_back(s.request);
        return out;
    }
    std::vector<http::Request> posts() const {
        std::vector<http::Request> out;
        for (auto& r : sent())
            if (!isState(r))
                out.push_back(r);
        return out;
    }
    // Virtual seconds since the loop started of every request.
    std::vector<double> times() {
        std::vector<double> out;
        const auto zero = start;
        // Keeps the order of the sent requests, so index i here and in sent is the same request.
        for (auto& s : transport->sent())
            out.push_back(std::chrono::duration<double>(s.at - zero).count());
        return out;
    }

    // Runs `task` on the loop while virtual time moves in small steps, for at most `limit`.
    template <typename T> TaskHandle<T> run(Task<T> task, std::chrono::milliseconds limit = 120s) {
        // The default limit is above the longest wait tested, 75 seconds for a finish after a
        // hand-over. When the limit passes, the handle comes back unfinished, so callers check
        // isDone before they use the result.
        auto handle = spawn(loop, std::move(task));
        for (auto waited = 0ms; waited < limit && !handle.isDone(); waited += 10ms) {
            loop.runUntilIdle();
            if (handle.isDone())
                break;
            // The step bounds the timing error: a task that ends at 30 seconds is seen at most
            // about 10 ms late, well inside the 0.1 second margins used below.
            loop.advance(10ms);
        }
        loop.runUntilIdle();
        return handle;
    }

    double now() const {
        return std::chrono::duration<double>(const_cast<ManualLoop&>(loop).clock().monotonicNow() -
                                             start)
            .count();
    }

    std::chrono::steady_clock::time_point start = loop.clock().monotonicNow();
};

// Returns the failure as a value so a test can check its fields. A success or a failure of another
// type is recorded with the test framework and then thrown, since there is no E to return.
template <typename E, typename T> E failureOf(const TaskHandle<T>& handle) {
    try {
        handle.result();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another failure: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no failure";
    throw std::logic_error("no failure");
}

TEST_F(AudioUploaderTest, NothingHappensBeforeTheFirstEnqueue) {
    writeRecording(3, 3);
    auto u = make();
    loop.runUntilIdle();
    loop.advance(5s);
    EXPECT_EQ(transport->sentCount(), 0u);
    // The file holds three blocks, yet none are available: the count comes from enqueue or finish,
    // not from the file's size.
    EXPECT_EQ(progress(*u), (AudioUploader::Progress{0, 0}));
}

TEST_F(AudioUploaderTest, OutOfOrderEnqueuesOnlyGrow) {
    writeRecording(3, 3);
    // Failing each request keeps the sent count at 0, so the checks see only how the available
    // count moves.
    fault = [](const http::Request&) { return reply(500); };
    auto u = make();
    u->enqueue(2);
    loop.runUntilIdle();
    // Enqueuing block 2 makes blocks 0 to 2 available: the count is the highest number plus one.
    // Lower numbers and -1 then leave it at 3.
    EXPECT_EQ(progress(*u), (AudioUploader::Progress{0, 3}));
    u->enqueue(0);
    u->enqueue(1);
    u->enqueue(-1);
    EXPECT_EQ(progress(*u), (AudioUploader::Progress{0, 3}));
    fault = {};
    // One second covers the first retry, due 0.1 seconds after the failure.
    loop.advance(1s);
    EXPECT_EQ(progress(*u), (AudioUploader::Progress{3, 3}));
}

TEST_F(AudioUploaderTest, UploadsTheFilesAndFinishes) {
    const Bytes file = writeRecording(25, 25);
    auto u = make();
    enqueue(*u, 20);
    loop.runUntilIdle();
    // The last five blocks were never enqueued; the expected count given to finish makes them
    // available.
    auto done = run(u->finish(AudioUploader::ExpectedBlocks{25}));
    ASSERT_TRUE(done.isDone());
    done.result();
    EXPECT_EQ(stored, file);
    // One state query, then batches of 10, 10 and the rest.
    const auto all = sent();
    ASSERT_GE(all.size(), 4u);
    EXPECT_TRUE(isState(all[0]));
    std::vector<std::int64_t> sequences;
    for (auto& r : posts()) {
        sequences.push_back(sequenceOf(r));
        EXPECT_EQ(header(r, "X-Audio-Layout"), "tracks");
    }
    // The first 20 blocks go as two batches of ten, and the five that finish adds make the third.
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{0, 10, 20}));

    // The headers in the order they go on the wire.
    const auto namesOf = [](const http::Request& r) {
        std::vector<std::string> out;
        for (const auto& h : r.headers)
            out.push_back(h.name);
        return out;
    };
    EXPECT_EQ(namesOf(all[0]), (std::vector<std::string>{"X-Korvu-Client", "Content-Type"}));
    EXPECT_EQ(header(all[0], "Content-Type"), "application/json");
    EXPECT_TRUE(all[0].body.empty());
    EXPECT_EQ(all[0].timeout, AudioUploader::requestTimeout);
    EXPECT_EQ(namesOf(posts()[0]),
              (std::vector<std::string>{"X-Korvu-Client", "Content-Type", "X-Audio-Sequence",
                                        "X-Audio-Levels", "X-Audio-Lag-Ms", "X-Audio-Layout"}));
    EXPECT_EQ(header(posts()[0], "Content-Type"), "application/octet-stream");
    // A block counts as 100 ms, so 20 unsent blocks give 2000. The file already holds 25, which
    // shows that the lag counts enqueued blocks, not the file's length.
    EXPECT_EQ(header(posts()[0], "X-Audio-Lag-Ms"), "2000"); // 20 blocks on disk then
    EXPECT_EQ(posts()[0].timeout, AudioUploader::requestTimeout);
}

TEST_F(AudioUploaderTest, AudioHeadersGoInTheirOrder) {
    writeRecording(1, 1);
    auto u = make();
    u->noteMicrophone("48000;1;480");
    u->noteHealth("v=1;kind=minute");
    u->enqueue(0);
    loop.runUntilIdle();
    const auto p = posts();
    ASSERT_EQ(p.size(), 1u);
    std::vector<std::string> names;
    for (const auto& h : p[0].headers)
        names.push_back(h.name);
    // The microphone and health headers are sent only when something was noted, and they go
    // between the lag and the layout.
    EXPECT_EQ(names,
              (std::vector<std::string>{"X-Korvu-Client", "Content-Type", "X-Audio-Sequence",
                                        "X-Audio-Levels", "X-Audio-Lag-Ms", "X-Audio-Microphone",
                                        "X-Audio-Health", "X-Audio-Layout"}));
}

TEST_F(AudioUploaderTest, TheServiceCountDecidesWhereTheUploadStarts) {
    struct Case {
        std::string state;
        std::optional<std::int64_t> firstSequence; // none: nothing posted
        bool finishes;
    };
    // Counts are bytes per track and only whole blocks count: 6400 / 3200 starts at block 2, and
    // so does 6500, whose last 100 bytes are sent again. A complete recording of 16000 bytes is
    // all five blocks, so nothing is posted. An unknown field changes nothing.
    const Case cases[] = {
        {R"({"bytes":6400,"complete":false,"audioLayout":"tracks"})", 2, true},
        {R"({"bytes":6500,"complete":false,"audioLayout":"tracks"})", 2, true},
        {R"({"bytes":16000,"complete":true,"audioLayout":"tracks"})", std::nullopt, true},
        {R"({"bytes":0,"complete":false,"audioLayout":"tracks","extra":1})", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        reset();
        writeRecording(5, 5);
        bool answered = false;
        fault = [&](const http::Request& r) -> std::optional<Outcome> {
            if (!isState(r) || answered)
                return std::nullopt;
            // Only the first state query gets the scripted answer. The service is in fact empty,
            // so it refuses block 2 as a gap; the next query must reach it and give 0, or the
            // upload could never finish.
            answered = true;
            return reply(200, c.state);
        };
        auto u = make();
        auto done = run(u->finish(AudioUploader::ExpectedBlocks{5}), 5s);
        EXPECT_EQ(done.isDone(), true);
        if (c.finishes)
            EXPECT_NO_THROW(done.result());
        const auto p = posts();
        if (c.firstSequence) {
            ASSERT_FALSE(p.empty());
            EXPECT_EQ(sequenceOf(p[0]), *c.firstSequence);
        } else {
            EXPECT_TRUE(p.empty());
        }
    }
}

// Recovery after a restart expects only the synced blocks; blocks the service already took from
// the file before the restart (up to the file's whole blocks) count as sent, nothing beyond.
TEST_F(AudioUploaderTest, BlocksTheServiceHeldBeyondTheSyncedOnesCountAsSent) {
    const struct {
        // Bytes per track that the state query reports; the second field is the limit up to which
        // finish accepts more than the two blocks it expects.
        std::int64_t serviceBytes;
        std::int64_t heldUpTo;
        bool finishes;
        std::int64_t available; // blocks, once finished
    } cases[] = {
        {3 * 3200, 5 * 3200, true, 3},  // the synced two and one more, taken from the file
        {5 * 3200, 5 * 3200, true, 5},  // all the file
        {3 * 3200, 0, false, 0},        // not in recovery: more than expected is corrupt
        {6 * 3200, 5 * 3200, false, 0}, // more than the file ever held
        {3 * 3200 + 100, 5 * 3200, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serviceBytes);
        reset();
        writeRecording(5, 5);
        // The same count is given each time, so retries cannot heal the failing cases.
        fault = [&](const http::Request& r) -> std::optional<Outcome> {
            if (!isState(r))
                return std::nullopt;
            return reply(200, nlohmann::json{{"bytes", c.serviceBytes},
                                             {"complete", false},
                                             {"audioLayout", "tracks"}}
                                  .dump());
        };
        auto u = make();
        // Two blocks are expected. Three held with a limit of five ends with three available; six
        // is over the limit; 9700 bytes is under it but does not end on a block. The failing cases
        // use up finish's 30 seconds, hence the limit of 40.
        auto done = run(u->finish(AudioUploader::ExpectedBytes{2 * 3200, c.heldUpTo}), 40s);
        ASSERT_TRUE(done.isDone());
        if (c.finishes) {
            EXPECT_NO_THROW(done.result());
            EXPECT_EQ(progress(*u).available, c.available);
            EXPECT_TRUE(posts().empty()) << "a block in doubt was read from the disk";
        } else {
            EXPECT_THROW(done.result(), Error);
        }
    }
}

TEST_F(AudioUploaderTest, ImpossibleServiceCountsFailAndRetry) {
    struct Case {
        std::string state;
        // True for the one count that is wrong only because too few blocks are known yet.
        bool healsWithMoreBlocks;
    };
    const Case cases[] = {
        {R"({"bytes":16000,"complete":true,"audioLayout":"tracks"})", false},
        {R"({"bytes":-1,"complete":false,"audioLayout":"tracks"})", false},
        {R"({"bytes":32000,"complete":false,"audioLayout":"tracks"})", true}, // 10 blocks
        {R"({"bytes":1.5,"complete":false,"audioLayout":"tracks"})", false},
        {R"({"complete":false})", false},
        {R"({"bytes":0,"complete":false,"audioLayout":"stereo"})", false},
        {R"(not json)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        reset();
        writeRecording(12, 12);
        fault = [&](const http::Request& r) -> std::optional<Outcome> {
            return isState(r) ? std::optional(reply(200, c.state)) : std::nullopt;
        };
        auto u = make();
        enqueue(*u, 3);
        loop.runUntilIdle();
        // Requests fall at 0, 0.1 and 0.3 seconds and the next is due at 0.7, so exactly three
        // have gone out by now.
        loop.advance(350ms); // retries after 0.1 and 0.2 s
        EXPECT_EQ(transport->sentCount(), 3u);
        EXPECT_TRUE(posts().empty());
        if (c.healsWithMoreBlocks) {
            // The answer stays 32000 bytes, which is 10 blocks. That was impossible with three
            // known blocks but fits within twelve, so the next retry accepts it and posts from
            // block 10.
            enqueue(*u, 12); // more than the service's 32000 bytes are on disk now
            loop.advance(1s);
            ASSERT_FALSE(posts().empty());
            EXPECT_EQ(sequenceOf(posts()[0]), 10);
        }
    }
}

TEST_F(AudioUploaderTest, MixedFolderCannotGiveTracks) {
    writeRecording(5, 5, AudioLayout::mixed);
    serviceLayout = "tracks";
    // The folder holds only a mix while the service asks for two tracks, and a mix cannot be split
    // back into them.
    auto u = make(std::nullopt, AudioLayout::mixed);
    auto done = run(u->finish(AudioUploader::ExpectedBlocks{5}), 5s);
    ASSERT_TRUE(done.isDone());
    EXPECT_EQ(failureOf<Refused>(done).which(), Refused::Case::mixedFolder);
    EXPECT_TRUE(posts().empty());
    // New audio would normally start another pass; after a refusal it must not even cause a state
    // query.
    u->enqueue(7);
    loop.advance(2s);
    EXPECT_EQ(transport->sentCount(), 1u); // refused for good
}

TEST_F(AudioUploaderTest, WithdrawnTracksStopTheUploadWithALogLine) {
    writeRecording(5, 5);
    // The state answer now has no layout field, while the uploader was made with tracks as the
    // layout already agreed.
    serviceLayout.reset();
    auto u = make(AudioLayout::tracks);
    auto done = run(u->finish(AudioUploader::ExpectedBlocks{5}), 5s);
    ASSERT_TRUE(done.isDone());
    EXPECT_EQ(failureOf<Refused>(done).which(), Refused::Case::tracksWithdrawn);
    EXPECT_EQ(logLines, std::vector<std::string>{
                            "the API said meeting " + meetingId +
                            " takes two tracks and now says no layout; its upload stops and the "
                            "recording stays on this computer"});
    EXPECT_TRUE(posts().empty());
}

TEST_F(AudioUploaderTest, TracksAreRememberedOnceAndAgainAfterAFailure) {
    writeRecording(5, 5);
    int calls = 0;
    // Counts attempts and successes apart: the first attempt throws, so calls reaches 2 while
    // remembered reaches 1.
    remember = [&] {
        if (++calls == 1)
            throw Error("POSIX", 5, "the archive cannot write");
        ++remembered;
    };
    auto u = make(std::nullopt); // no layout given: the folder's, tracks, not yet said
    enqueue(*u, 2);
    loop.runUntilIdle();
    EXPECT_EQ(calls, 1);
    // No audio goes out until the tracks layout has been remembered; a failure to do so is retried
    // after 0.1 seconds like a failed request.
    EXPECT_TRUE(posts().empty());
    loop.advance(150ms);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(remembered, 1);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(header(posts()[0], "X-Audio-Layout"), "tracks");
    // A later synchronization does not ask the archive again.
    fault = [](const http::Request& r) -> std::optional<Outcome> {
        // State queries pass and posts fail, which forces the uploader to synchronize again and
        // would show a repeated call to remember.
        return isState(r) ? std::nullopt : std::optional(reply(500));
    };
    enqueue(*u, 4);
    loop.advance(1s);
    EXPECT_EQ(calls, 2);
}

TEST_F(AudioUploaderTest, MadeWithTracksTheArchiveIsNotAsked) {
    writeRecording(2, 2);
    auto u = make(AudioLayout::tracks);
    enqueue(*u, 2);
    loop.runUntilIdle();
    EXPECT_EQ(remembered, 0);
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(AudioUploaderTest, HandOverJumpsToTheNextSequenceOrAsksAgain) {
    // Ten blocks are known. 7 lies within them, so the upload goes on from there without asking;
    // 12 lies beyond them, so the uploader asks for the state instead.
    for (const std::int64_t next : {7, 12}) {
        SCOPED_TRACE(next);
        reset();
        writeRecording(10, 10);
        bool rotated = false;
        fault = [&](const http::Request& r) -> std::optional<Outcome> {
            if (isState(r) || rotated)
                return std::nullopt;
            rotated = true;
            return reply(409, R"({"code":"session_rotate","retryAfterMs":250,"nextSequence":)" +
                                  std::to_string(next) + "}");
        };
        auto u = make();
        enqueue(*u, 10);
        loop.runUntilIdle();
        // Virtual time has not moved since the enqueue, so this is the moment the hand-over answer
        // arrived.
        const double rotatedAt = now();
        auto done = run(u->finish(AudioUploader::ExpectedBlocks{10}), 5s);
        ASSERT_TRUE(done.isDone());
        const auto all = sent();
        const auto at = times();
        ASSERT_GE(all.size(), 3u);
        EXPECT_TRUE(isState(all[0]));
        EXPECT_FALSE(isState(all[1]));
        if (next == 7) {
            EXPECT_FALSE(isState(all[2]));
            EXPECT_EQ(sequenceOf(all[2]), 7);
            // Blocks 7, 8 and 9 remain, with two level bytes each written as four characters, so
            // 12.
            EXPECT_EQ(header(all[2], "X-Audio-Levels")->size(), 12u);
        } else {
            EXPECT_TRUE(isState(all[2]));
        }
        // The service's 250 ms must pass in full. The upper bound adds one 50 ms poll, and the
        // tiny term absorbs floating-point rounding.
        EXPECT_GE(at[2] - rotatedAt, 0.25 - 1e-9);
        EXPECT_LE(at[2] - rotatedAt, 0.25 + 0.05 + 1e-9); // the finish poll starts it
    }
}

TEST_F(AudioUploaderTest, OrdinaryFailuresBackOffAndASuccessResets) {
    writeRecording(20, 0); // no levels: one block a request
    int failures = 0;
    // The counter runs over each request, state queries too: 1 to 5 are failed state queries, 6 is
    // the query that passes, 7 carries block 0 and 8 carries block 1.
    fault = [&](const http::Request& r) -> std::optional<Outcome> {
        // Five failures, two successes, then one failure more.
        ++failures;
        if (failures <= 5 || failures == 8)
            return reply(500);
        return std::nullopt;
    };
    auto u = make();
    u->enqueue(0);
    loop.runUntilIdle();
    loop.advance(3s); // 0, 0.1, 0.3, 0.7, 1.5, 2.5
    u->enqueue(1);
    loop.runUntilIdle();
    // Arrives while the retry for block 1 is waiting. The gap checked at the end is still 0.1
    // seconds, so new audio does not cut a wait short.
    u->enqueue(2);
    loop.runUntilIdle();
    loop.advance(1s);
    const auto at = times();
    ASSERT_GE(at.size(), 10u);
    // The wait doubles from 0.1 seconds and stops at 1.0, where doubling alone would give 1.6.
    const double expected[] = {0.1, 0.2, 0.4, 0.8, 1.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(at[i + 1] - at[i], expected[i], 1e-6) << i;
    // Request 6 (the state query after the last wait) and 7 succeed; 8 fails; its retry comes
    // 0.1 s later.
    EXPECT_NEAR(at[8] - at[7], 0.1, 1e-6);
}

TEST_F(AudioUploaderTest, TwoFailedMultiBlockBatchesMakeBatchesSingle) {
    writeRecording(40, 40);
    int audioPosts = 0;
    fault = [&](const http::Request& r) -> std::optional<Outcome> {
        // The order of the two tests matters: a state query stops at the first, so the counter
        // sees audio posts only.
        if (isState(r) || ++audioPosts > 2)
            return std::nullopt;
        return reply(500);
    };
    auto u = make();
    enqueue(*u, 40);
    auto done = run(u->finish(AudioUploader::ExpectedBlocks{40}), 10s);
    done.result();
    const auto p = posts();
    // Two refused batches of ten, then 40 posts of one block. The state queries that succeed
    // between the two failures do not break the run of failures.
    ASSERT_EQ(p.size(), 42u);
    // Four characters a block, so 40 means a batch of ten and 4 a single block.
    EXPECT_EQ(header(p[0], "X-Audio-Levels")->size(), 40u);
    EXPECT_EQ(header(p[1], "X-Audio-Levels")->size(), 40u);
    for (std::size_t i = 2; i < p.size(); ++i)
        EXPECT_EQ(header(p[i], "X-Audio-Levels")->size(), 4u) << i;
}

TEST_F(AudioUploaderTest, OneFailedBatchBetweenSuccessesKeepsBatchesLarge) {
    writeRecording(40, 40);
    int audioPosts = 0;
    fault = [&](const http::Request& r) -> std::optional<Outcome> {
        if (isState(r))
            return std::nullopt;
        ++audioPosts;
        // Posts 1 and 3 fail and post 2 succeeds between them. That success starts the count of
        // failed batches again, so it never reaches the two in a row that would shrink the
        // batches.
        return audioPosts == 1 || audioPosts == 3 ? std::optional(reply(500)) : std::nullopt;
    };
    auto u = make();
    enqueue(*u, 40);
    auto done = run(u->finish(AudioUploader::ExpectedBlocks{40}), 10s);
    done.result();
    for (auto& r : posts())
        EXPECT_EQ(header(r, "X-Audio-Levels")->size(), 40u);
}

TEST_F(AudioUploaderTest, SizeRefusalResendsTheSameBlocksOneByOneAtOnce) {
    writeRecording(30, 30);
    int audioPosts = 0;
    fault = [&](const http::Request& r) -> std::optional<Outcome> {
        if (isState(r) || ++audioPosts > 1)
            return std::nullopt;
        // A size refusal needs no second failure: the batch is split at once. Later blocks go
        // singly too, so 30 blocks make 30 more posts after the refused one.
        return reply(413);
    };
    auto u = make();
    enqueue(*u, 30);
    loop.runUntilIdle();
    const auto p = posts();
    ASSERT_EQ(p.size(), 31u);
    const auto at = times();
    for (std::size_t i = 1; i < p.size(); ++i) {
        EXPECT_EQ(sequenceOf(p[i]), static_cast<std::int64_t>(i - 1));
        EXPECT_EQ(header(p[i], "X-Audio-Levels")->size(), 4u);
    }
    // The clock is never advanced in this test, so equal times prove that no backoff came between
    // the posts.
    EXPECT_EQ(at.back(), at.front()); // no wait, no state query in between
    EXPECT_EQ(sent().size(), 32u);
}

TEST_F(AudioUploaderTest, LayoutRefusalsAndSingleBlockRefusalsTakeTheOrdinaryPath) {
    struct Case {
        std::int64_t levelBlocks;
        std::string body;
    };
    // The first case refuses a batch of ten over its layout, which smaller batches would not cure.
    // The second has no levels, so its post is already a single block and cannot be split.
    for (const Case c : {Case{30, R"({"code":"audio_layout_mismatch"})"}, Case{0, "{}"}}) {
        SCOPED_TRACE(c.body);
        reset();
        writeRecording(30, c.levelBlocks);
        int audioPosts = 0;
        fault = [&](const http::Request& r) -> std::optional<Outcome> {
            if (isState(r) || ++audioPosts > 1)
                return std::nullopt;
            return reply(400, c.body);
        };
        auto u = make();
        enqueue(*u, 30);
        loop.runUntilIdle();
        EXPECT_EQ(sent().size(), 2u); // state, refused batch; then the wait
        // The ordinary path is a wait of 0.1 seconds, a state query, which gives 0 as nothing was
        // stored, and then block 0 again.
        loop.advance(100ms);
        const auto all = sent();
        ASSERT_GE(all.size(), 4u);
        EXPECT_TRUE(isState(all[2]));
        EXPECT_EQ(sequenceOf(all[3]), 0);
    }
}

TEST_F(AudioUploaderTest, HealthRecordsGoOutOldestFirstAtMostEightHeld) {
    writeRecording(12, 0);
    auto u = make();
    // Ten records are noted before anything is sent and only eight are held, so the two oldest are
    // dropped. One goes with each request: the first post carries n=3, the eighth n=10 and the
    // ninth none.
    for (int i = 1; i <= 10; ++i)
        u->noteHealth("v=1;kind=minute;n=" + std::to_string(i));
    enqueue(*u, 12);
    loop.runUntilIdle();
    const auto p = posts();
    ASSERT_EQ(p.size(), 12u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(header(p[i], "X-Audio-Health"), "v=1;kind=minute;n=" + std::to_string(i + 3));
    EXPECT_EQ(header(p[8], "X-Audio-Health"), std::nullopt);
}

TEST_F(AudioUploaderTest, AFailedRequestKeepsItsHealthAndMicrophone) {
    writeRecording(3, 0);
    int audioPosts = 0;
    fault = [&](const http::Request& r) -> std::optional<Outcome> {
        if (isState(r) || ++audioPosts > 1)
            return std::nullopt;
        return reply(503, "{}");
    };
    auto u = make();
    u->noteHealth("v=1;kind=route");
    u->noteMicrophone("48000;1;480");
    enqueue(*u, 3);
    loop.runUntilIdle();
    loop.advance(200ms);
    const auto p = posts();
    // Three blocks and one repeat. The repeat must carry the same health and microphone as the
    // failed post, and only after it succeeds are they left out.
    ASSERT_EQ(p.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_EQ(header(p[i], "X-Audio-Health"), "v=1;kind=route");
        EXPECT_EQ(header(p[i], "X-Audio-Microphone"), "48000;1;480");
    }
    EXPECT_EQ(header(p[2], "X-Audio-Health"), std::nullopt);
    EXPECT_EQ(header(p[2], "X-Audio-Microphone"), std::nullopt);
}

TEST_F(AudioUploaderTest, AMicrophoneNotedDuringARequestIsNotLost) {
    writeRecording(2, 0);
    // The state query is answered at 100 ms and the first block at 200 ms, so a value noted at 150
    // ms arrives while a request with the older one is on its way.
    transport->setLatency(100ms);
    auto u = make();
    u->noteMicrophone("48000;1;480");
    enqueue(*u, 2);
    loop.runUntilIdle();
    loop.advance(150ms); // the state query answered, the first block in flight
    u->noteMicrophone("44100;2;441");
    loop.advance(1s);
    const auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(header(p[0], "X-Audio-Microphone"), "48000;1;480");
    // The success of the first post may clear only the value it carried; clearing whatever is held
    // at that time would lose the newer one.
    EXPECT_EQ(header(p[1], "X-Audio-Microphone"), "44100;2;441");
}

TEST_F(AudioUploaderTest, FinishWaitsThirtySecondsThenReportsTheLastFailure) {
    writeRecording(5, 5);
    fault = [](const http::Request&) { return reply(500, R"({"code":"internal_error"})"); };
    auto u = make();
    // 16000 bytes per track are five blocks. Finish makes them available without an enqueue, as
    // the last check shows, and they stay available after it fails.
    auto done = run(u->finish(AudioUploader::ExpectedBytes{16000}));
    ASSERT_TRUE(done.isDone());
    EXPECT_GE(now(), 30.0);
    EXPECT_LE(now(), 30.1);
    const Error e = failureOf<Error>(done);
    EXPECT_EQ(e.code(), 500);
    EXPECT_EQ(LocalAPI::code(e), "internal_error");
    EXPECT_EQ(progress(*u), (AudioUploader::Progress{0, 5}));
}

TEST_F(AudioUploaderTest, AHandOverStretchesFinishToSeventyFiveSeconds) {
    writeRecording(5, 5);
    bool rotated = false;
    fault = [&](const http::Request&) {
        if (!rotated) {
            rotated = true;
            // The hand-over answers the state query, the first request sent, so a rotation counts
            // even before any audio was posted. It names no next sequence and asks for no wait.
            return reply(409, R"({"code":"session_rotate","retryAfterMs":0})");
        }
        return reply(503, R"({"code":"instance_draining"})");
    };
    auto u = make();
    auto done = run(u->finish(AudioUploader::ExpectedBytes{16000}));
    ASSERT_TRUE(done.isDone());
    EXPECT_GE(now(), 75.0);
    EXPECT_LE(now(), 75.1);
    // The last failure is what finish reports, so the draining answer arrives here and not the
    // earlier rotation.
    const HandoverError e = failureOf<HandoverError>(done);
    EXPECT_TRUE(e.isInstanceDraining());
}

TEST_F(AudioUploaderTest, FinishWithoutAnyFailureGivesTheResumeLaterError) {
    writeRecording(5, 5);
    // With no answer there is no failure to pass on, so after 30 seconds finish makes an error of
    // its own that says the recording is kept.
    transport->setLatency(1h); // the state query never comes back
    auto u = make();
    auto done = run(u->finish(AudioUploader::ExpectedBlocks{5}));
    ASSERT_TRUE(done.isDone());
    const Error e = failureOf<Error>(done);
    EXPECT_EQ(e.domain(), "Korvu");
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.message(), "Audio upload will resume from the recording saved on this computer.");
    EXPECT_NEAR(now(), 30.0, 0.1);
}

TEST_F(AudioUploaderTest, FinishOverAMixedFolderSendsThePartialLastBlock) {
    const Bytes file = writeRecording(1, 2, AudioLayout::mixed, 100);
    serviceLayout.reset();
    auto u = make(std::nullopt, AudioLayout::mixed);
    // 3300 bytes are one whole block and 100 bytes more. Finish counts the partial one as a block,
    // so the progress at the end is 2 of 2.
    auto done = run(u->finish(AudioUploader::ExpectedBytes{3300}), 5s);
    done.result();
    const auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].body.size(), 3200u);
    // The partial block goes in a request of its own, although there are levels for both blocks. A
    // mixed upload sends no layout header.
    EXPECT_EQ(p[1].body.size(), 100u);
    EXPECT_EQ(sequenceOf(p[1]), 1);
    EXPECT_EQ(header(p[1], "X-Audio-Layout"), std::nullopt);
    EXPECT_EQ(stored, file);
    EXPECT_EQ(progress(*u), (AudioUploader::Progress{2, 2}));
}

TEST_F(AudioUploaderTest, FinishOverATracksFolderSendsEachTracksPartialBytes) {
    writeRecording(2, 2);
    auto u = make();
    // The expected size is per track, so the last block has 100 bytes of each. In a tracks block
    // the second track starts after the first one's 3200 bytes, so the tail comes from two places
    // and makes a body of 200 bytes.
    auto done = run(u->finish(AudioUploader::ExpectedBytes{3200 + 100}), 5s);
    done.result();
    const auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    Bytes expected = trackBytes(1, 0, 100);
    const Bytes call = trackBytes(1, 1, 100);
    expected.insert(expected.end(), call.begin(), call.end());
    EXPECT_EQ(p[1].body, expected);
}

TEST_F(AudioUploaderTest, CancelEndsFinishAndTheRunningRequest) {
    writeRecording(5, 5);
    transport->setLatency(10s);
    auto u = make();
    auto done = spawn(loop, u->finish(AudioUploader::ExpectedBlocks{5}));
    loop.runUntilIdle();
    loop.advance(1s);
    EXPECT_EQ(transport->sentCount(), 1u);
    u->cancel();
    loop.runUntilIdle();
    // Finish wakes within one 50 ms poll, long before the 10 second answer would come.
    loop.advance(50ms);
    ASSERT_TRUE(done.isDone());
    EXPECT_THROW(done.result(), Cancelled);
    // Passes both the request's answer time and the usual finish wait, to show that nothing starts
    // again. A cancelled uploader also ignores new blocks and ends a later finish at once.
    loop.advance(30s);
    u->enqueue(9);
    loop.advance(1s);
    EXPECT_EQ(transport->sentCount(), 1u);
    auto again = spawn(loop, u->finish(AudioUploader::ExpectedBlocks{5}));
    loop.runUntilIdle();
    EXPECT_THROW(again.result(), Cancelled);
}

TEST_F(AudioUploaderTest, CancellingTheWaitingTaskEndsFinish) {
    writeRecording(5, 5);
    fault = [](const http::Request&) { return reply(500); };
    auto u = make();
    auto done = spawn(loop, u->finish(AudioUploader::ExpectedBlocks{5}));
    loop.runUntilIdle();
    loop.advance(1s);
    // Cancels only the task that waits in finish, not the uploader; the wait must still end with
    // Cancelled and not with the last 500.
    done.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(done.isDone());
    EXPECT_THROW(done.result(), Cancelled);
}

TEST_F(AudioUploaderTest, ADroppedUploaderEndsItsPass) {
    const Bytes file = writeRecording(20, 20);
    transport->setLatency(100ms);
    auto u = make();
    // Watches the uploader's lifetime without prolonging it.
    std::weak_ptr<AudioUploader> weak = u;
    enqueue(*u, 20);
    loop.runUntilIdle();
    u.reset();
    EXPECT_FALSE(weak.expired()); // its worker holds it
    // One state query and two batches of ten take about 0.3 seconds at this latency. When the pass
    // ends the worker lets go of the last reference, so an owner may drop the uploader without
    // losing enqueued audio.
    loop.advance(1s);
    EXPECT_EQ(stored, file);
    EXPECT_TRUE(weak.expired());
}

TEST_F(AudioUploaderTest, TrackFileMustBeARegularFile) {
    writeRecording(3, 3);
    const auto tracks = folder.path() / "tracks.pcm";
    const auto real = folder.path() / "real.pcm";
    std::filesystem::rename(tracks, real);
    // The link leads to valid audio, so only the kind of file can make the pass fail. The state
    // query comes before the file is opened, which is why requests go out but no posts.
    std::filesystem::create_symlink(real, tracks);
    auto u = make();
    enqueue(*u, 3);
    loop.runUntilIdle();
    loop.advance(1s);
    EXPECT_TRUE(posts().empty());
    EXPECT_GE(sent().size(), 2u); // state queries after each failed pass
    std::filesystem::remove(tracks);
    std::filesystem::rename(real, tracks);
    // The backoff is at most one second, so a retry surely falls in this time and sends the three
    // blocks as one batch.
    loop.advance(2s);
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(AudioUploaderTest, RecoverableBytes) {
    const auto write = [&](const char* name, std::size_t size) {
        writeFile(folder.path() / name, Bytes(size, 1));
    };
    struct Case {
        const char* file;
        std::size_t size;
        AudioLayout layout;
        std::optional<std::int64_t> bytes;
    };
    // Only whole blocks can be recovered, and the result is per track: 13000 / 6400 gives two
    // blocks, so 6400 bytes, while 6399 bytes of tracks hold none. For a mix, 3201 bytes give one
    // block of 3200.
    const Case cases[] = {
        {"tracks.pcm", 13000, AudioLayout::tracks, 6400},
        {"tracks.pcm", 6400, AudioLayout::tracks, 3200},
        {"tracks.pcm", 6399, AudioLayout::tracks, std::nullopt},
        {"tracks.pcm", 0, AudioLayout::tracks, std::nullopt},
        {"mixed.pcm", 3201, AudioLayout::mixed, 3200},
        {"mixed.pcm", 1, AudioLayout::mixed, std::nullopt},
        {"mixed.pcm", 0, AudioLayout::mixed, std::nullopt},
    };
    for (const Case& c : cases) {
        write(c.file, c.size);
        EXPECT_EQ(AudioUploader::recoverableBytes(folder.path(), c.layout), c.bytes)
            << c.file << " " << c.size;
    }
    // A missing file is an error, unlike an empty or too short one, which gives no value.
    std::filesystem::remove(folder.path() / "mixed.pcm");
    EXPECT_THROW(AudioUploader::recoverableBytes(folder.path(), AudioLayout::mixed), Error);
    std::filesystem::create_symlink(folder.path() / "tracks.pcm", folder.path() / "mixed.pcm");
    EXPECT_EQ(AudioUploader::recoverableBytes(folder.path(), AudioLayout::mixed), std::nullopt);
}

using Loopback = testing::LoopbackTransport;

// The whole road on real threads: the background pool, the HTTP client, the loopback service.
TEST(AudioUploaderWire, ATracksFolderGoesToAMixedMeetingAsMixes) {
    TemporaryFolder folder{"korvu-uploader-wire-"};
    const Bytes file = testing::recordingBytes(AudioLayout::tracks, 23);
    // The same 23 blocks as a mix, which is what the service must hold after the uploader has
    // mixed the two tracks.
    const Bytes mixes = testing::recordingBytes(AudioLayout::mixed, 23);
    writeFile(folder.path() / "tracks.pcm", file);
    // Two level bytes for each of the 23 blocks.
    writeFile(folder.path() / "levels.bin", Bytes(46, 9));

    FakeService fake;
    fake.addMeeting(meetingId, "mixed");
    Loopback session(fake.origin());
    auto u = AudioUploader::make(meetingId, folder.path() / "tracks.pcm", AudioLayout::tracks,
                                 AudioLayout::mixed, {}, {}, [&session](AudioUploader::Request r) {
                                     return AudioUploadBatch::send(std::move(r), &session);
                                 });
    for (std::int64_t b = 0; b < 23; ++b)
        u->enqueue(b);
    // Only drives the finish task and waits for it; the uploader was given no loop of its own
    // here, so its work runs elsewhere.
    ManualLoop waiter;
    auto done = spawn(waiter, u->finish(AudioUploader::ExpectedBlocks{23}));
    ASSERT_TRUE(waiter.runUntil([&] { return done.isDone(); }, 20s));
    done.result();

    const auto meeting = fake.meeting(meetingId);
    EXPECT_EQ(meeting->audio(), mixes);
    EXPECT_EQ(meeting->duplicateBlocks, 0);
    EXPECT_TRUE(fake.violations().empty());
    for (const auto& r : fake.requests()) {
        // The meeting takes a mix, so no request may name a layout, although the file on disk has
        // two tracks.
        EXPECT_EQ(r.header("X-Audio-Layout"), std::nullopt);
        EXPECT_EQ(r.header("X-Korvu-Client"), "local");
        if (r.method == "POST")
            EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
        else
            EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
}

} // namespace
} // namespace korvu::service
