/*
 * Runs HttpClient against real loopback servers and compares what the client reports with what
 * arrived on the wire. TestServer records a request before answering it, so a test can wait until
 * a request is in flight and then cancel it or shut the client down. fetch() turns the
 * asynchronous start() into a blocking call and response() unwraps the result. A second server,
 * written on raw sockets, drops reused connections to show when a request is sent again.
 * Completions run on other threads than the test, so results cross over through promises, atomics
 * or a mutex.
 */
#include "core/Logger.h"
#include "core/http/HttpClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvu::http {
namespace {

using namespace std::chrono_literals;

// One request as the server received it, copied out of httplib's objects so that tests can read it
// after the handler has returned. httplib's header map ignores case in names and keeps repeated
// fields.
struct Seen {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
};

// A loopback server that records what reaches it.
class TestServer {
public:
    // Returns only once the server accepts connections. The port is bound before the thread
    // starts, so port_ is final by the time url() can be called.
    TestServer() {
        // An httplib worker stays with its connection while that is kept alive, so handlers asleep
        // in "/hang" and idle connections each hold one. Thirty-two leave room for the requests
        // that run beside them. The server owns the returned pool.
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // httplib closes a connection after this many requests; the high limit keeps that from
        // disturbing tests that depend on reuse.
        server_.set_keep_alive_max_count(100000);
        server_.set_tcp_nodelay(true);
        // Every method through one handler; the body has been read by then.
        const auto any = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers the recording only. handle() may sleep for seconds and takes
                // this same non-recursive mutex, so holding it across the call would deadlock.
                std::lock_guard lock(mutex_);
                seen_.push_back(Seen{req.method, req.path, req.headers, req.body});
            }
            handle(req, res);
        };
        // httplib sends HEAD requests to the GET handlers as well, so HEAD is recorded and
        // answered through this line.
        server_.Get(".*", any);
        server_.Post(".*", any);
        server_.Patch(".*", any);
        server_.Delete(".*", any);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing before the listen loop runs; the destructor would then hang.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // The order matters: the flag is set, sleeping handlers are woken, the server is stopped, and
    // then the thread is joined. The listen loop waits for its workers before it returns, so a
    // "/hang" handler left asleep would hold up the join for as much as 30 seconds.
    ~TestServer() {
        {
            // Setting the flag under the lock closes the gap between a handler's check of
            // stopping_ and its wait; otherwise the notification could fall into that gap and be
            // lost.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeUp_.notify_all();
        server_.stop();
        thread_.join();
    }

    // The host can be replaced so that the same server is reached under another name, which is
    // what the cookie test needs to look like a second host.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    // Hands out a copy made under the lock, since workers may append while the caller is still
    // looking at the result.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Looks at the latest recorded request only, so the request of interest must be the last one
    // to have arrived. An empty optional means that the header was absent or that nothing has
    // arrived; a header with an empty value gives an empty string.
    std::optional<std::string> lastHeader(const std::string& name) const {
        std::lock_guard lock(mutex_);
        if (seen_.empty() || seen_.back().headers.count(name) == 0) {
            return std::nullopt;
        }
        return seen_.back().headers.find(name)->second;
    }
    std::size_t headerCount(std::size_t index, const std::string& name) const {
        std::lock_guard lock(mutex_);
        return seen_.at(index).headers.count(name);
    }

private:
    // Waits for the given time or until the destructor sets stopping_, whichever comes first, and
    // returns at once if it is already set. The wait releases the mutex, so other requests are
    // still recorded meanwhile.
    void sleepUnlessStopped(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        wakeUp_.wait_for(lock, d, [this] { return stopping_; });
    }

    // Picks the behaviour by path alone. An unknown path gets 404, which is enough for tests that
    // only look at what was sent, such as the one for "/settings/x".
    void handle(const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/echo") {
            res.status = req.method == "POST" ? 201 : 200;
            res.set_header("X-Reply", "one");
            // The same field name in another spelling: a client that ignores case must report both
            // values under one name, in this order.
            res.set_header("x-reply", "two");
            res.set_header("X-Method", req.method);
            res.set_content(req.body, "application/octet-stream");
        } else if (req.path == "/slow") {
            // Two seconds lie well beyond the 300 ms time-out of the test that asks for this path,
            // and beyond its upper bound of 1500 ms, so waiting for the reply would fail that
            // test.
            sleepUnlessStopped(2000ms);
            res.set_content("late", "text/plain");
        } else if (req.path == "/hang") {
            sleepUnlessStopped(30000ms);
        } else if (req.path == "/redirect") {
            res.status = 302;
            // The target exists and would be recorded, so a client that followed the redirect
            // would leave an extra entry in seen_.
            res.set_header("Location", url("/echo"));
        } else if (req.path == "/login") {
            // Two cookies with different paths: the first applies to the whole host, the second
            // only below "/settings".
            res.set_header("Set-Cookie", "session=s3cr3t; Path=/; HttpOnly");
            res.set_header("Set-Cookie", "theme=dark; Path=/settings");
            res.status = 204;
        } else if (req.path.starts_with("/sized/")) {
            // That many bytes, with a Content-Length.
            res.set_content(std::string(std::stoul(req.path.substr(7)), 'x'),
                            "application/octet-stream");
        } else if (req.path.starts_with("/stream/")) {
            // That many bytes without a Content-Length ("endless": until the client stops).
            const std::string count = req.path.substr(8);
            // "endless" becomes the largest size_t, which the offset does not reach in practice;
            // such a stream ends when the client closes the connection or the server stops.
            const std::size_t total =
                count == "endless" ? std::numeric_limits<std::size_t>::max() : std::stoul(count);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, total](std::size_t offset, httplib::DataSink& sink) {
                    {
                        std::lock_guard lock(mutex_);
                        if (stopping_)
                            return false;
                    }
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    // The last piece is cut to what is left: 65537 bytes go out as four pieces of
                    // 16384 and one of a single byte.
                    const std::string chunk(std::min<std::size_t>(16384, total - offset), 'y');
                    return sink.write(chunk.data(), chunk.size());
                });
        } else if (req.path == "/empty") {
            res.status = 204;
        } else {
            res.status = 404;
        }
    }

    httplib::Server server_;
    // Written once in the constructor, before the server thread exists, and only read afterwards,
    // so url() takes no lock.
    int port_ = 0;
    std::thread thread_;
    // Guards stopping_ and seen_. It is mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool stopping_ = false;
    std::vector<Seen> seen_;
};

// Blocks until the completion has delivered its result. It must not be called from a completion:
// that would block the network thread which has to deliver the result.
Outcome fetch(HttpClient& client, Request request) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    // The returned handle is dropped at once; dropping it does not cancel the request.
    client.start(std::move(request), [&](Outcome o) { promise.set_value(std::move(o)); });
    return future.get();
}

// Takes the length from the view, so a std::string with NUL bytes inside is converted whole,
// whereas a plain literal ends at its first NUL.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Returns a reference into the outcome, which must therefore live as long as the result is used.
// For a transport error it records a test failure and returns a default Response, so the calling
// test goes on to its other checks instead of ending in an exception from std::get.
const Response& response(const Outcome& o) {
    if (const auto* e = std::get_if<Error>(&o)) {
        ADD_FAILURE() << "transport error " << e->description();
        static const Response none;
        return none;
    }
    return std::get<Response>(o);
}

// Each test gets its own server, jar and client, so records and cookies start out empty. Members
// are destroyed in reverse order: the client goes first, cancelling what runs and joining its
// thread while the server is still up.
class HttpClientTest : public ::testing::Test {
protected:
    TestServer server;
    std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
    HttpClient client{jar};
};

TEST_F(HttpClientTest, PostSendsMethodHeadersInOrderAndBodyAndReadsTheReply) {
    // The explicit length of 6 is needed because the string would otherwise end at the NUL after
    // "a". NUL, CR and LF in the body show that it is sent by length and not treated as text.
    std::string binary("a\0b\r\nc", 6);
    Request request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.headers = {{"X-Korvu-Client", "local"},
                       {"Content-Type", "application/octet-stream"},
                       {"X-Audio-Sequence", "7"}};
    request.body = bytes(binary);
    const auto outcome = fetch(client, request);
    const auto& r = response(outcome);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, bytes(binary));
    EXPECT_EQ(r.header("x-method"), "POST");
    EXPECT_EQ(r.header("X-REPLY"), "one");
    EXPECT_EQ(r.headerValues("X-Reply"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.header("X-Absent"), std::nullopt);

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, binary);
    EXPECT_EQ(server.lastHeader("X-Korvu-Client"), "local");
    EXPECT_EQ(server.lastHeader("Content-Type"), "application/octet-stream");
    EXPECT_EQ(server.lastHeader("X-Audio-Sequence"), "7");
    // libcurl can add "Expect: 100-continue" to a request with a body on its own; none may show up
    // here.
    EXPECT_EQ(server.lastHeader("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, MethodsWithoutBodies) {
    struct Case {
        std::string method;
        std::optional<std::string> contentLength;
    };
    // POST and PATCH without a body must still announce a length of zero, while GET and DELETE
    // must send no Content-Length at all. An empty optional stands for the absent header.
    for (const auto& c : std::vector<Case>{
             {"GET", std::nullopt}, {"DELETE", std::nullopt}, {"POST", "0"}, {"PATCH", "0"}}) {
        Request request;
        request.method = c.method;
        request.url = server.url("/echo");
        request.headers = {{"Content-Type", "application/json"}};
        const auto outcome = fetch(client, request);
        EXPECT_EQ(response(outcome).header("X-Method"), c.method);
        EXPECT_EQ(server.seen().back().method, c.method);
        EXPECT_EQ(server.lastHeader("Content-Length"), c.contentLength) << c.method;
        EXPECT_EQ(server.lastHeader("Content-Type"), "application/json") << c.method;
    }
    // No form type slips in when the caller names none.
    Request request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.body = bytes("x");
    fetch(client, request);
    // libcurl's own default for a POST is application/x-www-form-urlencoded, so the header is
    // missing only if the client suppresses it.
    EXPECT_EQ(server.lastHeader("Content-Type"), std::nullopt);
}

TEST_F(HttpClientTest, LargeBodyRoundTrip) {
    // Three MiB are far more than one socket read or write takes, so both directions have to
    // continue across many partial transfers.
    Bytes body(3 * 1024 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The cast keeps the value modulo 256: index 0 gives 7, index 9 gives 286 - 256 = 30. As
        // 31 is odd, any 256 neighbouring bytes all differ, so a piece that slipped by a few bytes
        // is noticed.
        body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    Request request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.body = body;
    const auto outcome = fetch(client, request);
    EXPECT_EQ(response(outcome).body, body);
}

TEST_F(HttpClientTest, TotalTimeOutEndsTheRequestOnTime) {
    Request request;
    request.url = server.url("/slow");
    request.timeout = 300ms;
    const auto begun = std::chrono::steady_clock::now();
    const auto outcome = fetch(client, request);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_TRUE(isError(std::get<Error>(outcome), ErrorCode::timedOut))
        << std::get<Error>(outcome).description();
    // The lower bound shows that the request did not end early, with 10 ms to spare for timer
    // rounding. The upper bound lies below the server's 2 seconds, so the time-out and not the
    // reply ended it.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
}

TEST_F(HttpClientTest, CancelInFlightCompletesOnceWithCancelled) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    std::atomic<int> calls{0};
    Request request;
    request.url = server.url("/hang");
    auto handle = client.start(request, [&](Outcome o) {
        // A second set_value() would throw on the network thread. Counting the calls instead lets
        // the check at the end report a repeated completion.
        if (calls++ == 0) {
            promise.set_value(std::move(o));
        }
    });
    // Waits until the request has reached the server, so that the cancellation meets a running
    // exchange and not one still waiting to be sent.
    while (server.seen().empty()) {
        std::this_thread::sleep_for(5ms);
    }
    const auto begun = std::chrono::steady_clock::now();
    // Cancels from a thread that did not start the request, through a copy of the handle that
    // refers to the same transfer. After join() the call to cancel() has returned.
    std::thread([handle] { handle.cancel(); }).join();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    // The server would stay silent for 30 seconds, so ending within one second shows that the
    // cancellation itself woke the network thread.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    const auto outcome = future.get();
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_TRUE(isError(std::get<Error>(outcome), ErrorCode::cancelled));
    handle.cancel();
    // Gives a wrongly repeated completion time to arrive before the calls are counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpClientTest, CancelAfterTheEndChangesNothing) {
    Request request;
    request.url = server.url("/empty");
    std::promise<Outcome> promise;
    auto handle = client.start(request, [&](Outcome o) { promise.set_value(std::move(o)); });
    const auto outcome = promise.get_future().get();
    // The promise is set inside the completion, so that completion may still be running here or
    // may have returned; cancel() must do nothing in either case.
    handle.cancel();
    EXPECT_EQ(response(outcome).status, 204);
    EXPECT_TRUE(response(outcome).body.empty());
}

TEST(HttpClientShutdown, DestroyingTheClientCancelsWhatRuns) {
    TestServer server;
    std::atomic<int> cancelled{0};
    {
        HttpClient client;
        for (int i = 0; i < 3; ++i) {
            Request request;
            request.url = server.url("/hang");
            client.start(request, [&](Outcome o) {
                if (auto* e = std::get_if<Error>(&o); e && isError(*e, ErrorCode::cancelled)) {
                    ++cancelled;
                }
            });
        }
        // All three can be in flight together because the client allows six connections per host.
        // Waiting for them makes this a test of running requests rather than queued ones.
        while (server.seen().size() < 3) {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Needs no waiting: the destructor returns only after the cancelled completions have run.
    EXPECT_EQ(cancelled.load(), 3);
}

// The application's end: every live client ends what runs and joins its thread, and a request
// started afterwards still ends in one completion, as cancelled, not inside start().
TEST(HttpClientShutdown, ShutdownAllEndsEveryClientAndLaterRequestsAreCancelled) {
    TestServer server;
    std::atomic<int> cancelled{0};
    // Serves two clients, each with its own network thread, so the counter has to be atomic.
    const auto count = [&](Outcome o) {
        if (auto* e = std::get_if<Error>(&o); e && isError(*e, ErrorCode::cancelled))
            ++cancelled;
    };
    // Both objects stay alive after shutdownAll(), and their destructors then meet clients that
    // are already shut down.
    HttpClient first, second;
    Request request;
    request.url = server.url("/hang");
    first.start(request, count);
    second.start(request, count);
    while (server.seen().size() < 2)
        std::this_thread::sleep_for(5ms);
    HttpClient::shutdownAll();
    EXPECT_EQ(cancelled.load(), 2); // both completions ran before it returned
    // The completion runs on another thread, maybe before start() has returned here: its
    // thread, not the timing, shows it did not run inside start().
    const auto caller = std::this_thread::get_id();
    std::promise<std::pair<std::thread::id, bool>> late;
    first.start(request, [&](Outcome o) {
        late.set_value({std::this_thread::get_id(),
                        std::holds_alternative<Error>(o) &&
                            isError(std::get<Error>(o), ErrorCode::cancelled)});
    });
    auto ended = late.get_future();
    // The bounded wait turns a completion that never comes into a failure instead of a test that
    // hangs.
    ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
    const auto [thread, wasCancelled] = ended.get();
    EXPECT_NE(thread, caller);
    EXPECT_TRUE(wasCancelled);
    EXPECT_EQ(server.seen().size(), 2u); // nothing more was sent
}

TEST(HttpClientShutdown, RequestsStartedByCancelledOnesAreCancelledToo) {
    TestServer server;
    std::atomic<int> cancelled{0};
    std::optional<HttpClient> client;
    Request request;
    request.url = server.url("/hang");
    // Each cancellation makes the caller retry, while the client is going away: the first
    // retry is started from the cancellation of a running request, the next one from the
    // cancellation of a request that never ran.
    std::function<void(Outcome)> retry = [&](Outcome o) {
        auto* e = std::get_if<Error>(&o);
        // Counts the cancellation first and then decides whether to retry. The running request
        // makes the count 1 and starts a retry, that retry's cancellation makes it 2 and starts
        // another, and the third makes it 3 and ends the chain.
        if (e && isError(*e, ErrorCode::cancelled) && ++cancelled < 3)
            client->start(request, retry);
    };
    client.emplace();
    client->start(request, retry);
    while (server.seen().empty()) {
        std::this_thread::sleep_for(5ms);
    }
    // Runs the client's destructor here, so that the whole chain of cancellations has to be over
    // before the next line reads the count.
    client.reset();
    EXPECT_EQ(cancelled.load(), 3);
}

// Finds a loopback port on which nobody listens. The zeroed address asks for port 0, so the kernel
// picks a free one; getsockname() reads it back, and closing the socket without ever listening
// leaves connections to it refused.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and must be converted before it is printed into a
    // URL.
    return ntohs(address.sin_port);
}

// Covers a connection that fails and requests the client must turn down before sending anything.
// The latter also end through their completion, so one loop over fetch() handles both kinds.
TEST_F(HttpClientTest, TransportFailuresAndRefusedRequests) {
    struct Case {
        const char* name;
        Request request;
        ErrorCode code;
    };
    Request refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    Request lineBreak;
    lineBreak.url = server.url("/echo");
    // Sent as it is, this value would end its own header line and add a second header,
    // "X-Injected: yes".
    lineBreak.headers = {{"X-Audio-Health", "v=1\r\nX-Injected: yes"}};
    Request lineFeed = lineBreak;
    // A valid header stands before the bad one, so a check that stopped at the first header would
    // miss it. The bare LF shows that refusing only the pair CR LF is not enough.
    lineFeed.headers = {{"X-Ok", "fine"}, {"X-Bad", "a\nb"}};
    Request badName = lineBreak;
    // A header name is a single token and may not contain a space.
    badName.headers = {{"X Bad", "v"}};
    Request badMethod;
    badMethod.url = server.url("/echo");
    // With a space in the method the request line would read "GET /x /echo HTTP/1.1", which shifts
    // the target.
    badMethod.method = "GET /x";
    Request otherScheme;
    otherScheme.url = "ftp://127.0.0.1/";
    Request noTimeout;
    noTimeout.url = server.url("/echo");
    // libcurl reads a time-out of zero as no limit at all, so the client has to refuse it for
    // Request::timeout to stay a bound.
    noTimeout.timeout = 0ms;
    const std::vector<Case> cases = {
        {"refused", refused, ErrorCode::cannotConnect},
        {"CR LF in value", lineBreak, ErrorCode::invalidRequest},
        {"LF in value", lineFeed, ErrorCode::invalidRequest},
        {"bad name", badName, ErrorCode::invalidRequest},
        {"bad method", badMethod, ErrorCode::invalidRequest},
        {"other scheme", otherScheme, ErrorCode::invalidRequest},
        {"zero time-out", noTimeout, ErrorCode::invalidRequest},
    };
    for (const auto& c : cases) {
        const auto outcome = fetch(client, c.request);
        ASSERT_TRUE(std::holds_alternative<Error>(outcome)) << c.name;
        const auto& e = std::get<Error>(outcome);
        EXPECT_TRUE(isError(e, c.code)) << c.name << ": " << e.description();
        // The error text must not repeat the contents of the offending header.
        EXPECT_EQ(e.description().find("Injected"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(server.seen().empty()) << "a refused request reached the server";
}

// A reply beyond its request's cap fails that request alone, whether its size is announced or
// not; one of exactly the cap's size is taken whole.
TEST_F(HttpClientTest, AReplyBeyondItsCapFailsItsRequestOnly) {
    // 65536 bytes, so a reply of 65536 just fits and one of 65537 is a single byte too long.
    constexpr std::uint64_t cap = 64 * 1024;
    const struct {
        const char* path;
        bool tooLarge;
    } cases[] = {
        {"/sized/65537", true},    {"/sized/65536", false},  {"/stream/65537", true},
        {"/stream/endless", true}, {"/stream/65536", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Request big;
        big.url = server.url(c.path);
        big.maximumReplyBytes = cap;
        // Long enough that the endless stream must be ended by the cap; a time-out would give a
        // different error code.
        big.timeout = 10s;
        Request small;
        small.method = "POST";
        small.url = server.url("/echo");
        small.body = bytes("beside it");
        std::promise<Outcome> bigDone, smallDone;
        // Both requests are started before either is awaited, so the small one shares the client
        // with a transfer that may be broken off halfway.
        client.start(big, [&](Outcome o) { bigDone.set_value(std::move(o)); });
        client.start(small, [&](Outcome o) { smallDone.set_value(std::move(o)); });
        const Outcome outcome = bigDone.get_future().get();
        if (c.tooLarge) {
            ASSERT_TRUE(std::holds_alternative<Error>(outcome));
            EXPECT_TRUE(isError(std::get<Error>(outcome), ErrorCode::replyTooLarge))
                << std::get<Error>(outcome).description();
            // The message names the limit, not the size of the reply, which is unknown for a
            // streamed one.
            EXPECT_EQ(std::get<Error>(outcome).message(), "the reply is larger than 65536 bytes");
        } else {
            EXPECT_EQ(response(outcome).body.size(), cap);
        }
        EXPECT_EQ(response(smallDone.get_future().get()).body, bytes("beside it"));
    }
    Request zero;
    zero.url = server.url("/echo");
    // A cap of zero is refused as an invalid request; it neither means unlimited nor lets an empty
    // reply through.
    zero.maximumReplyBytes = 0;
    const auto refused = fetch(client, zero);
    ASSERT_TRUE(std::holds_alternative<Error>(refused));
    EXPECT_TRUE(isError(std::get<Error>(refused), ErrorCode::invalidRequest));
}

// Guards logged, so that lines written from another thread do not race with the test's reading and
// clearing.
std::mutex loggedMutex;
std::vector<std::string> logged;

// Keeps the lines of the "http" category and drops the rest, so that the steps can count them
// exactly. The message is only a view and is copied into a string of its own.
void collectHttpLines(LogLevel, const std::string&, const std::string& category,
                      std::string_view message) {
    if (category != "http")
        return;
    std::lock_guard lock(loggedMutex);
    logged.emplace_back(message);
}

// A failing request logs once while it keeps failing, and its next answer says once that it is
// answered again; answers of requests that never failed, before or meanwhile, log nothing.
TEST_F(HttpClientTest, AnAnswerAfterFailuresIsLoggedOnceAndOnlyForThatRequest) {
    const std::string failing = "/sized/70001"; // of this test alone: keys do not name the port
    const std::string where = "request GET 127.0.0.1" + failing;
    // The cap alone decides whether the failing path fails: its 70001 bytes fit the default but
    // not 1024. The order is the test: each step's expected line depends on whether the same
    // request failed just before, and the "/sized/5" step in between must neither log nor end the
    // failing state.
    const struct {
        std::string path;
        std::uint64_t cap;
        std::optional<std::string> line; // the beginning of the line it writes
    } steps[] = {
        {failing, defaultMaximumReplyBytes, std::nullopt},
        {failing, 1024, where + " failed: "},
        {failing, 1024, std::nullopt}, // folded
        {"/sized/5", defaultMaximumReplyBytes, std::nullopt},
        {failing, defaultMaximumReplyBytes, where + " is answered again"},
        {failing, defaultMaximumReplyBytes, std::nullopt},
        {failing, 1024, where + " failed: "},
        {failing, defaultMaximumReplyBytes, where + " is answered again"},
    };
    Logger::setTestSink(collectHttpLines);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path + " " + std::to_string(step.cap));
        {
            std::lock_guard lock(loggedMutex);
            // Emptied before each request, so whatever is found afterwards belongs to this step.
            logged.clear();
        }
        Request request;
        request.url = server.url(step.path);
        request.maximumReplyBytes = step.cap;
        (void)fetch(client, request);
        // Nothing waits between fetch() and this check, so the test relies on the line being
        // written before the completion delivers the outcome.
        std::lock_guard lock(loggedMutex);
        if (!step.line) {
            // GoogleTest evaluates the streamed part only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(logged.empty()) << logged.front();
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_TRUE(logged.front().starts_with(*step.line)) << logged.front();
        }
    }
    Logger::setTestSink(nullptr);
}

// The client keeps finished transfers' handles for the next requests: each request goes out as
// asked, with nothing of the one before (method, body, headers, reply cap, no-body of a HEAD).
TEST_F(HttpClientTest, EachRequestCarriesNothingOfTheOneBefore) {
    // One request and what must come back. When error is set, status and reply are not looked at.
    struct Step {
        std::string method;
        std::string path;
        Headers headers;
        std::string body;
        std::uint64_t cap = defaultMaximumReplyBytes;
        // What came back: a status and body, or the error.
        int status = 200;
        std::string reply;
        std::optional<ErrorCode> error{};
    };
    // Each step would go wrong if a setting of an earlier one stayed behind. The GET after HEAD
    // must receive a body, the reply of 3000 bytes must pass after a cap of 1024, and the requests
    // after the POST must carry neither its body nor "X-First".
    const std::vector<Step> steps = {
        {"POST",
         "/echo",
         {{"X-First", "1"}},
         "first body",
         defaultMaximumReplyBytes,
         201,
         "first body"},
        {"HEAD", "/sized/5", {}, "", defaultMaximumReplyBytes, 200, ""},
        {"GET", "/sized/5", {}, "", defaultMaximumReplyBytes, 200, "xxxxx"},
        {"GET", "/sized/70000", {}, "", 1024, 0, "", ErrorCode::replyTooLarge},
        {"GET", "/sized/3000", {}, "", defaultMaximumReplyBytes, 200, std::string(3000, 'x')},
        {"PATCH", "/echo", {}, "", defaultMaximumReplyBytes, 200, ""},
        {"GET", "/echo", {}, "", defaultMaximumReplyBytes, 200, ""},
    };
    // The second round sends the POST after a plain GET and runs the whole sequence on a client
    // that has already finished transfers of every kind in the list.
    for (std::size_t round = 0; round < 2; ++round) {
        for (const auto& step : steps) {
            SCOPED_TRACE(step.method + " " + step.path);
            Request request;
            request.method = step.method;
            request.url = server.url(step.path);
            request.headers = step.headers;
            request.body = bytes(step.body);
            request.maximumReplyBytes = step.cap;
            const Outcome outcome = fetch(client, request);
            if (step.error) {
                ASSERT_TRUE(std::holds_alternative<Error>(outcome));
                EXPECT_TRUE(isError(std::get<Error>(outcome), *step.error))
                    << std::get<Error>(outcome).description();
                continue;
            }
            const Response& r = response(outcome);
            EXPECT_EQ(r.status, step.status);
            EXPECT_EQ(r.body, bytes(step.reply));
            // Requests run one after the other here, so the last record is the one this step made.
            const Seen seen = server.seen().back();
            EXPECT_EQ(seen.method, step.method);
            EXPECT_EQ(seen.body, step.body);
            EXPECT_EQ(seen.headers.count("X-First"), step.headers.empty() ? 0u : 1u);
        }
    }
}

// The thread ids of this process's threads named `name`.
std::set<std::string> threadsNamed(const std::string& name) {
    std::set<std::string> found;
    // Linux lists each thread of the process as a directory named by its id, with the thread's
    // name in "comm". A thread that ends during the scan leaves the name empty and so does not
    // match.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(task.path() / "comm") >> comm;
        if (comm == name)
            found.insert(task.path().filename().string());
    }
    return found;
}

// Adds up the voluntary and the involuntary context switches, since the text searched for ends
// both line names: 12 and 3 give 15. A thread that sleeps without waking keeps its sum unchanged.
// If the file cannot be opened, the result is 0.
long long switchesOf(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    long long switches = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            switches += std::atoll(line.substr(line.find(':') + 1).c_str());
    return switches;
}

// With nothing running, or only a reply that is slow to come, the network thread sleeps until
// a request, a cancellation, a time-out or the end wakes it: no timed wake-ups for nothing.
TEST(HttpClientIdle, AClientWithNothingToDoDoesNotWake) {
    TestServer server;
    // Clients made elsewhere in the process may have threads of the same name; comparing with this
    // earlier set singles out the thread of the client made below.
    const std::set<std::string> before = threadsNamed("korvu-http");
    HttpClient client;
    Request request;
    request.url = server.url("/echo");
    ASSERT_EQ(response(fetch(client, request)).status, 200); // a kept-alive connection too
    std::set<std::string> made;
    for (const auto& tid : threadsNamed("korvu-http"))
        if (!before.contains(tid))
            made.insert(tid);
    ASSERT_EQ(made.size(), 1u) << "the client's network thread is not named korvu-http";
    const std::string tid = *made.begin();
    // Returns how many context switches the network thread made in the given span, as the
    // difference of two readings.
    const auto wakesIn = [&](std::chrono::milliseconds span) {
        std::this_thread::sleep_for(200ms); // it goes back to its wait
        const long long start = switchesOf(tid);
        std::this_thread::sleep_for(span);
        return switchesOf(tid) - start;
    };
    // A timer that fired once a second would show about three switches in this span; the one
    // allowed leaves room for a stray one.
    EXPECT_LE(wakesIn(3s), 1) << "with nothing running";

    Request hanging;
    hanging.url = server.url("/hang");
    // Longer than the settling time and the three measured seconds together, so the time-out
    // cannot cause a wake-up within the measurement.
    hanging.timeout = 10s;
    std::promise<Outcome> ended;
    RequestHandle handle = client.start(hanging, [&](Outcome o) { ended.set_value(std::move(o)); });
    EXPECT_LE(wakesIn(3s), 1) << "while a reply is awaited";
    // The thread is asleep with no event due before the time-out, so the cancellation has to wake
    // it.
    handle.cancel();
    const Outcome cancelled = ended.get_future().get();
    ASSERT_TRUE(std::holds_alternative<Error>(cancelled));
    EXPECT_TRUE(isError(std::get<Error>(cancelled), ErrorCode::cancelled));
    // It still answers at once afterwards.
    EXPECT_EQ(response(fetch(client, request)).status, 200);
}

TEST_F(HttpClientTest, CookiesGoBackToTheHostThatSetThemOnly) {
    Request login;
    login.url = server.url("/login");
    fetch(client, login);
    ASSERT_EQ(jar->all().size(), 2u);

    Request same;
    same.url = server.url("/echo");
    fetch(client, same);
    // The theme cookie is in the jar too but belongs to "/settings", so it must not appear here.
    EXPECT_EQ(server.lastHeader("Cookie"), "session=s3cr3t");

    Request settings;
    settings.url = server.url("/settings/x");
    fetch(client, settings);
    // Both cookies match this path, and the one with the longer path comes first.
    EXPECT_EQ(server.lastHeader("Cookie"), "theme=dark; session=s3cr3t");

    // The same server under another name is another host.
    Request other;
    other.url = server.url("/echo", "localhost");
    fetch(client, other);
    // Shows that the newest record is this request, so that the missing Cookie header is not read
    // from an earlier one.
    EXPECT_EQ(server.seen().back().path, "/echo");
    EXPECT_EQ(server.lastHeader("Cookie"), std::nullopt);

    // Another client sharing the jar sends it too; one without a jar does not.
    HttpClient shared(jar);
    fetch(shared, same);
    EXPECT_EQ(server.lastHeader("Cookie"), "session=s3cr3t");
    HttpClient plain;
    fetch(plain, same);
    EXPECT_EQ(server.lastHeader("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, RedirectsAreHandedBackNotFollowed) {
    Request login;
    login.url = server.url("/login");
    fetch(client, login);
    Request request;
    request.url = server.url("/redirect");
    const auto outcome = fetch(client, request);
    EXPECT_EQ(response(outcome).status, 302);
    EXPECT_EQ(response(outcome).header("location"), server.url("/echo"));
    const auto seen = server.seen();
    // The login and the redirect make two; following the Location header would have added a third.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().path, "/redirect");
}

// Starts 4 times 100 requests on one client, far more than its six connections per host, so most
// of them have to queue and start() is called from several threads at once.
TEST_F(HttpClientTest, ManyConcurrentRequestsFromSeveralThreads) {
    constexpr int threads = 4;
    constexpr int perThread = 100;
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    int wrong = 0;
    std::vector<std::thread> starters;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while the threads run; the other names refer to
        // objects that outlive the threads.
        starters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Each text is unique, such as "body 2/17", so a reply handed to the wrong request
                // shows up as a mismatch.
                const std::string text = "body " + std::to_string(t) + "/" + std::to_string(i);
                Request request;
                request.method = "POST";
                request.url = server.url("/echo");
                request.body = bytes(text);
                // text is copied into the completion, since the loop's own string is gone by the
                // time the reply arrives.
                client.start(request, [&, text](Outcome o) {
                    std::lock_guard lock(mutex);
                    const auto* r = std::get_if<Response>(&o);
                    if (r == nullptr || r->status != 201 || r->body != bytes(text)) {
                        ++wrong;
                    }
                    ++finished;
                    // Notifies while the lock is held, so the test cannot see the final count and
                    // destroy the condition variable before this call has finished.
                    done.notify_all();
                });
            }
        });
    }
    for (auto& s : starters) {
        s.join();
    }
    std::unique_lock lock(mutex);
    // The joined threads have only started their requests; the replies are awaited here. The
    // predicate also covers the case in which the last completion ran before the wait began.
    ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return finished == threads * perThread; }));
    EXPECT_EQ(wrong, 0);
}

TEST_F(HttpClientTest, CompletionMayStartTheNextRequest) {
    std::promise<int> promise;
    Request request;
    request.url = server.url("/empty");
    // The inner start() is called on the network thread and must return without waiting for a
    // reply, as that same thread has to fetch it. The first status is copied because the first
    // outcome does not outlive this completion.
    client.start(request, [&](Outcome first) {
        client.start(request, [&, status = std::get<Response>(first).status](Outcome second) {
            promise.set_value(status + std::get<Response>(second).status);
        });
    });
    // 204 from each of the two replies.
    EXPECT_EQ(promise.get_future().get(), 408);
}

// A keep-alive server whose connections serve one request each: a second request on the same
// connection is read, counted, and answered by closing it, as a server that timed the idle
// connection out just then would.
class OneRequestPerConnectionServer {
public:
    // The socket is listening before the thread starts, so a client that connects early waits in
    // the backlog and is not refused.
    OneRequestPerConnectionServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The acceptor is joined first because it alone adds to connections_; after that the vector
    // can be walked without a lock. The listening socket is closed last, when no thread polls it
    // any more.
    ~OneRequestPerConnectionServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto& t : connections_) {
            t.join();
        }
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counts exact matches of the first line of a request, such as "POST /meetings HTTP/1.1",
    // including requests that were never answered.
    int received(const std::string& requestLine) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), requestLine));
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // Waits at most 20 ms at a time instead of blocking in accept(), so that the loop
            // notices stopping_ soon. A time-out and a failed poll are treated alike: try again.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                // Each connection has its own thread, so a new one is served while an older one
                // sits idle.
                connections_.emplace_back([this, fd] { serve(fd); });
            }
        }
    }
    // Appends what arrives on `fd` to `buffer`; false once the peer closed or the server stops.
    bool readMore(int fd, std::string& buffer) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // Zero means that the peer closed the connection and a negative value that the read
            // failed; both end this connection.
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }
    // Reads one request after another from the connection: head, body, record, then a reply to the
    // first only. The socket is closed on every way out.
    void serve(int fd) {
        std::string buffer;
        for (int served = 0;;) {
            std::size_t head = std::string::npos;
            while ((head = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!readMore(fd, buffer)) {
                    ::close(fd);
                    return;
                }
            }
            std::size_t bodySize = 0;
            // The match must lie before the end of the head, so that the same words in a body do
            // not count. The spelling is the one libcurl writes, and 16 is the length of
            // "Content-Length: "; stoul() stops at the CR behind the digits.
            const auto at = buffer.find("Content-Length: ");
            if (at != std::string::npos && at < head) {
                bodySize = std::stoul(buffer.substr(at + 16));
            }
            // The 4 stands for the blank line's "\\r\\n\\r\\n". With the head ending at 100 and a
            // body of 2 bytes, the request is complete at 106.
            while (buffer.size() < head + 4 + bodySize) {
                if (!readMore(fd, buffer)) {
                    ::close(fd);
                    return;
                }
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before it is decided whether to answer, so that a request dropped
                // without a reply is counted as well.
                lines_.push_back(buffer.substr(0, buffer.find("\r\n")));
            }
            // Removes just this request; bytes of a following one stay in the buffer and are
            // parsed in the next round.
            buffer.erase(0, head + 4 + bodySize);
            if (++served > 1) {
                break; // a reused connection dies before its reply
            }
            // No "Connection: close" is sent, so under HTTP/1.1 the client may keep the connection
            // and use it again, which is the situation the test needs.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (::write(fd, reply.data(), reply.size()) < 0) {
                break;
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    // Set by the destructor and polled by the acceptor and connection threads without a lock,
    // hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_; // acceptor thread only, until joined
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Counts how often one request reaches the server when the idle connection in the pool is about to
// die. On a fresh connection it is the first request and is answered, so it arrives once. On the
// reused one it is the second, is read and dropped, and libcurl sends it again elsewhere, so it
// arrives twice. GET is reused without being marked.
TEST(HttpClientConnections, OnlyIdempotentRequestsRideReusedConnections) {
    struct Case {
        const char* method;
        bool idempotent;
        int timesReceived; // libcurl resends what went out on the connection that died
    };
    for (const Case& c : {Case{"POST", false, 1}, Case{"PATCH", false, 1}, Case{"POST", true, 2},
                          Case{"GET", false, 2}}) {
        SCOPED_TRACE(std::string(c.method) + (c.idempotent ? " marked idempotent" : ""));
        // Server and client are new for each case, so the counts and the pool of connections start
        // empty.
        OneRequestPerConnectionServer server;
        HttpClient client;
        // Uses up the single reply of its connection and leaves that connection idle in the
        // client's pool.
        Request warm;
        warm.url = server.url("/warm");
        ASSERT_EQ(response(fetch(client, warm)).status, 200);

        Request request;
        request.method = c.method;
        request.url = server.url("/meetings");
        // The std::string makes this a comparison of the text; two const char pointers would
        // compare addresses.
        request.body = c.method == std::string("GET") ? Bytes{} : bytes("{}");
        request.idempotent = c.idempotent;
        // The caller sees 200 whether or not the request was resent; only the server's count tells
        // the two apart.
        EXPECT_EQ(response(fetch(client, request)).status, 200);
        EXPECT_EQ(server.received(std::string(c.method) + " /meetings HTTP/1.1"), c.timesReceived);
    }
}

} // namespace
} // namespace korvu::http
