/*
 * Drives a stream on a virtual clock and checks which requests it makes, when, and how it ends.
 * All but the last test plug in a transport that records each chunk's size and offset in a shared
 * Script and takes its reply from there; the last uses the default transport over a fake API to
 * check the HTTP request itself. A test sets latency and answers first, then enqueues, then runs
 * the loop. runUntilIdle leaves the clock where it is, so retries and slow replies need advance.
 */
#include "core/async/Async.h"
#include "dictation/DictationStream.h"
#include "dictation/testing/ScriptedService.h"
#include "service/FakeApiTransport.h"
#include "service/LocalAPI.h"

#include <gtest/gtest.h>

namespace korvu::dictation {
namespace {

using namespace std::chrono_literals;
using testing::Script;
namespace LocalAPI = service::LocalAPI;

// Parameters are taken by value because the coroutine's frame must keep them while it is
// suspended. A scripted failure leaves co_await as an exception and so reaches the stream.
Task<void> scriptedChunk(std::shared_ptr<Script> script, http::Bytes chunk, std::int64_t offset) {
    Script::Sent sent;
    sent.what = "upload";
    sent.size = chunk.size();
    sent.offset = offset;
    http::Bytes reply = co_await testing::answer(script, sent);
    (void)reply;
}

class StreamTest : public ::testing::Test {
protected:
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<Script> script = std::make_shared<Script>();

    void SetUp() override {
        script->start = loop.clock().monotonicNow();
        // Used once the queued answers run out, so a test lists only the replies that differ.
        script->otherwise = [](const Script::Sent&) { return Script::Answer::ok(); };
    }

    std::shared_ptr<DictationStream> stream(DictationStream::Seconds giveUpAfter = 10s) {
        // The transport captures this copy, so it shares ownership of the script instead of
        // depending on the fixture.
        auto s = script;
        return DictationStream::make("unused", giveUpAfter,
                                     [s](http::Bytes chunk, std::int64_t offset) {
                                         return scriptedChunk(s, std::move(chunk), offset);
                                     });
    }

    // Gives the flush's error, or null on success. The clock does not move here, so call it once
    // the stream has settled; a flush still waiting for a pause or reply fails the check.
    std::exception_ptr flushed(const std::shared_ptr<DictationStream>& s) {
        TaskHandle<std::exception_ptr> handle = spawn(loop, s->flush());
        loop.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.isDone() ? handle.result() : nullptr;
    }

    std::vector<std::pair<std::size_t, std::int64_t>> cuts() const {
        std::vector<std::pair<std::size_t, std::int64_t>> out;
        for (const auto& s : script->sent)
            out.emplace_back(s.size, s.offset);
        return out;
    }
    std::vector<std::int64_t> times() const {
        std::vector<std::int64_t> out;
        for (const auto& s : script->sent)
            out.push_back(s.at.count());
        return out;
    }
};

TEST_F(StreamTest, cuts_a_backlog_into_one_second_requests_stamped_with_their_offsets) {
    auto s = stream();
    s->enqueue(http::Bytes(70000, 7));
    // Started by posting: nothing goes out inside enqueue.
    EXPECT_TRUE(script->sent.empty());
    loop.runUntilIdle();
    using Cut = std::pair<std::size_t, std::int64_t>;
    // One second of 16 kHz 16-bit mono is 32000 bytes, so 70000 makes two full chunks and 6000
    // left over. Each offset is the sum of the sizes before it.
    EXPECT_EQ(cuts(), (std::vector<Cut>{{32000, 0}, {32000, 32000}, {6000, 64000}}));
    EXPECT_EQ(s->sentBytes(), 70000);
    EXPECT_FALSE(s->sending());
    EXPECT_EQ(flushed(s), nullptr);
}

TEST_F(StreamTest, frames_that_arrive_while_a_request_runs_go_out_together_in_the_next) {
    script->latency = 100ms;
    auto s = stream();
    s->enqueue(http::Bytes(3200, 1));
    loop.runUntilIdle();
    ASSERT_EQ(script->sent.size(), 1u);
    // The frames arrive from 5 to 60 ms while the first request runs until 100 ms. They pile up to
    // 38400 bytes, which are then cut into 32000 and 6400.
    for (int frame = 0; frame < 12; ++frame) {
        loop.advance(5ms);
        s->enqueue(http::Bytes(3200, 2));
    }
    loop.advance(1s);
    using Cut = std::pair<std::size_t, std::int64_t>;
    EXPECT_EQ(cuts(), (std::vector<Cut>{{3200, 0}, {32000, 3200}, {6400, 35200}}));
    EXPECT_EQ(s->sentBytes(), 3200 + 12 * 3200);
    EXPECT_EQ(flushed(s), nullptr);
}

TEST_F(StreamTest, a_gone_code_fails_at_once_and_the_stream_takes_nothing_more) {
    for (std::string_view code : DictationStream::goneCodes) {
        SCOPED_TRACE(std::string(code));
        script->sent.clear();
        script->answers.push_back(Script::Answer::fail(testing::refusal(400, std::string(code))));
        auto s = stream();
        s->enqueue(http::Bytes(5000, 3));
        loop.runUntilIdle();
        ASSERT_EQ(script->sent.size(), 1u);
        ASSERT_TRUE(s->failure());
        s->enqueue(http::Bytes(5000, 3));
        // Well past any retry pause. The default answer is success, so a stray request would show
        // in both the count and sentBytes.
        loop.advance(30s);
        EXPECT_EQ(script->sent.size(), 1u);
        EXPECT_EQ(s->sentBytes(), 0);
        std::exception_ptr failure = flushed(s);
        EXPECT_EQ(LocalAPI::code(failure), std::string(code));
    }
}

TEST_F(StreamTest, gives_up_on_the_first_failure_that_ends_ten_seconds_after_the_first) {
    script->otherwise = [](const Script::Sent&) {
        return Script::Answer::fail(testing::refusal(500, "internal_error"));
    };
    auto s = stream();
    s->enqueue(http::Bytes(100, 1));
    loop.advance(9400ms);
    EXPECT_FALSE(s->failure());
    loop.advance(30s);
    // The pause doubles from 100 to 800 ms, then stays at 1000. The failure at 9500 is still
    // within ten seconds of the one at 0; the one at 10500 is not, and nothing follows it.
    EXPECT_EQ(times(), (std::vector<std::int64_t>{0, 100, 300, 700, 1500, 2500, 3500, 4500, 5500,
                                                  6500, 7500, 8500, 9500, 10500}));
    for (const auto& sent : script->sent)
        EXPECT_EQ(sent.offset, 0);
    ASSERT_TRUE(s->failure());
    // The last attempt's error, as the service gave it.
    EXPECT_EQ(LocalAPI::refusal(s->failure()), (LocalAPI::Refusal{500, "internal_error"}));
    EXPECT_EQ(s->sentBytes(), 0);
}

TEST_F(StreamTest, a_success_restarts_the_give_up_window_and_the_pause) {
    using A = Script::Answer;
    for (int i = 0; i < 4; ++i)
        script->answers.push_back(A::fail(testing::offline()));
    script->answers.push_back(A::ok());
    for (int i = 0; i < 4; ++i)
        script->answers.push_back(A::fail(testing::refusal(503)));
    script->answers.push_back(A::ok());
    // Each run of four failures spans 700 ms, inside the 1 s limit. Without a restart at the
    // success, the failure at 1500 would already be 1.5 s after the first and end the stream.
    auto s = stream(1s);
    s->enqueue(http::Bytes(64000, 4));
    loop.advance(10s);
    EXPECT_EQ(times(),
              (std::vector<std::int64_t>{0, 100, 300, 700, 1500, 1500, 1600, 1800, 2200, 3000}));
    using Cut = std::pair<std::size_t, std::int64_t>;
    const std::vector<Cut> expected{{32000, 0},     {32000, 0},     {32000, 0},     {32000, 0},
                                    {32000, 0},     {32000, 32000}, {32000, 32000}, {32000, 32000},
                                    {32000, 32000}, {32000, 32000}};
    EXPECT_EQ(cuts(), expected);
    EXPECT_FALSE(s->failure());
    EXPECT_EQ(s->sentBytes(), 64000);
}

TEST_F(StreamTest, a_retry_carries_what_arrived_meanwhile_from_the_same_offset) {
    script->answers.push_back(Script::Answer::fail(testing::offline()));
    auto s = stream();
    s->enqueue(http::Bytes(3200, 1));
    loop.runUntilIdle();
    // The first attempt has failed and its pause is still running, so these bytes join the retry,
    // which starts again at the unconfirmed offset 0.
    s->enqueue(http::Bytes(3200, 2));
    loop.advance(1s);
    using Cut = std::pair<std::size_t, std::int64_t>;
    EXPECT_EQ(cuts(), (std::vector<Cut>{{3200, 0}, {6400, 0}}));
    EXPECT_EQ(s->sentBytes(), 6400);
}

TEST_F(StreamTest, flush_and_empty_data_send_nothing) {
    auto s = stream();
    EXPECT_EQ(flushed(s), nullptr);
    s->enqueue({});
    loop.runUntilIdle();
    EXPECT_TRUE(script->sent.empty());
    EXPECT_FALSE(s->sending());
    EXPECT_EQ(flushed(s), nullptr);
}

TEST_F(StreamTest, a_stream_dropped_by_its_owner_stops_sending) {
    script->latency = 100ms;
    auto s = stream();
    s->enqueue(http::Bytes(70000, 1));
    loop.runUntilIdle();
    // The first of three chunks is on the wire here. Its reply at 100 ms must not start the
    // second.
    s.reset();
    loop.advance(5s);
    EXPECT_EQ(script->sent.size(), 1u);
}

TEST_F(StreamTest, the_default_transport_posts_the_chunk_under_one_path_segment) {
    service::FakeApiTransport fake;
    fake.answer(200, "{}");
    auto s = DictationStream::make("x", 10s, DictationStream::defaultTransport("../a b/c", &fake));
    s->enqueue(http::Bytes{1, 2, 3, 4});
    loop.runUntilIdle();
    ASSERT_EQ(fake.sentCount(), 1u);
    const http::Request r = fake.sent()[0].request;
    EXPECT_EQ(r.method, "POST");
    // Slashes in the id become %2F and the space %20, so an id cannot add path segments and reach
    // another route.
    EXPECT_TRUE(r.url.ends_with("/dictations/..%2Fa%20b%2Fc/audio")) << r.url;
    auto header = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& h : r.headers)
            if (h.name == name)
                return h.value;
        return std::nullopt;
    };
    EXPECT_EQ(header("X-Korvu-Client"), "local");
    EXPECT_EQ(header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(header("X-Audio-Offset"), "0");
    EXPECT_EQ(header("X-Korvu-Replay"), std::nullopt);
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(r.body, (http::Bytes{1, 2, 3, 4}));
    EXPECT_EQ(s->sentBytes(), 4);
}

} // namespace
} // namespace korvu::dictation
