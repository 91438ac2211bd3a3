/*
 * Drives FakeService through an HttpClient and checks the replies as well as what the fake stored
 * and recorded. The send() helper turns the client's callback into a blocking call, and upload()
 * and state() build on it for the audio and upload-state routes of a single meeting. The tests
 * cover scripted routes, a whole upload from start to stop, the checks on audio batches, injected
 * faults and the seeded fault generator, whose hooks are called directly without a request being
 * sent.
 */
#include "core/http/HttpClient.h"
#include "service/testing/FakeService.h"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using http::Bytes;
using http::Outcome;
using Kind = FakeService::Fault::Kind;

const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class FakeServiceTest : public ::testing::Test {
protected:
    // Declared before the client, so the client is destroyed first, while the server it talks to
    // still exists.
    FakeService fake;
    http::HttpClient client;

    Outcome send(std::string method, std::string path, http::Headers headers = {},
                 std::string body = {}) {
        http::Request request;
        request.method = std::move(method);
        request.url = fake.origin() + path;
        request.headers = std::move(headers);
        request.body = Bytes(body.begin(), body.end());
        request.timeout = 3s;
        std::promise<Outcome> promise;
        client.start(std::move(request), [&](Outcome o) { promise.set_value(std::move(o)); });
        // Blocks until the callback has set the value, which lets the tests read as plain request
        // and reply steps.
        return promise.get_future().get();
    }

    static int status(const Outcome& o) {
        const auto* r = std::get_if<http::Response>(&o);
        // -1 stands for an outcome that is an Error. No HTTP status has that value, so a failed
        // transfer shows up as a mismatch.
        return r == nullptr ? -1 : r->status;
    }
    static nlohmann::json json(const Outcome& o) {
        // Throws when the outcome is an Error, as parse does when the body is not JSON; either
        // ends the test as failed.
        const auto& body = std::get<http::Response>(o).body;
        return nlohmann::json::parse(body.begin(), body.end());
    }

    // One batch of blocks whose bytes come from `seed`.
    static std::string blocks(std::size_t count, std::size_t blockBytes, int seed) {
        std::string out(count * blockBytes, '\0');
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Byte i is (7 * i + 13 * seed) mod 256, so seed 1 begins 13, 20, 27. As 13 is odd,
            // two different seeds below 256 differ at each position, and batches from them cannot
            // be mistaken for each other.
            out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 13) & 0xff);
        }
        return out;
    }

    // Posts one batch whose first block has the number `sequence`. The levels and layout headers
    // go out only when asked for, so a plain upload to a mixed meeting carries neither.
    Outcome upload(std::int64_t sequence, const std::string& body, bool tracks,
                   std::optional<std::string> levels = std::nullopt) {
        http::Headers headers = {{"X-Korvu-Client", "local"},
                                 {"Content-Type", "application/octet-stream"},
                                 {"X-Audio-Sequence", std::to_string(sequence)}};
        if (levels) {
            headers.push_back({"X-Audio-Levels", *levels});
        }
        if (tracks) {
            headers.push_back({"X-Audio-Layout", "tracks"});
        }
        return send("POST", "/meetings/" + meetingId + "/audio", headers, body);
    }

    nlohmann::json state() {
        return json(send("GET", "/meetings/" + meetingId + "/upload-state",
                         {{"X-Korvu-Client", "local"}, {"Content-Type", "application/json"}}));
    }
};

TEST_F(FakeServiceTest, ScriptedRoutesAndRecording) {
    fake.route("GET", "/settings", FakeService::Reply::json(200, R"({"a":1})"));
    fake.route("POST", "/meetings/{id}/native", [](const FakeService::Request& r) {
        return FakeService::Reply{201, {{"X-Seen", r.params.at("id")}}, r.body};
    });
    EXPECT_EQ(json(send("GET", "/settings")), nlohmann::json({{"a", 1}}));
    // The same method and path again: the newer route must win over the older one.
    fake.route("GET", "/settings", FakeService::Reply{418, {}, "later wins"});
    EXPECT_EQ(status(send("GET", "/settings")), 418);

    const auto native =
        send("POST", "/meetings/m%2F1/native?x=1&y=2", {{"X-Korvu-Client", "local"}}, "payload");
    ASSERT_EQ(status(native), 201);
    // The parameter reaches the handler still percent-encoded, so %2F is not taken for a
    // separator.
    EXPECT_EQ(std::get<http::Response>(native).header("X-Seen"), "m%2F1");
    // {id} does not stretch over a slash, so "a/b" finds no route.
    EXPECT_EQ(status(send("GET", "/meetings/a/b/native")), 404);
    EXPECT_EQ(status(send("DELETE", "/settings")), 404);

    const auto seen = fake.requests();
    // Two GETs of /settings, the POST and the two requests that got 404: unmatched requests are
    // recorded too. The POST is third, hence index 2.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].path, "/meetings/m%2F1/native");
    EXPECT_EQ(seen[2].query, "x=1&y=2");
    EXPECT_EQ(seen[2].body, "payload");
    // Looked up in lower case although it was sent as X-Korvu-Client, since HTTP header names
    // ignore case.
    EXPECT_EQ(seen[2].header("x-korvu-client"), "local");
    fake.clearRequests();
    EXPECT_TRUE(fake.requests().empty());
}

// Takes a two-track meeting from before its start to its stop. A block holds 3200 bytes for each
// track, 6400 in all, while the byte counts in the upload state and the stop request are those of
// one track.
TEST_F(FakeServiceTest, StartUploadStateAudioAndStopOfATracksMeeting) {
    EXPECT_EQ(status(send("GET", "/meetings/" + meetingId + "/upload-state",
                          {{"X-Korvu-Client", "local"}})),
              404);
    const auto started = send("POST", "/meetings/" + meetingId + "/start",
                              {{"X-Korvu-Client", "local"}, {"Content-Type", "application/json"}},
                              R"({"audioLayout":"tracks"})");
    EXPECT_EQ(json(started), nlohmann::json::parse(R"({"tracks":{}})"));
    EXPECT_EQ(state(),
              nlohmann::json::parse(R"({"bytes":0,"complete":false,"audioLayout":"tracks"})"));

    const auto first = blocks(3, 6400, 1);
    const auto second = blocks(2, 6400, 2);
    EXPECT_EQ(status(upload(0, first, true, "1aff00010203")), 200);
    EXPECT_EQ(status(upload(3, second, true)), 200);
    // 3 + 2 blocks give 16000 bytes per track, though 32000 bytes were sent.
    EXPECT_EQ(state()["bytes"], 5 * 3200);
    // A last block only partly on disk: 100 bytes of each track.
    const auto partial = blocks(1, 200, 3);
    EXPECT_EQ(status(upload(5, partial, true)), 200);
    EXPECT_EQ(state()["bytes"], 5 * 3200 + 100);

    auto meeting = fake.meeting(meetingId).value();
    const auto audio = meeting.audio();
    // audio() gives the blocks back in their uploaded form, track 0 before track 1 within each
    // block, so it equals the three batches joined: 19200 + 12800 + 200 bytes.
    EXPECT_EQ(std::string(audio.begin(), audio.end()), first + second + partial);
    // The partial block 5 does not count as finished, so 5 is still the next sequence.
    EXPECT_EQ(meeting.nextSequence(), 5);
    ASSERT_EQ(meeting.tracks.size(), 2u);
    // In the first block track 1 starts after the 3200 bytes of track 0; the last byte of the
    // partial block also belongs to track 1.
    EXPECT_EQ(meeting.tracks[1][0], static_cast<std::uint8_t>(first[3200]));
    EXPECT_EQ(meeting.tracks[1].back(), static_cast<std::uint8_t>(partial.back()));
    // Five whole blocks and the partial one. Each block takes four hex digits of the levels
    // header, one byte per track, so "1aff" belongs to block 0. Block 3 came in a batch without
    // levels and has none.
    ASSERT_EQ(meeting.levels.size(), 6u);
    EXPECT_EQ(meeting.levels[0], (std::array<std::uint8_t, 2>{0x1a, 0xff}));
    EXPECT_FALSE(meeting.levels[3].has_value());

    EXPECT_EQ(status(send("POST", "/meetings/" + meetingId + "/stop",
                          {{"X-Korvu-Client", "local"}, {"X-Audio-Health", "v=1;kind=stop"}},
                          R"({"expectedBytes":16100})")),
              200);
    EXPECT_EQ(state()["complete"], true);
    EXPECT_EQ(fake.meeting(meetingId)->stopHealth, "v=1;kind=stop");
    EXPECT_TRUE(fake.violations().empty());
}

// Sends a table of good and bad batches to one mixed meeting and checks the status, the error code
// and whether the fake noted a protocol violation.
TEST_F(FakeServiceTest, AudioRouteChecksTheProtocol) {
    struct Case {
        const char* name;
        std::int64_t sequence;
        std::string body;
        bool tracks;
        std::optional<std::string> levels;
        int status;
        // Empty when the reply's code is not checked.
        std::string code;
        // Does not follow from the status: a layout mismatch and an oversized batch are refused
        // without being noted as violations.
        bool violation;
    };
    const auto block = blocks(1, 3200, 9);
    // The order matters. The first case stores block 2 and the refused ones store nothing, so 3
    // stays the next free sequence for the later cases.
    const std::vector<Case> cases = {
        {"next block", 2, block, false, std::nullopt, 200, "", false},
        {"same blocks again", 1, blocks(2, 3200, 5).substr(3200) + block, false, std::nullopt, 200,
         "", false},
        {"gap", 5, block, false, std::nullopt, 409, "audio_sequence_gap", true},
        {"other bytes again", 0, block, false, std::nullopt, 409, "audio_conflict", true},
        {"tracks to a mixed meeting", 3, blocks(1, 6400, 1), true, std::nullopt, 400,
         "audio_layout_mismatch", false},
        {"batch too large", 3, blocks(11, 3200, 1), false, std::nullopt, 413, "batch_too_large",
         false},
        {"levels too short", 3, blocks(2, 3200, 1), false, "1aff", 400, "invalid_levels", true},
        {"levels upper case", 3, block, false, "1AFF", 400, "invalid_levels", true},
        {"odd bytes", 3, "abc", false, std::nullopt, 400, "invalid_audio", true},
    };
    fake.addMeeting(meetingId, "mixed");
    // Stores blocks 0 and 1, which the cases then repeat or contradict.
    ASSERT_EQ(status(upload(0, blocks(2, 3200, 5), false)), 200);
    for (const auto& c : cases) {
        // Violations pile up over the cases, so each case compares the count before and after its
        // own upload.
        const auto before = fake.violations().size();
        const auto reply = upload(c.sequence, c.body, c.tracks, c.levels);
        EXPECT_EQ(status(reply), c.status) << c.name;
        if (!c.code.empty()) {
            EXPECT_EQ(json(reply)["code"], c.code) << c.name;
        }
        EXPECT_EQ(fake.violations().size() > before, c.violation) << c.name;
    }
    const auto meeting = fake.meeting(meetingId).value();
    // Blocks 0, 1 and 2 are held once each. The case "same blocks again" resent 1 and 2 with the
    // same bytes, which counted as two duplicates and stored nothing new.
    EXPECT_EQ(meeting.trackBytes(), 3 * 3200);
    EXPECT_EQ(meeting.duplicateBlocks, 2);

    // The hand-over tells where the upload goes on.
    fake.setFaults([](const FakeService::Request&) {
        return FakeService::Fault{.kind = Kind::sessionRotate, .retryAfterMs = 250};
    });
    // The fault names no nextSequence, so the fake fills in its own, 3, as it holds blocks 0 to 2.
    const auto rotated = upload(3, block, false);
    EXPECT_EQ(status(rotated), 409);
    EXPECT_EQ(
        json(rotated),
        nlohmann::json::parse(R"({"code":"session_rotate","nextSequence":3,"retryAfterMs":250})"));
}

// Puts one fault at a time on an otherwise correct upload, then checks the reply and whether the
// block was stored.
TEST_F(FakeServiceTest, EachFaultKind) {
    fake.addMeeting(meetingId, "mixed");
    struct Case {
        FakeService::Fault fault;
        int status; // -1: the connection dropped
        std::string body;
        // The meeting's next sequence after this case, counting blocks stored by earlier cases.
        std::int64_t storedBlocks;
    };
    // Only dropAfterStore and delay store their block, so the count goes from 0 to 1, stays there
    // through the refusals and ends at 2. A nextSequence set on the fault is sent as given: the
    // reply says 7 although the fake stands at 1.
    const std::vector<Case> cases = {
        {{.kind = Kind::dropBeforeStore}, -1, "", 0},
        {{.kind = Kind::dropAfterStore}, -1, "", 1},
        {{.kind = Kind::serverError, .status = 502}, 502, R"({"code":"internal_error"})", 1},
        {{.kind = Kind::instanceDraining}, 503, R"({"code":"instance_draining"})", 1},
        {{.kind = Kind::sessionRotate, .retryAfterMs = 0, .omitNextSequence = true},
         409,
         R"({"code":"session_rotate","retryAfterMs":0})",
         1},
        {{.kind = Kind::sessionRotate, .nextSequence = 7},
         409,
         R"({"code":"session_rotate","nextSequence":7,"retryAfterMs":0})",
         1},
        {{.kind = Kind::delay, .delay = 300ms}, 200, "{}", 2},
    };
    std::int64_t sequence = 0;
    for (const auto& c : cases) {
        // The fault is copied into the hook, which stays installed in the fixture's fake after
        // `cases` is gone.
        fake.setFaults([fault = c.fault](const FakeService::Request&) { return fault; });
        const auto begun = std::chrono::steady_clock::now();
        const auto reply = upload(sequence, blocks(1, 3200, static_cast<int>(sequence)), false);
        const auto took = std::chrono::steady_clock::now() - begun;
        // Failure messages show the kind as a number, so the two sessionRotate cases read alike.
        const auto name = static_cast<int>(c.fault.kind);
        if (c.status < 0) {
            ASSERT_TRUE(std::holds_alternative<Error>(reply)) << name;
            EXPECT_TRUE(http::isError(std::get<Error>(reply), http::ErrorCode::connectionLost))
                << std::get<Error>(reply).description();
        } else {
            ASSERT_EQ(status(reply), c.status) << name;
            const auto& body = std::get<http::Response>(reply).body;
            EXPECT_EQ(std::string(body.begin(), body.end()), c.body) << name;
        }
        if (c.fault.kind == Kind::delay) {
            // Only the lower bound is checked, since a busy machine may take longer.
            EXPECT_GE(took, 300ms);
        }
        EXPECT_EQ(fake.meeting(meetingId)->nextSequence(), c.storedBlocks) << name;
        // Goes on from what the fake holds: after dropAfterStore the block is not sent again,
        // although its reply was lost.
        sequence = fake.meeting(meetingId)->nextSequence();
    }
    // One recorded request per case shows that the client did not resend by itself, not even after
    // a dropped connection.
    EXPECT_EQ(fake.requests().size(), cases.size());
    EXPECT_TRUE(fake.violations().empty());
}

// Draws 4000 faults from two hooks with the same seed and compares them with each other, with a
// hook of another seed and with the configured shares.
TEST(FakeServiceFaults, SeededHookIsReproducibleAndFollowsTheMix) {
    const FakeService::FaultMix mix{.dropBeforeStore = 0.1,
                                    .dropAfterStore = 0.1,
                                    .delay = 0.1,
                                    .serverError = 0.1,
                                    .sessionRotate = 0.1,
                                    .instanceDraining = 0.1};
    const FakeService::Request audio{.method = "POST", .path = "/meetings/x/audio"};
    const FakeService::Request other{.method = "GET", .path = "/settings"};
    const auto onlyAudio = [](const FakeService::Request& r) { return r.method == "POST"; };
    auto a = FakeService::seededFaults(42, mix, onlyAudio);
    auto b = FakeService::seededFaults(42, mix, onlyAudio);
    auto c = FakeService::seededFaults(43, mix, onlyAudio);
    std::map<Kind, int> counts;
    bool differs = false;
    for (int i = 0; i < 4000; ++i) {
        const auto kind = a(audio).kind;
        EXPECT_EQ(kind, b(audio).kind);
        // One differing draw is enough; once it is found, the short circuit stops calling c.
        differs = differs || kind != c(audio).kind;
        ++counts[kind];
        // A request the filter turns down gets no fault. It must not use up a random draw either:
        // only a is called here, and it has to stay in step with b.
        EXPECT_EQ(a(other).kind, Kind::none);
    }
    EXPECT_TRUE(differs);
    // Six shares of 0.1 leave 0.4 without a fault: 4000 * 0.4 = 1600, and 400 for each kind below.
    // The tolerances are more than four standard deviations, which are about 31 and 19.
    EXPECT_NEAR(counts[Kind::none], 1600, 150);
    for (auto kind : {Kind::dropBeforeStore, Kind::dropAfterStore, Kind::delay, Kind::serverError,
                      Kind::sessionRotate, Kind::instanceDraining}) {
        EXPECT_NEAR(counts[kind], 400, 80) << static_cast<int>(kind);
    }
}

} // namespace
} // namespace korvu::service
