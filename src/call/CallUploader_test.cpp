/*
 * Checks how the uploader brings a log file to the service: which batches go, how replies move its
 * mark, and how it retries, gives up and cancels. The uploader's requests lead into an in-process
 * Endpoint and run on a ManualLoop, so waits of seconds or hours pass in virtual time. Nothing
 * moves until the loop is run or advanced. Endpoint records each request before answering it, and
 * the expected batch order is compared with those records.
 */
#include "call/CallEventStore.h"
#include "call/CallUploader.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/async/ManualLoop.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <map>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using Headers = CallUploader::Headers;

// The sequence stands both in the id and as a number; Endpoint reads the number back as its key.
std::string line(std::int64_t sequence) {
    return "{\"id\":\"call:" + std::to_string(sequence) +
           "\",\"kind\":\"caption\",\"sequence\":" + std::to_string(sequence) + "}";
}

// A log of lines `from` to `to` - 1, and a torn tail.
std::string log(std::int64_t from, std::int64_t to) {
    std::string text;
    for (std::int64_t i = from; i < to; ++i)
        text += line(i) + "\n";
    // The tail lacks its closing quote, brace and newline, so it would fail to parse in
    // Endpoint::answer if it were sent. Even log(0, 0) holds it, so the "empty log" case is not an
    // empty file.
    return text + "{\"id\":\"call:torn";
}

struct Sent {
    std::string method, path, body;
    Headers headers;
};

// The service in process: it keeps the lines it is sent by sequence and reports the highest.
// A fault answers a request in its place (its reply text, or a throw) and may still store.
struct Endpoint {
    struct Fault {
        std::optional<std::string> reply; // none: the request fails
        bool stores = false;
    };
    std::map<std::int64_t, std::string> stored;
    std::vector<Sent> sent;
    // Returning std::nullopt gives the normal answer. A throw from here fails the request before
    // anything is stored.
    std::function<std::optional<Fault>(const Sent&, std::size_t index)> fault;
    // How long a request takes (virtual time); zero answers without suspending.
    std::chrono::milliseconds delay{0};

    std::string lastSequence() const {
        return stored.empty() ? "null" : std::to_string(stored.rbegin()->first);
    }

    std::string answer(const Sent& request) {
        // request() has already appended this request to sent, so size() - 1 is its own index; the
        // first one gets 0.
        const std::optional<Fault> f = fault ? fault(request, sent.size() - 1) : std::nullopt;
        if (request.method == "POST" && (!f || f->stores)) {
            std::size_t start = 0;
            // For "a\nb", of length 3, the rounds start at 0 and 2, then start becomes 4 and the
            // loop ends. A trailing newline would leave an empty last piece, on which parse
            // throws, so a body must not end in one.
            while (start <= request.body.size()) {
                auto end = request.body.find('\n', start);
                if (end == std::string::npos)
                    end = request.body.size();
                const std::string text = request.body.substr(start, end - start);
                const auto seq = nlohmann::json::parse(text)["sequence"].get<std::int64_t>();
                EXPECT_EQ(stored.count(seq), 0u) << "line " << seq << " sent twice";
                stored[seq] = text;
                start = end + 1;
            }
        }
        // Storing comes before the throw, so a fault with stores set and no reply plays a lost
        // reply: the lines are held, yet the sender sees an error.
        if (f && !f->reply)
            throw Error("NSURLErrorDomain", -1005, "the network connection was lost");
        if (f)
            return *f->reply;
        return "{\"lastSequence\":" + lastSequence() + "}";
    }

    // The by-value parameters live in the coroutine's frame across the sleep, whereas the captures
    // of a coroutine lambda could be gone by then. The endpoint is held by pointer and must
    // outlive the request.
    static Task<http::Bytes> request(Endpoint* e, std::string path, std::string method,
                                     std::optional<http::Bytes> body, Headers headers) {
        Sent s{method, path, body ? std::string(body->begin(), body->end()) : "", headers};
        EXPECT_EQ(body.has_value(), method == "POST");
        e->sent.push_back(s);
        if (e->delay > std::chrono::milliseconds(0))
            co_await sleepFor(e->delay);
        const std::string reply = e->answer(s);
        co_return http::Bytes(reply.begin(), reply.end());
    }

    CallUploader::Transport transport() {
        return [this](std::string p, std::string m, std::optional<http::Bytes> b, Headers h) {
            return request(this, std::move(p), std::move(m), std::move(b), std::move(h));
        };
    }

    std::vector<std::string> firstSequences() const {
        std::vector<std::string> out;
        for (const auto& s : sent)
            out.push_back(s.method == "GET" ? "state" : s.headers.at("X-Call-Sequence"));
        return out;
    }
};

class CallUploaderTest : public ::testing::Test {
protected:
    ManualLoop loop;
    TemporaryFolder folder{"korvu-call-upload-"};
    Endpoint endpoint;

    void writeLog(const std::string& text) {
        Files::writeAtomically(folder.path() / "call-events.jsonl", text);
    }

    std::shared_ptr<CallUploader> make(std::string meetingId = "m/1") {
        return CallUploader::make(std::move(meetingId), folder.path(), endpoint.transport(), loop);
    }

    // Awaits finish() on virtual time; returns its failure, if any, and how long it took.
    std::pair<std::exception_ptr, std::chrono::steady_clock::duration>
    finish(CallUploader& uploader) {
        const auto start = loop.clock().monotonicNow();
        auto handle = spawn(loop, uploader.finish());
        // The bound is 100000 steps of 10 ms, or 1000 s of virtual time, so a finish that never
        // ends fails the test instead of hanging it. Time moves only while the handle is not done,
        // so a finish that needs no wait measures exactly zero.
        for (int i = 0; i < 100000 && !handle.isDone(); ++i) {
            loop.runUntilIdle();
            if (!handle.isDone())
                loop.advance(10ms);
        }
        EXPECT_TRUE(handle.isDone());
        std::exception_ptr failure;
        try {
            handle.result();
        } catch (...) {
            failure = std::current_exception();
        }
        return {failure, loop.clock().monotonicNow() - start};
    }

    std::int64_t progress(CallUploader& uploader) {
        auto handle = spawn(loop, uploader.progress());
        loop.runUntilIdle();
        return handle.result();
    }
};

// With 12 lines held the service reports 11, so batches start at 12 and 32, the second with the 13
// lines up to 44. A full last batch is not followed by an empty one, and the torn tail is neither
// sent nor counted in the progress.
TEST_F(CallUploaderTest, SendsWhatTheServiceLacksInBatchesOfTwenty) {
    struct Case {
        const char* what;
        std::int64_t held; // lines 0 to held - 1 at the service
        std::int64_t lines;
        std::vector<std::string> requests; // "state" or the batch's X-Call-Sequence
    } cases[] = {
        {"nothing held", 0, 45, {"state", "0", "20", "40"}},
        {"resume after 11", 12, 45, {"state", "12", "32"}},
        {"all held", 45, 45, {"state"}},
        {"empty log", 0, 0, {"state"}},
        {"exactly one batch", 0, 20, {"state", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint = Endpoint{};
        for (std::int64_t i = 0; i < c.held; ++i)
            endpoint.stored[i] = line(i);
        writeLog(log(0, c.lines));
        auto uploader = make();
        // The expected lists hold a single "state", so enqueue() followed by finish() must not ask
        // the service twice.
        uploader->enqueue();
        EXPECT_EQ(finish(*uploader).first, nullptr);
        EXPECT_EQ(endpoint.firstSequences(), c.requests);
        EXPECT_EQ(endpoint.stored.size(), static_cast<std::size_t>(c.lines));
        EXPECT_EQ(progress(*uploader), c.lines);
        for (const auto& s : endpoint.sent) {
            // The slash of "m/1" is escaped, so the id stays one path segment.
            EXPECT_EQ(s.path, s.method == "GET" ? "/meetings/m%2F1/call/upload-state"
                                                : "/meetings/m%2F1/call/events");
            if (s.method == "POST") {
                EXPECT_EQ(s.headers.at("Content-Type"), "application/x-ndjson");
                EXPECT_NE(s.body.back(), '\n');
                EXPECT_LE(std::count(s.body.begin(), s.body.end(), '\n'), 19);
            } else {
                EXPECT_TRUE(s.headers.empty());
            }
        }
    }
}

TEST_F(CallUploaderTest, BodyHoldsTheLinesAsStoredWithoutSurroundingBlanks) {
    writeLog(" " + line(0) + "\t\n" + line(1) + "\n");
    auto uploader = make();
    EXPECT_EQ(finish(*uploader).first, nullptr);
    ASSERT_EQ(endpoint.sent.size(), 2u);
    EXPECT_EQ(endpoint.sent[1].body, line(0) + "\n" + line(1));
}

// What a reply says moves the mark: null after an accepted batch still counts the batch,
// more than was sent skips what the service already holds.
TEST_F(CallUploaderTest, RepliesMoveTheMark) {
    struct Case {
        const char* reply;
        std::int64_t progress;
    } cases[] = {
        {R"({"lastSequence":null})", 20},
        {R"({})", 20},
        {R"({"lastSequence":3,"accepted":20})", 20},
        {R"({"lastSequence":30})", 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        endpoint = Endpoint{};
        endpoint.fault = [&](const Sent& s, std::size_t) -> std::optional<Endpoint::Fault> {
            if (s.method == "POST")
                return Endpoint::Fault{c.reply, true};
            return std::nullopt;
        };
        writeLog(log(0, 20));
        auto uploader = make();
        uploader->enqueue();
        loop.runUntilIdle();
        EXPECT_EQ(progress(*uploader), c.progress);
        // The longer log shows where the mark stands: from 20 the next batches start at 20 and 40,
        // from 31 the remaining 14 lines go as one batch.
        writeLog(log(0, 45));
        uploader->enqueue();
        loop.runUntilIdle();
        EXPECT_EQ(endpoint.firstSequences().back(), c.progress == 31 ? "31" : "40");
    }
}

// A failed request, or one whose reply was lost, is retried one second later by a pass that
// asks the service first, so nothing it holds goes twice.
TEST_F(CallUploaderTest, FailuresBackOffAndAskTheServiceAgain) {
    // The failing index counts state requests too. In "lost reply" request 1 is the batch 0 to 19,
    // which is stored, so the next state says 19 and sending resumes at 20. In "batch refused"
    // request 2 is the batch from 20, which is not stored and goes again.
    struct Case {
        const char* what;
        std::size_t failing; // the index of the request that fails
        bool stores;         // its lines reach the service although the reply is lost
        std::vector<std::string> requests;
    } cases[] = {
        {"first state fails", 0, false, {"state", "state", "0", "20"}},
        {"lost reply", 1, true, {"state", "0", "state", "20"}},
        {"batch refused", 2, false, {"state", "0", "20", "state", "20"}},
        {"reply that is no object", 1, true, {"state", "0", "state", "20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint = Endpoint{};
        // The case is picked by its label, so renaming the label would turn it into a lost reply.
        // "[1]" is valid JSON; it has to be rejected for not being an object.
        const bool garbage = std::string(c.what) == "reply that is no object";
        endpoint.fault = [&](const Sent&, std::size_t index) -> std::optional<Endpoint::Fault> {
            if (index != c.failing)
                return std::nullopt;
            if (garbage)
                return Endpoint::Fault{"[1]", c.stores};
            return Endpoint::Fault{std::nullopt, c.stores};
        };
        writeLog(log(0, 25));
        auto uploader = make();
        uploader->enqueue();
        loop.runUntilIdle();
        const std::size_t afterFirstPass = endpoint.sent.size();
        uploader->enqueue(); // within the back-off: nothing starts
        loop.advance(900ms);
        EXPECT_EQ(endpoint.sent.size(), afterFirstPass);
        const auto [failure, took] = finish(*uploader);
        EXPECT_EQ(failure, nullptr);
        EXPECT_EQ(endpoint.firstSequences(), c.requests);
        EXPECT_EQ(endpoint.stored.size(), 25u);
    }
}

TEST_F(CallUploaderTest, FinishGivesUpAfterThirtySecondsWithTheLastFailure) {
    endpoint.fault = [](const Sent&, std::size_t) -> std::optional<Endpoint::Fault> {
        // Thrown inside the transport, this error has to come out of finish() with its domain,
        // code and message intact.
        throw CallUploader::refusal(500);
    };
    writeLog(log(0, 3));
    auto uploader = make();
    const auto [failure, took] = finish(*uploader);
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "Korvu");
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(e.message(), "Korvu API refused the call log (HTTP 500).");
    }
    // The upper bound leaves room for one more second of back-off past the deadline and for the
    // helper's 10 ms steps.
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 31s + 100ms);
    // One request a second: the back-off holds.
    EXPECT_GE(endpoint.sent.size(), 30u);
    // Fewer requests would mean that the back-off grows, more that it is skipped.
    EXPECT_LE(endpoint.sent.size(), 32u);
}

TEST_F(CallUploaderTest, FinishWithoutAFailureGivesUpWithTheResendNotice) {
    // A service that never answers: the pass stays suspended.
    auto never = [](std::string, std::string, std::optional<http::Bytes>,
                    Headers) -> Task<http::Bytes> {
        // An hour outlasts the time finish() is willing to wait, so no request has failed by then
        // and there is no last failure to report.
        co_await sleepFor(std::chrono::hours(1));
        co_return http::Bytes{};
    };
    auto uploader = CallUploader::make("m", folder.path(), never, loop);
    const auto [failure, took] = finish(*uploader);
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "Korvu");
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(e.message(), CallUploader::resumeLaterMessage);
    }
    // The pass is still asleep in the transport; cancelling and running the loop lets it unwind
    // before the test's objects go.
    uploader->cancel();
    loop.runUntilIdle();
}

TEST_F(CallUploaderTest, CancelStopsEverything) {
    writeLog(log(0, 3));
    auto uploader = make();
    uploader->cancel();
    uploader->enqueue();
    loop.runUntilIdle();
    const auto [failure, took] = finish(*uploader);
    EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
    EXPECT_EQ(took, std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(endpoint.sent.empty());

    // A cancel during a pass cancels the request in flight; no further batch goes.
    endpoint.fault = [&](const Sent& s, std::size_t) -> std::optional<Endpoint::Fault> {
        // The uploader is captured by reference, so this cancels the one assigned below, not the
        // one already cancelled above.
        if (s.method == "POST")
            uploader->cancel();
        return std::nullopt;
    };
    // The delay makes each request suspend between being recorded and being answered, which gives
    // the cancel a place to take effect.
    endpoint.delay = 5ms;
    writeLog(log(0, 45));
    uploader = make();
    uploader->enqueue();
    loop.runUntilIdle();
    loop.advance(1s);
    // The cancel comes while batch 0 is being answered, after its delay, so its 20 lines are still
    // stored. Batch 20 is recorded as sent, but its delay is cut short before answer() can store
    // it.
    EXPECT_EQ(endpoint.firstSequences(), (std::vector<std::string>{"state", "0", "20"}));
    EXPECT_EQ(endpoint.stored.size(), 20u); // the cancelled batch never arrived
}

TEST_F(CallUploaderTest, LinkedLogFailsEveryPass) {
    TemporaryFolder elsewhere;
    // The link's target is a well-formed log, so it is the link and not the content that makes the
    // pass fail.
    Files::writeAtomically(elsewhere.path() / "log", log(0, 3));
    ASSERT_EQ(::symlink((elsewhere.path() / "log").c_str(),
                        (folder.path() / "call-events.jsonl").c_str()),
              0);
    auto uploader = make();
    const auto [failure, took] = finish(*uploader);
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), CallEventStore::fileReadInvalidFileName);
    }
    // The service may be asked for its state, but no line read through the link may be sent.
    for (const auto& s : endpoint.sent)
        EXPECT_EQ(s.method, "GET");
}

} // namespace
} // namespace korvu::call
