/*
 * Checks the meeting's start and stop requests against a fake transport and a clock moved by hand,
 * so long retry sequences take no real time. A test queues replies or installs a handler, spawns
 * the coroutine on the manual loop, then examines the recorded requests and the handle's result or
 * exception. The timing tests measure sends relative to t0. The virtual clock runs on from case to
 * case, so those tests set t0 again along with resetting the transport.
 */
#include "core/async/Async.h"
#include "service/FakeApiTransport.h"
#include "service/HandoverError.h"
#include "service/LocalAPI.h"
#include "service/MeetingAudio.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using audio::AudioLayout;
using nlohmann::json;

const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The tests pair this body with status 503; the code in it is what sets it apart from a 503 that
// must not be retried.
const std::string draining = R"({"code":"instance_draining"})";

std::string text(const http::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Gives the first header of that name, whatever its case. An absent header is nullopt, which lets
// a test compare the result directly with an optional expected value.
std::optional<std::string> header(const http::Request& request, const std::string& name) {
    for (const auto& h : request.headers)
        if (http::equalsIgnoringCase(h.name, name))
            return h.value;
    return std::nullopt;
}

// The body of a session hand-over, paired with status 409 in these tests; rotate(100) yields a
// retryAfterMs of 100.
std::string rotate(std::int64_t retryAfterMs) {
    return R"({"code":"session_rotate","retryAfterMs":)" + std::to_string(retryAfterMs) + "}";
}

class MeetingAudioTest : public ::testing::Test {
protected:
    // The order of these members matters: main and t0 are initialised from loop, and main is
    // destroyed before the loop it refers to.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    FakeApiTransport transport;
    std::chrono::steady_clock::time_point t0 = loop.clock().monotonicNow();

    // Runs the task to its end on virtual time (at most `limit` of it).
    template <typename T> TaskHandle<T> run(Task<T> task, Executor::Duration limit = 10min) {
        // The first runUntilIdle lets a task that needs no waiting finish at the current virtual
        // time. After that the clock moves in 10 ms steps; the waits expected in these tests are
        // multiples of 10 ms, so a step lands on each wake-up. A task still waiting at the limit
        // comes back unfinished, which is why callers assert isDone before reading the result.
        TaskHandle<T> handle = spawn(loop, std::move(task));
        loop.runUntilIdle();
        for (Executor::Duration passed{}; !handle.isDone() && passed < limit; passed += 10ms)
            loop.advance(10ms);
        return handle;
    }

    // Seconds after t0 at which each request was sent.
    std::vector<double> sendTimes() const {
        std::vector<double> times;
        for (const auto& sent : transport.sent())
            times.push_back(std::chrono::duration<double>(sent.at - t0).count());
        return times;
    }
};

TEST_F(MeetingAudioTest, StartAsksForTheLayoutWithTheClientHeaders) {
    struct Case {
        AudioLayout asked;
        std::string body;
    };
    // The reply names tracks in both cases because only the request is under test here; asking for
    // mixed must send an empty body.
    for (const Case& c :
         {Case{AudioLayout::tracks, R"({"audioLayout":"tracks"})"}, Case{AudioLayout::mixed, ""}}) {
        transport.answer(200, R"({"tracks":{}})");
        auto handle = run(LocalAPI::start(meetingId, c.asked, 10, &transport));
        ASSERT_TRUE(handle.isDone());
        // The transport is not reset between the two cases, so the request of the current one is
        // the last in the record.
        const http::Request request = transport.sent().back().request;
        EXPECT_EQ(request.method, "POST");
        EXPECT_TRUE(request.url.ends_with("/meetings/" + meetingId + "/start")) << request.url;
        EXPECT_EQ(text(request.body), c.body);
        EXPECT_EQ(header(request, "X-Korvu-Client"), "local");
        EXPECT_EQ(header(request, "Content-Type"), "application/json");
        // The exact count catches an extra header, for example a health record, which belongs to
        // the stop alone.
        EXPECT_EQ(request.headers.size(), 2u);
    }
}

TEST_F(MeetingAudioTest, StartTakesTracksOnlyWhenTheReplyNamesATracksObject) {
    // Tracks is asked for in each case, so a mixed result can only come from the reply. An array
    // around the object, an empty body and text that is not JSON must give mixed without an error.
    const std::vector<std::pair<std::string, AudioLayout>> cases = {
        {R"({"tracks":{}})", AudioLayout::tracks},
        {R"({"tracks":{"microphone":1},"other":2})", AudioLayout::tracks},
        {R"({"tracks":true})", AudioLayout::mixed},
        {R"({"tracks":null})", AudioLayout::mixed},
        {R"({"tracks":[]})", AudioLayout::mixed},
        {R"({"tracks":"yes"})", AudioLayout::mixed},
        {R"({})", AudioLayout::mixed},
        {R"([{"tracks":{}}])", AudioLayout::mixed},
        {"", AudioLayout::mixed},
        {"not json", AudioLayout::mixed},
    };
    for (const auto& [reply, expected] : cases) {
        transport.answer(200, reply);
        auto handle = run(LocalAPI::start(meetingId, AudioLayout::tracks, 10, &transport));
        ASSERT_TRUE(handle.isDone()) << reply;
        EXPECT_EQ(handle.result(), expected) << reply;
    }
}

TEST_F(MeetingAudioTest, StartWaitsOneSecondThroughDrainingUpToItsAttempts) {
    struct Case {
        const char* name;
        int attempts;
        int drainingReplies;
        std::optional<std::string> last; // the reply after the draining ones
        std::size_t sends;
        bool succeeds;
    };
    // The rows with 0 and 1 attempts queue a success behind the draining reply, so a second try
    // would show up both as an extra send and as a missing error.
    const std::vector<Case> cases = {
        {"nine draining then ok", 10, 9, R"({"tracks":{}})", 10, true},
        {"ten draining", 10, 10, std::nullopt, 10, false},
        {"attempts 0 tries once", 0, 1, R"({"tracks":{}})", 1, false},
        {"attempts 1 tries once", 1, 1, R"({"tracks":{}})", 1, false},
        {"attempts 3", 3, 5, std::nullopt, 3, false},
        {"ok at once", 10, 0, R"({"tracks":{}})", 1, true},
    };
    for (const auto& c : cases) {
        // Some cases leave replies unused, such as the one with 3 attempts and five draining
        // replies, so each case begins with a reset transport.
        transport.reset();
        t0 = loop.clock().monotonicNow();
        for (int i = 0; i < c.drainingReplies; ++i)
            transport.answer(503, draining);
        if (c.last)
            transport.answer(200, *c.last);
        auto handle = run(LocalAPI::start(meetingId, AudioLayout::tracks, c.attempts, &transport));
        ASSERT_TRUE(handle.isDone()) << c.name;
        const auto times = sendTimes();
        ASSERT_EQ(times.size(), c.sends) << c.name;
        // Replies take no virtual time, so send number i is due exactly i seconds after the first.
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i], static_cast<double>(i), 1e-9) << c.name << " send " << i;
        if (c.succeeds) {
            EXPECT_EQ(handle.result(), AudioLayout::tracks) << c.name;
        } else {
            // result() rethrows what the task ended with. After the last attempt that must still
            // be the draining error itself.
            try {
                handle.result();
                ADD_FAILURE() << c.name << ": no error";
            } catch (const HandoverError& e) {
                EXPECT_TRUE(e.isInstanceDraining()) << c.name;
            }
        }
        // Every try sends the same body.
        for (const auto& sent : transport.sent())
            EXPECT_EQ(text(sent.request.body), R"({"audioLayout":"tracks"})") << c.name;
    }
}

TEST_F(MeetingAudioTest, StartThrowsEverythingButDrainingAtOnce) {
    // The 409 is a hand-over error too, but a session rotation, which only the stop waits for. The
    // last row has the draining status with another code, so the status alone must not cause a
    // retry.
    const std::vector<std::pair<int, std::string>> replies = {
        {409, rotate(100)}, {500, R"({"code":"internal"})"}, {503, R"({"code":"other"})"}};
    for (const auto& [status, body] : replies) {
        transport.reset();
        transport.answer(status, body);
        // Queued so that a wrong retry would succeed and be seen as a second send.
        transport.answer(200, R"({"tracks":{}})");
        auto handle = run(LocalAPI::start(meetingId, AudioLayout::tracks, 10, &transport));
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(transport.sentCount(), 1u) << status;
        EXPECT_ANY_THROW(handle.result());
    }
    transport.reset();
    // A transport failure instead of an HTTP reply; it must arrive with its own error code,
    // neither retried nor wrapped.
    transport.answer(http::makeError(http::ErrorCode::timedOut, "timed out"));
    auto handle = run(LocalAPI::start(meetingId, AudioLayout::tracks, 10, &transport));
    try {
        handle.result();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(http::isError(e, http::ErrorCode::timedOut)); // unchanged
    }
}

TEST_F(MeetingAudioTest, CancellingTheStartEndsItsWait) {
    // Answers every request with draining, so without the cancel the start would go on to its
    // tenth try.
    transport.setHandler(
        [](const http::Request&) { return http::Outcome(FakeApiTransport::reply(503, draining)); });
    TaskHandle<AudioLayout> handle =
        spawn(loop, LocalAPI::start(meetingId, AudioLayout::tracks, 10, &transport));
    loop.runUntilIdle();
    // Sends fall at 0 s and 1 s, so at 1.5 s the task is halfway through its second wait.
    loop.advance(1500ms);
    EXPECT_EQ(transport.sentCount(), 2u);
    // The clock is not advanced after this, so a finished handle shows that the cancel ended the
    // wait and not the timer.
    handle.cancel();
    loop.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), Cancelled);
    EXPECT_EQ(transport.sentCount(), 2u);
}

TEST_F(MeetingAudioTest, StopSendsTheExpectedBytesAndTheHealthRecord) {
    struct Case {
        std::optional<std::int64_t> callSequence;
        std::optional<std::string> health;
        json body;
    };
    // The first row proves that the optional members are left out when not given, the second that
    // both are sent.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, json{{"expectedBytes", 3200 * 25}}},
        {41, "v=1;kind=stop;blocks=25",
         json{{"expectedBytes", 3200 * 25}, {"expectedCallSequence", 41}}},
    };
    for (const auto& c : cases) {
        transport.reset();
        transport.answer(204);
        auto handle =
            run(LocalAPI::stop(meetingId, 3200 * 25, c.callSequence, c.health, &transport));
        ASSERT_TRUE(handle.isDone());
        EXPECT_NO_THROW(handle.result());
        const http::Request request = transport.sent().at(0).request;
        EXPECT_EQ(request.method, "POST");
        EXPECT_TRUE(request.url.ends_with("/meetings/" + meetingId + "/stop")) << request.url;
        // Compared as parsed JSON, so the order of the keys plays no part.
        EXPECT_EQ(json::parse(text(request.body)), c.body);
        EXPECT_EQ(header(request, "X-Korvu-Client"), "local");
        EXPECT_EQ(header(request, "Content-Type"), "application/json");
        // With no health given, both sides are nullopt, so this also checks that the header is
        // absent.
        EXPECT_EQ(header(request, "X-Audio-Health"), c.health);
    }
}

TEST_F(MeetingAudioTest, StopWaitsThroughHandOversUntilItsPatienceRunsOut) {
    struct Case {
        const char* name;
        std::int64_t retryAfterMs;
        int rotations; // then 200; -1: rotations forever
        std::vector<double> sends;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"0 ms waits the 50 ms minimum", 0, 2, {0, 0.05, 0.1}, true},
        {"negative waits the minimum", -20, 1, {0, 0.05}, true},
        {"2000 ms", 2000, 1, {0, 2}, true},
        // Tries at 0, 15, 30, 45: the failure at 45 s is at the deadline.
        {"15 s forever", 15000, -1, {0, 15, 30, 45}, false},
        // The failure at 44 s is before the deadline, so one more try at 48 s.
        {"4 s forever", 4000, -1, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48}, false},
    };
    for (const auto& c : cases) {
        transport.reset();
        t0 = loop.clock().monotonicNow();
        if (c.rotations >= 0) {
            for (int i = 0; i < c.rotations; ++i)
                transport.answer(409, rotate(c.retryAfterMs));
            transport.answer(200);
        } else {
            // A handler serves the endless case, since the number of tries is what the test finds
            // out. ms is captured by value and does not depend on the loop's variable.
            transport.setHandler([ms = c.retryAfterMs](const http::Request&) {
                return http::Outcome(FakeApiTransport::reply(409, rotate(ms)));
            });
        }
        auto handle = run(LocalAPI::stop(meetingId, 6400, 3, "v=1;kind=stop", &transport));
        ASSERT_TRUE(handle.isDone()) << c.name;
        const auto times = sendTimes();
        // Must be an ASSERT: the loop below indexes c.sends by the number of recorded times.
        ASSERT_EQ(times.size(), c.sends.size()) << c.name;
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i], c.sends[i], 1e-9) << c.name << " send " << i;
        if (c.succeeds) {
            EXPECT_NO_THROW(handle.result()) << c.name;
        } else {
            try {
                handle.result();
                ADD_FAILURE() << c.name << ": no error";
            } catch (const HandoverError& e) {
                ASSERT_TRUE(e.isSessionRotate()) << c.name;
                // The error thrown is the one from the last reply, with its rotation details
                // intact.
                EXPECT_EQ(e.rotation()->retryAfterMs, c.retryAfterMs) << c.name;
            }
        }
        // Every retry must repeat the body and health record. The exact text can be compared
        // because nlohmann's default object sorts its keys, which puts expectedBytes first.
        for (const auto& sent : transport.sent()) {
            EXPECT_EQ(text(sent.request.body),
                      R"({"expectedBytes":6400,"expectedCallSequence":3})");
            EXPECT_EQ(header(sent.request, "X-Audio-Health"), "v=1;kind=stop");
        }
    }
}

TEST_F(MeetingAudioTest, StopThrowsDrainingAndRefusalsAtOnce) {
    // The stop retries only session rotations, so draining, which the start would wait out, ends
    // it at once, and so does a 409 with another code.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {503, draining}, {500, ""}, {409, R"({"code":"conflict"})"}}) {
        transport.reset();
        transport.answer(status, body);
        transport.answer(200);
        auto handle = run(LocalAPI::stop(meetingId, 0, std::nullopt, std::nullopt, &transport));
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(transport.sentCount(), 1u) << status;
        EXPECT_ANY_THROW(handle.result()) << status;
    }
}

TEST_F(MeetingAudioTest, AnUnusualMeetingIdStaysOnePathSegment) {
    transport.answer(200);
    // The slash, question mark and hash would each change the URL's structure if sent raw. The
    // dots need no encoding, because with the slash encoded they no longer form a parent segment
    // of their own.
    auto handle = run(LocalAPI::stop("../x?y#z", 0, std::nullopt, std::nullopt, &transport));
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(transport.sent().at(0).request.url.ends_with("/meetings/..%2Fx%3Fy%23z/stop"));
}

} // namespace
} // namespace korvu::service
