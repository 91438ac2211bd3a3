/*
 * Exercises awaited fetches end to end: a task on a manually pumped loop sends a real request
 * through `HttpClient` to a loopback server. The fixture's `start` spawns `get`, and the test then
 * runs the loop on its own thread until the task is done. The server's request count shows
 * whether, and when, a request really arrived. Results and exceptions are read from the task
 * handle.
 */
#include "core/async/Async.h"
#include "core/http/Fetch.h"
#include "core/http/HttpError.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvu::http {
namespace {

using namespace std::chrono_literals;

// A loopback server: "/hello" answers at once, "/hang" only when released or its client leaves.
class Server {
public:
    Server() {
        server_.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content("hi", "text/plain");
        });
        server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            std::unique_lock lock(mutex_);
            // The predicate is tested before sleeping, so a release set earlier is not missed.
            released_.wait_for(lock, 5s, [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        // Bound before the thread starts, so `url()` has its port once the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop() before the loop runs would be lost, and the join would hang.
        while (!server_.is_running())
            std::this_thread::sleep_for(1ms);
    }
    // Handlers are released before the join, which would otherwise wait out a "/hang" still in its
    // 5 s.
    ~Server() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

struct Fetched {
    std::string body;
    bool resumedOnLoopThread = false;
};

// `url` is taken by value: it lives in the coroutine frame, while a reference could dangle once
// the spawning expression ends.
Task<Fetched> get(HttpClient* client, std::string url, std::thread::id loopThread) {
    Request request;
    request.url = std::move(url);
    request.timeout = 10s;
    Response response = co_await fetch(*client, std::move(request));
    Fetched fetched;
    fetched.body.assign(response.body.begin(), response.body.end());
    fetched.resumedOnLoopThread = std::this_thread::get_id() == loopThread;
    co_return fetched;
}

class FetchTest : public ::testing::Test {
protected:
    // Destroyed in reverse order: the client joins its network thread and closes its connections
    // before the server stops.
    Server server;
    HttpClient client;
    ManualLoop loop;

    template <typename T> TaskHandle<T> start(std::string path) {
        return spawn(loop, get(&client, server.url(path), std::this_thread::get_id()));
    }
};

TEST_F(FetchTest, TheAwaitingTaskResumesOnItsOwnExecutorWithTheReply) {
    auto handle = start<Fetched>("/hello");
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 10s));
    EXPECT_EQ(handle.result().body, "hi");
    EXPECT_TRUE(handle.result().resumedOnLoopThread);
}

TEST_F(FetchTest, CancellingTheTaskCancelsTheRequest) {
    auto handle = start<Fetched>("/hang");
    // The loop's runUntil wakes only for posted work; the server's count is not.
    for (int i = 0; i < 10000 && server.requests.load() == 0; ++i) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(1ms);
    }
    // The handler has counted the request, so the cancellation below meets a transfer in flight,
    // not one still queued.
    ASSERT_EQ(server.requests.load(), 1);
    const auto cancelledAt = std::chrono::steady_clock::now();
    handle.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s); // not the server's 5 s
    EXPECT_THROW(handle.result(), Cancelled);
}

TEST_F(FetchTest, ATaskCancelledBeforeItsRequestSendsNothing) {
    auto handle = start<Fetched>("/hello");
    // Cancelled before the loop is pumped: should the body reach its `co_await`, `await_suspend`
    // sees the cancellation and returns false, so the client is never called.
    handle.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 10s));
    EXPECT_THROW(handle.result(), Cancelled);
    EXPECT_EQ(server.requests.load(), 0);
}

TEST_F(FetchTest, TransportFailuresAreThrownAsTheClientsErrors) {
    // A port bound but not listening: the connection is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0, from the zeroed address, lets the kernel pick a free one; `getsockname` reads it
    // back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    // The empty thread id matches no running thread; this test does not look at where the task
    // resumes.
    auto handle = spawn(loop, get(&client, "http://127.0.0.1:" + std::to_string(port) + "/x", {}));
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 10s));
    try {
        handle.result();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(isError(e, ErrorCode::cannotConnect)) << e.what();
    }
    ::close(fd);
}

} // namespace
} // namespace korvu::http
