/*
 * Checks LocalAPI at two levels, first against an in-process FakeApiTransport that replays a
 * chosen status and body, then over real HTTP sessions against a loopback FakeService. Coroutines
 * run on the fixture's ManualLoop, which also stands in as the main executor, so a 401
 * announcement happens only while that loop is pumped. The loopback service, the cookie store and
 * the API origin are shared by the whole process. The service therefore has to exist before the
 * origin is first read, and a test undoes what it changes in the cookie store or the fault hook.
 */
#include "core/NotificationCenter.h"
#include "core/async/Async.h"
#include "core/http/HttpError.h"
#include "service/FakeApiTransport.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using http::Bytes;

// Copies by iterator range, so a NUL byte inside the text survives instead of ending it.
Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The loopback service every test of this program talks to. The API origin is resolved once
// per process, so it points there (written with blanks and a trailing slash, which resolving
// drops) before any test reads it.
FakeService& service() {
    // Initialised on first use and never deleted, so the service outlives the tests and any
    // session still connected to it when the process ends.
    static FakeService* fake = [] {
        auto* f = new FakeService();
        ::setenv("KorvuAPIURL", ("  " + f->origin() + "/ ").c_str(), 1);
        // The last argument 1 replaces a value already in the environment, so a developer's own
        // setting cannot send the tests elsewhere.
        return f;
    }();
    return *fake;
}

// Takes its arguments by value so that the coroutine frame owns them while the call is suspended.
// The session pointer inside the options is still only borrowed.
Task<Bytes> callWith(std::string path, std::string method, LocalAPI::CallOptions options) {
    Bytes body = co_await LocalAPI::call(std::move(path), std::move(method), std::move(options));
    co_return body;
}

class LocalAPITest : public ::testing::Test {
protected:
    // The loop is declared before the main-executor scope that refers to it, so destruction in
    // reverse order ends the scope first.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    FakeApiTransport transport;

    // The first statement creates the service and sets the environment variable, and only then
    // does the second read the origin. Swapping them could fix the origin to another address for
    // the whole process. Clearing the requests keeps one test's traffic out of the next test's
    // counts.
    void SetUp() override {
        service().clearRequests();
        ASSERT_EQ(Origins::api().text, service().origin());
    }

    // Spawns the task on the loop and pumps it on the test's thread until the task is done or 10 s
    // pass. A time-out is recorded as a non-fatal failure, because a function that returns a value
    // cannot use the ASSERT macros.
    template <typename T> TaskHandle<T> run(Task<T> task) {
        TaskHandle<T> handle = spawn(loop, std::move(task));
        EXPECT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 10s));
        return handle;
    }

    // One in-process call answered with that status and body; the error it threw, if any.
    std::exception_ptr callAnswered(int status, const std::string& body, Bytes* result = nullptr) {
        // One transport serves a whole table of cases, so it is reset before the answer for this
        // call is queued.
        transport.reset();
        transport.answer(status, body);
        LocalAPI::CallOptions options;
        options.session = &transport;
        auto handle = run(callWith("/settings", "GET", options));
        try {
            // result() rethrows what the task threw, so the copy into *result happens only on
            // success, and a null return means that the call succeeded.
            Bytes b = handle.result();
            if (result)
                *result = b;
            return nullptr;
        } catch (...) {
            // Holds the exception with its concrete type, so a test can rethrow it and tell a
            // HandoverError from a refusal.
            return std::current_exception();
        }
    }
};

// Walks through replies that must end as plain refusals. A hand-over needs the matching pair of
// status and code: "session_rotate" counts with 409, so the 503 row carrying that code stays an
// ordinary refusal.
TEST_F(LocalAPITest, RepliesOutside2xxBecomeRefusalsOrHandOvers) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> message; // none: success or hand-over
        std::optional<std::string> code;
    };
    // A code counts only when the body is a JSON object with a string under "code". An empty body,
    // the number 5, an array, another key and text that is not JSON all read as "no code". The 302
    // and 0 rows show that anything outside 200 to 299 is refused, not just 4xx and 5xx.
    const std::vector<Case> cases = {
        {500, R"({"code":"internal_error"})",
         "Korvu API request failed (internal_error, HTTP 500).", "internal_error"},
        {500, "", "Korvu API request failed (no code, HTTP 500).", std::nullopt},
        {500, R"({"code":5})", "Korvu API request failed (no code, HTTP 500).", std::nullopt},
        {404, R"(["code"])", "Korvu API request failed (no code, HTTP 404).", std::nullopt},
        {400, R"({"message":"x"})", "Korvu API request failed (no code, HTTP 400).", std::nullopt},
        {409, "not json", "Korvu API request failed (no code, HTTP 409).", std::nullopt},
        {503, R"({"code":"session_rotate"})",
         "Korvu API request failed (session_rotate, HTTP 503).", "session_rotate"},
        {302, "", "Korvu API request failed (no code, HTTP 302).", std::nullopt},
        {0, "", "Korvu API request failed (no code, HTTP 0).", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::exception_ptr thrown = callAnswered(c.status, c.body);
        try {
            if (thrown)
                std::rethrow_exception(thrown);
            ADD_FAILURE() << c.status << " succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), "Korvu") << c.status;
            EXPECT_EQ(e.code(), c.status);
            // Every row here sets a message, which is what makes the dereference valid. A row
            // without one would need its own branch.
            EXPECT_EQ(e.message(), *c.message);
            // A fatal check, since the next line dereferences the pointer.
            ASSERT_NE(e.intInfo("KorvuAPIStatus"), nullptr);
            EXPECT_EQ(*e.intInfo("KorvuAPIStatus"), c.status);
            // A null pointer means the error has no such key. It is mapped to nullopt so that it
            // compares with the row's optional code.
            const std::string* code = e.stringInfo("KorvuAPICode");
            EXPECT_EQ(code ? std::optional<std::string>(*code) : std::nullopt, c.code) << c.body;
            EXPECT_EQ(LocalAPI::code(e), c.code);
            EXPECT_EQ(LocalAPI::refusal(thrown), (LocalAPI::Refusal{c.status, c.code}));
        }
    }
}

// A 2xx body is passed on without being interpreted: the 200 row returns its text although it
// looks like an error with a code. 299 is the upper edge of the range, and its two control bytes
// show that the body need not be text.
TEST_F(LocalAPITest, SuccessGivesTheBodyUnreadAndHandOversTheirError) {
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {200, R"({"code":"internal_error"})"}, {204, ""}, {299, "\x01\x02"}}) {
        Bytes result;
        EXPECT_EQ(callAnswered(status, body, &result), nullptr) << status;
        EXPECT_EQ(text(result), body);
    }
    // The reply gives nextSequence but no retryAfterMs, so the rotation carries 12 from the body
    // and 500 as the default delay.
    const auto rotate = callAnswered(409, R"({"code":"session_rotate","nextSequence":12})");
    try {
        std::rethrow_exception(rotate);
    } catch (const HandoverError& e) {
        ASSERT_TRUE(e.isSessionRotate());
        EXPECT_EQ(e.rotation()->nextSequence, 12);
        EXPECT_EQ(e.rotation()->retryAfterMs, 500);
    }
    const auto drain = callAnswered(503, R"({"code":"instance_draining"})");
    EXPECT_THROW(std::rethrow_exception(drain), HandoverError);
    // A hand-over is not a refusal, so both readers give none even though the reply had a status
    // and a code.
    EXPECT_EQ(LocalAPI::refusal(drain), std::nullopt);
    EXPECT_EQ(LocalAPI::code(drain), std::nullopt);
}

// Needs no fixture, because the readers only inspect an exception and involve neither loop nor
// transport.
TEST(LocalAPIReaders, OnlyRefusalErrorsCarryAStatusAndCode) {
    // The generic parameter keeps the static type of its argument, so the pointer holds a
    // Cancelled, a HandoverError or even an int exactly as given.
    const auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<LocalAPI::Refusal> refusal;
    };
    // What makes an error a refusal is an integer under the status key. The domain "Korvu" with
    // only a code is not enough, and neither is the status as the string "500". A thrown int and a
    // null pointer give none instead of failing.
    const std::vector<Case> cases = {
        {"404 without code", ptr(LocalAPI::refusalError(404, {})), LocalAPI::Refusal{404, {}}},
        {"401 with code", ptr(LocalAPI::refusalError(401, bytes(R"({"code":"expired"})"))),
         LocalAPI::Refusal{401, "expired"}},
        {"time-out", ptr(http::makeError(http::ErrorCode::timedOut, "timed out")), std::nullopt},
        {"cancelled", ptr(Cancelled()), std::nullopt},
        {"hand-over", ptr(HandoverError::instanceDraining()), std::nullopt},
        {"other error with a code only", ptr(Error("Korvu", 1, "x", {{"KorvuAPICode", "c"}})),
         std::nullopt},
        {"status not an integer", ptr(Error("Korvu", 1, "x", {{"KorvuAPIStatus", "500"}})),
         std::nullopt},
        {"not an exception", ptr(42), std::nullopt},
        {"none", nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalAPI::refusal(c.error), c.refusal) << c.name;
    // code() is looser than refusal(): it finds "c" in an error without a status, for which
    // refusal() gives none in the table above. The value must still be a string, so the integer 3
    // below reads as no code.
    EXPECT_EQ(LocalAPI::code(ptr(Error("Korvu", 1, "x", {{"KorvuAPICode", "c"}}))), "c");
    EXPECT_EQ(LocalAPI::code(ptr(Error("Korvu", 1, "x", {{"KorvuAPICode", std::int64_t{3}}}))),
              std::nullopt);
}

// Compares the complete header list, so a header that is missing, added or moved fails the test.
// An option left unset must add no header.
TEST_F(LocalAPITest, HeadersFollowTheOptionsInTheirOrder) {
    using H = http::Headers;
    LocalAPI::CallOptions all;
    all.body = bytes("abc");
    all.sequence = 7;
    all.offset = 3200;
    all.levels = "0a0b";
    all.lagMs = -12;
    all.microphone = "48000;1;480";
    all.health = "v=1;kind=minute";
    all.audioLayout = audio::AudioLayout::tracks;
    all.timeout = 3s;
    all.replay = true;
    all.dictationId = "d-1";
    LocalAPI::CallOptions offsetOnly;
    // Zero is a real offset. The option's presence decides, not its value, so the request still
    // carries "X-Audio-Offset" "0" and the binary content type.
    offsetOnly.offset = 0;
    LocalAPI::CallOptions mixed;
    // A layout with a body but neither sequence nor offset keeps the JSON content type, so a body
    // alone does not make a request an audio upload.
    mixed.audioLayout = audio::AudioLayout::mixed;
    mixed.body = bytes("{}");
    struct Case {
        const char* name;
        LocalAPI::CallOptions options;
        H headers;
    };
    const H json = {{"X-Korvu-Client", "local"}, {"Content-Type", "application/json"}};
    const std::vector<Case> cases = {
        {"nothing", {}, json},
        {"offset alone",
         offsetOnly,
         {{"X-Korvu-Client", "local"},
          {"Content-Type", "application/octet-stream"},
          {"X-Audio-Offset", "0"}}},
        {"mixed layout",
         mixed,
         {{"X-Korvu-Client", "local"},
          {"Content-Type", "application/json"},
          {"X-Audio-Layout", "mixed"}}},
        {"everything",
         all,
         {{"X-Korvu-Client", "local"},
          {"Content-Type", "application/octet-stream"},
          {"X-Audio-Sequence", "7"},
          {"X-Audio-Offset", "3200"},
          {"X-Audio-Levels", "0a0b"},
          {"X-Audio-Lag-Ms", "-12"},
          {"X-Audio-Microphone", "48000;1;480"},
          {"X-Audio-Health", "v=1;kind=minute"},
          {"X-Audio-Layout", "tracks"},
          {"X-Korvu-Replay", "1"},
          {"X-Korvu-Dictation-Id", "d-1"}}},
    };
    for (const auto& c : cases) {
        const http::Request r = LocalAPI::request("/meetings/x/audio", "POST", c.options);
        EXPECT_EQ(r.headers, c.headers) << c.name;
        EXPECT_EQ(r.url, service().origin() + "/meetings/x/audio");
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.timeout, c.options.timeout) << c.name;
        EXPECT_EQ(r.body, c.options.body.value_or(Bytes{})) << c.name;
    }
    EXPECT_EQ(LocalAPI::request("/s", "GET", {}).timeout, 15000ms);
}

// Three bad header values, each tried in two different options, and five bad paths make eleven
// cases. All must fail with the same invalidRequest error.
TEST_F(LocalAPITest, LineBreaksInHeaderValuesAndUnusablePathsAreRefusedBeforeSending) {
    std::vector<std::pair<std::string, LocalAPI::CallOptions>> cases;
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nSet-Cookie: x=1", "a\nb", std::string("a\0b", 3)}) {
        // The explicit length 3 in the last bad value is needed: built from the literal alone, the
        // string would stop at the NUL and hold just "a", which is a valid value.
        LocalAPI::CallOptions health;
        health.health = bad;
        cases.push_back({"/settings", health});
        LocalAPI::CallOptions dictation;
        dictation.dictationId = bad;
        cases.push_back({"/settings", dictation});
    }
    for (const std::string path : {"settings", "", "/a b", "/a\r\nX: y", "/a\tb"})
        cases.push_back({path, {}});
    for (auto& [path, options] : cases) {
        transport.reset();
        options.session = &transport;
        auto handle = run(callWith(path, "POST", options));
        try {
            handle.result();
            ADD_FAILURE() << "sent " << path;
        } catch (const Error& e) {
            EXPECT_TRUE(http::isError(e, http::ErrorCode::invalidRequest)) << e.what();
        }
        // No answer is queued and nothing was sent, which shows that the check runs before the
        // transport is reached.
        EXPECT_EQ(transport.sentCount(), 0u);
    }
}

// Counts the announcements. The counter is declared before the token, so it exists before the
// observer that increments it is registered. It is atomic because a task on another thread reads
// it while the observer runs on the main loop. The observer captures this, so a probe must stay
// where it was created.
struct RejectionProbe {
    std::atomic<int> seen{0};
    NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        std::string(LocalAPI::sessionRejectedNotification), [this](const Notification& n) {
            EXPECT_FALSE(n.payload.has_value());
            ++seen;
        });
};

// seenWhenFailing starts at -1 so that "no error was caught" differs from 0, which would mean that
// the error arrived before the announcement.
struct Observed {
    int seenWhenFailing = -1;
    bool onOwnExecutor = false;
    std::optional<LocalAPI::Refusal> refusal;
};

Task<Observed> failWith401(LocalAPI::CallOptions options, RejectionProbe* probe) {
    Observed observed;
    try {
        Bytes b = co_await LocalAPI::call("/settings", "GET", options);
        (void)b;
    } catch (const Error& e) {
        // Read inside the handler, at the moment the caller sees the error, because a later read
        // could not show which of the two came first.
        observed.seenWhenFailing = probe->seen.load();
        observed.refusal = LocalAPI::refusal(e);
    }
    // Placed after the try block because C++ does not allow co_await inside a handler. It asks
    // whether the task is back on its own executor's thread after the detour to the main executor.
    Executor& here = co_await currentExecutor();
    observed.onOwnExecutor = here.runsInCurrentThread();
    co_return observed;
}

TEST_F(LocalAPITest, A401IsAnnouncedOnceOnTheMainExecutorBeforeTheCallerSeesTheError) {
    RejectionProbe probe;
    transport.answer(401, R"({"code":"session_expired"})");
    LocalAPI::CallOptions options;
    options.session = &transport;
    auto onMain = run(failWith401(options, &probe));
    // Exactly 1 proves both that the observer had already run and that it had run once.
    EXPECT_EQ(onMain.result().seenWhenFailing, 1);
    EXPECT_EQ(onMain.result().refusal, (LocalAPI::Refusal{401, "session_expired"}));

    // From a task on another thread: the announcement still happens on the main executor (this
    // loop, pumped here) and the task comes back to its own thread before it sees the error.
    SerialQueue queue("test.local-api");
    transport.answer(401, "");
    // run() would spawn on the main loop, so this task is spawned on the queue directly and the
    // loop is pumped by hand below.
    auto handle = spawn(queue, failWith401(options, &probe));
    // runUntil wakes only for work posted to the loop; the task's end on the queue is not.
    for (int i = 0; i < 10000 && !handle.isDone(); ++i) {
        // Runs the announcement that the queue's task posts to the main executor. Without this
        // pumping the task would wait for it and never finish. The loop gives up after 10000
        // rounds of at least 1 ms.
        loop.runUntilIdle();
        std::this_thread::sleep_for(1ms);
    }
    // Fatal, since the lines below read the result of a task that has to be finished.
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().seenWhenFailing, 2);
    EXPECT_TRUE(handle.result().onOwnExecutor);
    EXPECT_EQ(handle.result().refusal, (LocalAPI::Refusal{401, std::nullopt}));
    // Pumps once more so that a second, late announcement would still be counted. The total stays
    // 2, one for each 401.
    loop.runUntilIdle();
    EXPECT_EQ(probe.seen.load(), 2);
}

// On the wire, through the shared and the audio session and the loopback service.

TEST_F(LocalAPITest, WireRequestsCarryEveryHeaderTheBodyAndTheSessionCookie) {
    const std::string origin = service().origin();
    // The cookie is tied to the loopback host, so the sessions send it along with requests to the
    // fake service.
    http::Cookie cookie{"korvu_session", "s3cret", "127.0.0.1"};
    ASSERT_TRUE(LocalAPI::cookies()->store(cookie));
    service().route("GET", "/settings", FakeService::Reply::json(200, R"({"language":"en"})"));
    service().route("POST", "/dictations/{id}/audio", FakeService::Reply{204, {}, ""});

    auto get = run(callWith("/settings", "GET", {}));
    EXPECT_EQ(text(get.result()), R"({"language":"en"})");

    LocalAPI::CallOptions all;
    // The length 5 is given because the first byte is NUL. The body thus also checks that binary
    // data crosses the wire uncut.
    all.body = bytes(std::string("\x00\x01pcm", 5));
    all.sequence = 7;
    all.offset = 3200;
    all.levels = "0a0b";
    all.lagMs = 40;
    all.microphone = "48000;1;480";
    all.health = "v=1;kind=route;input=Mic";
    all.audioLayout = audio::AudioLayout::tracks;
    all.timeout = 3s;
    all.replay = true;
    all.dictationId = "d-1";
    all.session = &LocalAPI::audioSession();
    auto post = run(callWith("/dictations/d-1/audio", "POST", all));
    EXPECT_TRUE(post.result().empty());

    // The GET had finished before the POST was started, so the recorded order is fixed and the two
    // can be told apart by index.
    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 2u);
    const FakeService::Request& g = requests[0];
    EXPECT_EQ(g.method, "GET");
    EXPECT_EQ(g.path, "/settings");
    EXPECT_EQ(g.header("X-Korvu-Client"), "local");
    EXPECT_EQ(g.header("Content-Type"), "application/json");
    EXPECT_EQ(g.header("Cookie"), "korvu_session=s3cret");
    EXPECT_EQ(g.body, "");
    EXPECT_EQ(g.header("X-Audio-Sequence"), std::nullopt);

    const FakeService::Request& p = requests[1];
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.path, "/dictations/d-1/audio");
    EXPECT_EQ(p.body, std::string("\x00\x01pcm", 5));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Korvu-Client", "local"},
        {"Content-Type", "application/octet-stream"},
        {"X-Audio-Sequence", "7"},
        {"X-Audio-Offset", "3200"},
        {"X-Audio-Levels", "0a0b"},
        {"X-Audio-Lag-Ms", "40"},
        {"X-Audio-Microphone", "48000;1;480"},
        {"X-Audio-Health", "v=1;kind=route;input=Mic"},
        {"X-Audio-Layout", "tracks"},
        {"X-Korvu-Replay", "1"},
        {"X-Korvu-Dictation-Id", "d-1"},
        {"Cookie", "korvu_session=s3cret"}, // the audio session shares the jar
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(p.header(name), value) << name;
    // The cookie store belongs to the whole process, so a cookie left here would travel with the
    // requests of later tests.
    LocalAPI::cookies()->remove(cookie);
}

TEST_F(LocalAPITest, WireRepliesFollowTheReplyRules) {
    RejectionProbe probe;
    service().route("GET", "/r/401", FakeService::Reply::json(401, R"({"code":"signed_out"})"));
    service().route("GET", "/r/409",
                    FakeService::Reply::json(409, R"({"code":"session_rotate",)"
                                                  R"("retryAfterMs":250})"));
    service().route("GET", "/r/503",
                    FakeService::Reply::json(503, R"({"code":"instance_draining"})"));
    service().route("GET", "/r/500", FakeService::Reply::json(500, R"({"code":"boom"})"));
    service().route("GET", "/r/204", FakeService::Reply{204, {}, ""});

    auto h401 = run(callWith("/r/401", "GET", {}));
    try {
        h401.result();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(LocalAPI::refusal(e), (LocalAPI::Refusal{401, "signed_out"}));
    }
    EXPECT_EQ(probe.seen.load(), 1);

    auto h409 = run(callWith("/r/409", "GET", {}));
    try {
        h409.result();
        ADD_FAILURE();
    } catch (const HandoverError& e) {
        // The reply's 250 ms read as 0.25 because retryAfter() counts in seconds.
        EXPECT_DOUBLE_EQ(e.retryAfter().count(), 0.25);
    }
    auto h503 = run(callWith("/r/503", "GET", {}));
    try {
        h503.result();
        ADD_FAILURE();
    } catch (const HandoverError& e) {
        EXPECT_TRUE(e.isInstanceDraining());
    }
    auto h500 = run(callWith("/r/500", "GET", {}));
    try {
        h500.result();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(LocalAPI::code(e), "boom");
    }
    auto h204 = run(callWith("/r/204", "GET", {}));
    EXPECT_TRUE(h204.result().empty());
    // Runs anything still posted to the loop before the final count. It stays at 1: of the five
    // replies only the 401 is announced.
    loop.runUntilIdle();
    EXPECT_EQ(probe.seen.load(), 1);
}

TEST_F(LocalAPITest, WireTransportFailuresPassUnchanged) {
    // The hook sees each request and drops only "/drop". For other paths it returns the fault as
    // constructed.
    service().setFaults([](const FakeService::Request& r) {
        FakeService::Fault fault;
        if (r.path == "/drop")
            fault.kind = FakeService::Fault::Kind::dropBeforeStore;
        return fault;
    });
    auto handle = run(callWith("/drop", "POST", {}));
    // Cleared before the checks, because the service is shared and result() is about to throw.
    service().setFaults({});
    try {
        handle.result();
        ADD_FAILURE();
    } catch (const Error& e) {
        // The domain tells the two kinds of failure apart: "HTTP" comes from the transport,
        // "Korvu" from a reply that refused the request.
        EXPECT_EQ(e.domain(), "HTTP") << e.what();
        EXPECT_EQ(LocalAPI::refusal(e), std::nullopt);
    }
}

} // namespace
} // namespace korvu::service
