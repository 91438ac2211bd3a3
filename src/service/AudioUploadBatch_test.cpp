/*
 * Checks batch cutting against real files and sending against fake services. The first fixture
 * writes recordings with predictable sample and level bytes, so a body can be compared byte for
 * byte with what each track should contribute. The wire fixture sends requests to a loopback
 * service and inspects the headers and audio that arrived there. Between them, a table of errors
 * pins down which failures make the batch shrink.
 */
#include "audio/AudioUploadBody.h"
#include "audio/TimelineMixer.h"
#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "core/http/HttpClient.h"
#include "service/AudioUploadBatch.h"
#include "service/FakeApiTransport.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"
#include "service/testing/UploadTestSupport.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using audio::AudioLayout;
using Bytes = std::vector<std::uint8_t>;

const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

using testing::sampleByte;
using testing::trackBytes;
const auto writeFile = testing::writeBytes;

class AudioUploadBatchTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"korvu-batch-"};
    // Below zero means no track file is open; writeRecording replaces it and the destructor closes
    // the last one.
    int fd = -1;

    ~AudioUploadBatchTest() override {
        if (fd >= 0)
            ::close(fd);
    }

    // A tracks.pcm of `blocks` blocks (plus `extra` bytes) or a mixed.pcm of their mixes, and
    // a levels.bin of `levelBlocks` blocks.
    void writeRecording(AudioLayout layout, std::int64_t blocks, std::int64_t levelBlocks,
                        std::int64_t extra = 0) {
        Bytes file = testing::recordingBytes(layout, blocks);
        // The extra bytes continue with track 0 of the next block, giving a file that ends inside
        // a block.
        for (std::int64_t i = 0; i < extra; ++i)
            file.push_back(sampleByte(blocks, 0, i));
        const auto path = folder.path() / std::string(audio::fileName(layout));
        writeFile(path, file);
        Bytes levels;
        for (std::int64_t b = 0; b < levelBlocks; ++b) {
            // Block b gets the bytes b and 200 + b, except block 1, which gets 0x1a and 0xff. Four
            // blocks therefore read 00c8 1aff 02ca 03cb in hex.
            levels.push_back(static_cast<std::uint8_t>(b == 1 ? 0x1a : b));
            levels.push_back(static_cast<std::uint8_t>(b == 1 ? 0xff : 200 + b));
        }
        writeFile(folder.path() / "levels.bin", levels);
        // A test may write a second recording, so the descriptor of the first is closed before it
        // is replaced.
        if (fd >= 0)
            ::close(fd);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }

    AudioUploadBatch::Input input(AudioLayout source, AudioLayout layout, std::int64_t sent,
                                  std::int64_t available, std::int64_t trackBytesOnDisk = -1) {
        AudioUploadBatch::Input in;
        in.meetingId = meetingId;
        in.levelsSource = folder.path() / "levels.bin";
        in.sourceLayout = source;
        in.layout = layout;
        in.sentBlocks = sent;
        in.availableBlocks = available;
        // The default of -1 means that every available block is complete on disk: 3 blocks give
        // 9600 bytes per track.
        in.availableTrackBytes = trackBytesOnDisk < 0 ? available * 3200 : trackBytesOnDisk;
        return in;
    }
};

TEST_F(AudioUploadBatchTest, LevelsDecideTheBatchSize) {
    // Ten blocks of audio but only four level records, so the first batch must stop at four.
    writeRecording(AudioLayout::tracks, 10, 4);
    auto first = AudioUploadBatch::cut(fd, input(AudioLayout::tracks, AudioLayout::tracks, 0, 10));
    EXPECT_EQ(first.frames, 4);
    EXPECT_EQ(first.request.levels, "00c81aff02ca03cb"); // block 1 holds 0x1a, 0xff
    EXPECT_EQ(first.request.body->size(), 4u * 6400);
    EXPECT_EQ(first.request.sequence, 0);
    EXPECT_EQ(first.request.path, "/meetings/" + meetingId + "/audio");
    EXPECT_EQ(first.request.method, "POST");
    EXPECT_EQ(first.request.layout, AudioLayout::tracks);

    // From block 4 on there are no levels, so each remaining block goes alone and without the
    // field.
    for (std::int64_t sent = 4; sent < 10; ++sent) {
        auto next =
            AudioUploadBatch::cut(fd, input(AudioLayout::tracks, AudioLayout::tracks, sent, 10));
        EXPECT_EQ(next.frames, 1);
        EXPECT_EQ(next.request.levels, std::nullopt);
        EXPECT_EQ(next.request.sequence, sent);
        // A two-track block carries its 3200 microphone bytes first, then the 3200 bytes of the
        // call.
        Bytes expected = trackBytes(sent, 0);
        const Bytes call = trackBytes(sent, 1);
        expected.insert(expected.end(), call.begin(), call.end());
        EXPECT_EQ(*next.request.body, expected) << sent;
    }
}

TEST_F(AudioUploadBatchTest, BatchFramesAndRemainingBoundTheBatch) {
    writeRecording(AudioLayout::tracks, 30, 30);
    auto in = input(AudioLayout::tracks, AudioLayout::tracks, 0, 30);
    EXPECT_EQ(AudioUploadBatch::cut(fd, in).frames, 10);
    // All 30 waiting blocks count, not just the 10 in the batch: 96000 / 32 is 3000.
    EXPECT_EQ(AudioUploadBatch::cut(fd, in).request.lagMs, 3000);
    in.batchFrames = 1;
    EXPECT_EQ(AudioUploadBatch::cut(fd, in).frames, 1);
    in = input(AudioLayout::tracks, AudioLayout::tracks, 27, 30);
    // Only blocks 27, 28 and 29 are left, fewer than the limit of 10, with four hex digits of
    // levels for each.
    const auto tail = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(tail.frames, 3);
    EXPECT_EQ(tail.request.levels->size(), 12u);
}

TEST_F(AudioUploadBatchTest, LagCountsTheAudioNotYetConfirmed) {
    struct Case {
        std::int64_t trackBytes, sent, lag;
    };
    // 3300 bytes with one block sent leave 100, and 100 / 32 rounds down to 3. The last case has
    // more blocks confirmed than the file holds and must give 0, not a negative lag.
    for (const Case c : {Case{3 * 3200, 1, 200}, Case{30 * 3200, 0, 3000}, Case{3300, 1, 3},
                         Case{3 * 3200, 3, 0}, Case{3 * 3200, 5, 0}})
        EXPECT_EQ(AudioUploadBatch::lagMs(c.trackBytes, c.sent), c.lag);
}

TEST_F(AudioUploadBatchTest, PartialLastBlockOfAMixedFolderRidesAlone) {
    // The file holds 5 * 3200 + 100 = 16100 bytes and has levels for six blocks, so the levels
    // alone would allow a batch of six.
    writeRecording(AudioLayout::mixed, 5, 6, 100);
    // finish(expectedBytes: 16100) made 6 blocks available.
    auto in = input(AudioLayout::mixed, AudioLayout::mixed, 0, 6, 16100);
    const auto first = AudioUploadBatch::cut(fd, in);
    // Six blocks would need 19200 bytes, more than the file has, so the sixth waits for its own
    // request.
    EXPECT_EQ(first.frames, 5);
    EXPECT_EQ(first.request.body->size(), 16000u);
    EXPECT_EQ(first.request.layout, std::nullopt);
    in.sentBlocks = 5;
    const auto last = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(last.frames, 1);
    EXPECT_EQ(last.request.body->size(), 100u);
    // The short block still takes its full level record, two bytes as four hex digits.
    EXPECT_EQ(last.request.levels->size(), 4u);
}

// The last block of a tracks folder ends inside the block: the microphone and call bytes of
// that block sit 3200 bytes apart, and the body must carry each track's own bytes.
TEST_F(AudioUploadBatchTest, PartialLastBlockOfATracksFolderReadsEachTrackAtItsOffset) {
    // The file itself holds six whole blocks; only the byte count passed in says that the sixth is
    // partial. A cut that ignored the count would read too much rather than fail.
    writeRecording(AudioLayout::tracks, 6, 6);
    auto in = input(AudioLayout::tracks, AudioLayout::tracks, 0, 6, 5 * 3200 + 100);
    const auto first = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(first.frames, 5);
    EXPECT_EQ(first.request.body->size(), 5u * 6400);

    in.sentBlocks = 5;
    const auto last = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(last.frames, 1);
    // One contiguous read of 200 bytes would return microphone samples only; the call's 100 bytes
    // must come from 3200 bytes further on.
    Bytes expected = trackBytes(5, 0, 100);
    const Bytes call = trackBytes(5, 1, 100);
    expected.insert(expected.end(), call.begin(), call.end());
    EXPECT_EQ(*last.request.body, expected);

    // The same two pieces now go through the mixer, so the body matches only if each microphone
    // byte meets the call byte of the same moment.
    in.layout = AudioLayout::mixed;
    const auto mixed = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(*mixed.request.body, audio::TimelineMixer::mix(trackBytes(5, 0, 100), call));
    EXPECT_EQ(mixed.request.layout, std::nullopt);
}

TEST_F(AudioUploadBatchTest, TracksFolderUploadedMixedIsMixedPerBlock) {
    writeRecording(AudioLayout::tracks, 2, 2);
    const auto cut =
        AudioUploadBatch::cut(fd, input(AudioLayout::tracks, AudioLayout::mixed, 0, 2));
    // The file alternates microphone and call blocks, so mixing has to pair them within each
    // block. The expected body is the two block mixes joined in order.
    Bytes expected = audio::TimelineMixer::mix(trackBytes(0, 0), trackBytes(0, 1));
    const Bytes second = audio::TimelineMixer::mix(trackBytes(1, 0), trackBytes(1, 1));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(*cut.request.body, expected);
}

TEST_F(AudioUploadBatchTest, ShortFilesAndMixedFoldersFail) {
    // Three blocks on disk, but levels and an available count for five: the batch is cut at five
    // blocks and its read reaches the end of the file early.
    writeRecording(AudioLayout::tracks, 3, 5);
    try {
        AudioUploadBatch::cut(fd, input(AudioLayout::tracks, AudioLayout::tracks, 0, 5));
        ADD_FAILURE() << "a short track file was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), audio::AudioUploadBody::fileErrorDomain);
        EXPECT_EQ(e.code(), audio::AudioUploadBody::fileReadCorruptFile);
    }
    // Once mixed, the two tracks cannot be told apart again, so asking for a two-track upload must
    // be refused.
    writeRecording(AudioLayout::mixed, 3, 3);
    EXPECT_THROW(AudioUploadBatch::cut(fd, input(AudioLayout::mixed, AudioLayout::tracks, 0, 3)),
                 audio::AudioUploadBody::LayoutRefused);
}

TEST_F(AudioUploadBatchTest, WaitingMicrophoneAndHealthRideAlong) {
    writeRecording(AudioLayout::tracks, 1, 1);
    auto in = input(AudioLayout::tracks, AudioLayout::tracks, 0, 1);
    // Cut first without the two fields, so that the second cut shows they come from the input and
    // are not made up by the batch.
    auto bare = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(bare.request.microphone, std::nullopt);
    EXPECT_EQ(bare.request.health, std::nullopt);
    in.microphone = "48000;1;480";
    in.health = "v=1;kind=minute";
    auto carried = AudioUploadBatch::cut(fd, in);
    EXPECT_EQ(carried.request.microphone, "48000;1;480");
    EXPECT_EQ(carried.request.health, "v=1;kind=minute");
}

TEST(AudioUploadBatchShrink, OnlyNonLayoutSizeRefusalsOfMultiBlockBatches) {
    const auto refusal = [](int status, const std::string& body) {
        // Builds the errors with the service layer's own function, so the table depends on the
        // same domain and code parsing that shrinksBatch reads.
        return std::make_exception_ptr(
            LocalAPI::refusalError(status, Bytes(body.begin(), body.end())));
    };
    struct Case {
        std::exception_ptr error;
        std::int64_t frames;
        bool shrinks;
    };
    // Each row changes one thing that matters: status, service code, block count or error type. A
    // 413 with an empty body shrinks at 10 blocks but not at 1, and the same number under the
    // "HTTP" domain does not shrink at all.
    const Case cases[] = {
        {refusal(413, ""), 10, true},
        {refusal(400, R"({"code":"batch_too_large"})"), 2, true},
        {refusal(400, R"({"code":"audio_layout_mismatch"})"), 10, false},
        {refusal(400, R"({"code":"invalid_audio_layout"})"), 10, false},
        {refusal(413, ""), 1, false},
        {refusal(400, ""), 1, false},
        {refusal(500, ""), 10, false},
        {refusal(409, R"({"code":"audio_conflict"})"), 10, false},
        {std::make_exception_ptr(HandoverError::instanceDraining()), 10, false},
        {std::make_exception_ptr(Error("HTTP", 413, "not a refusal")), 10, false},
        {std::make_exception_ptr(Cancelled()), 10, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(AudioUploadBatch::shrinksBatch(cases[i].error, cases[i].frames), cases[i].shrinks)
            << "case " << i;
}

// The requests on the wire, seen by the loopback service.
class AudioUploadWireTest : public ::testing::Test {
protected:
    using Loopback = testing::LoopbackTransport;

    // Declared before session, which is built from this object's origin; members are initialized
    // in the order of their declaration.
    FakeService fake;
    Loopback session{fake.origin()};
    ManualLoop loop;

    Bytes sendNow(AudioUploadRequest request) {
        auto handle = spawn(loop, AudioUploadBatch::send(std::move(request), &session));
        EXPECT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
        // A failed send throws from here, which is how the refusal test below gets its errors.
        return handle.result();
    }

    // The client and audio headers that arrived, by name (the fake does not keep their order).
    static std::set<std::string> names(const FakeService::Request& r) {
        std::set<std::string> out;
        for (const auto& [name, value] : r.headers)
            if (name.starts_with("X-") || name == "Content-Type")
                out.insert(name);
        return out;
    }
};

TEST_F(AudioUploadWireTest, StateQueryIsAJsonGetWithoutAudioHeaders) {
    fake.addMeeting(meetingId, "tracks");
    const Bytes reply = sendNow(AudioUploadBatch::stateQuery(meetingId));
    EXPECT_EQ(nlohmann::json::parse(reply),
              nlohmann::json::parse(R"({"bytes":0,"complete":false,"audioLayout":"tracks"})"));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/meetings/" + meetingId + "/upload-state");
    // The JSON type is sent although a GET has no body.
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-Korvu-Client"), "local");
    EXPECT_EQ(requests[0].body, "");
    // Comparing the whole set also proves that no audio header slipped into the query.
    EXPECT_EQ(names(requests[0]), (std::set<std::string>{"X-Korvu-Client", "Content-Type"}));
}

TEST_F(AudioUploadWireTest, AudioPostCarriesEveryHeader) {
    fake.addMeeting(meetingId, "tracks");
    AudioUploadRequest request;
    request.path = AudioUploadBatch::audioPath(meetingId);
    request.method = "POST";
    const Bytes mic = trackBytes(0, 0), call = trackBytes(0, 1);
    // One two-track block, microphone then call, 6400 bytes in all.
    Bytes body = mic;
    body.insert(body.end(), call.begin(), call.end());
    request.body = body;
    request.sequence = 0;
    request.levels = "1aff";
    request.lagMs = 100;
    request.microphone = "48000;1;480";
    request.health = "v=1;kind=minute;blocks=600";
    request.layout = AudioLayout::tracks;
    sendNow(request);

    const auto r = fake.requests().at(0);
    EXPECT_EQ(names(r),
              (std::set<std::string>{"X-Korvu-Client", "Content-Type", "X-Audio-Sequence",
                                     "X-Audio-Levels", "X-Audio-Lag-Ms", "X-Audio-Microphone",
                                     "X-Audio-Health", "X-Audio-Layout"}));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Audio-Sequence"), "0");
    EXPECT_EQ(r.header("X-Audio-Lag-Ms"), "100");
    EXPECT_EQ(r.header("X-Audio-Layout"), "tracks");
    const auto meeting = fake.meeting(meetingId);
    EXPECT_EQ(meeting->audio(), body);
    // The hex text "1aff" arrives as the two level bytes of block 0.
    EXPECT_EQ(meeting->levels.at(0), (std::array<std::uint8_t, 2>{0x1a, 0xff}));
    EXPECT_EQ(meeting->microphones, std::vector<std::string>{"48000;1;480"});
    EXPECT_TRUE(fake.violations().empty());
}

// A batch sent twice lands once (by its sequence), so it may ride a reused connection that the
// client could resend on; the service's other POSTs may not.
TEST(AudioUploadBatchSend, OnlyAudioRequestsAreMarkedSafeToRepeat) {
    ManualLoop loop;
    FakeApiTransport transport;
    transport.answer(200);
    AudioUploadRequest request;
    request.path = AudioUploadBatch::audioPath(meetingId);
    request.method = "POST";
    request.body = Bytes(6400, 0);
    request.sequence = 0;
    auto handle = spawn(loop, AudioUploadBatch::send(request, &transport));
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
    ASSERT_EQ(transport.sentCount(), 1u);
    EXPECT_TRUE(transport.sent()[0].request.idempotent);
    // The contrast case: an ordinary POST built by the same service layer must not carry the mark.
    EXPECT_FALSE(LocalAPI::request("/meetings", "POST", {}).idempotent);
}

TEST_F(AudioUploadWireTest, RefusalsAndHandOversFollowTheReplyRules) {
    fake.addMeeting(meetingId, std::nullopt); // mixed
    AudioUploadRequest request;
    request.path = AudioUploadBatch::audioPath(meetingId);
    request.method = "POST";
    // 6400 bytes are a valid two-track block, so it is the layout named below that the mixed
    // meeting refuses.
    request.body = Bytes(6400, 1);
    request.sequence = 0;
    request.layout = AudioLayout::tracks;
    try {
        sendNow(request);
        ADD_FAILURE() << "a tracks batch of a mixed meeting was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 400);
        EXPECT_EQ(LocalAPI::code(e), "audio_layout_mismatch");
    }
    // Answers every request with a hand-over until the faults are cleared further down.
    fake.setFaults([](const FakeService::Request&) {
        FakeService::Fault f;
        f.kind = FakeService::Fault::Kind::sessionRotate;
        f.retryAfterMs = 250;
        return f;
    });
    // The request now suits the mixed meeting, with one block of 3200 bytes and no layout, so the
    // fault is the only thing that can make it fail.
    request.layout.reset();
    request.body = Bytes(3200, 1);
    try {
        sendNow(request);
        ADD_FAILURE() << "a hand-over was taken for success";
    } catch (const HandoverError& e) {
        // The 250 ms set in the fault must come through in the error.
        EXPECT_EQ(e, HandoverError::sessionRotate(0, 250));
    }
    fake.setFaults({});
    // The identical request, sequence 0 included, is taken once the fault is gone.
    sendNow(request);
    // A mixed upload never names a layout.
    EXPECT_EQ(fake.requests().back().header("X-Audio-Layout"), std::nullopt);
    // Exactly one block is stored, so neither the refused batch nor the handed-over one left audio
    // behind.
    EXPECT_EQ(fake.meeting(meetingId)->trackBytes(), 3200);
}

} // namespace
} // namespace korvu::service
