#pragma once

#include "core/Error.h"
#include "core/async/Task.h"
#include "core/http/HttpClient.h"

#include <memory>
#include <mutex>
#include <optional>

// Awaiting a request from a task:
//
//   http::Response reply = co_await http::fetch(client, std::move(request));
//
// The task resumes on the executor it awaited from. A transport failure is thrown as the
// client's korvu::Error; cancelling the task cancels the request and throws korvu::Cancelled.

namespace korvu::http {

namespace detail {

struct FetchState {
    std::mutex mutex; // held while the awaiter arms itself, and for every field below
    std::optional<Outcome> outcome;
    RequestHandle request;
    std::shared_ptr<CancellationState> cancellation;
    std::uint64_t subscription = 0;
};

class FetchAwaiter {
public:
    FetchAwaiter(HttpClient& client, Request request)
        : client_(client), request_(std::move(request)) {}
    FetchAwaiter(const FetchAwaiter&) = delete;
    FetchAwaiter& operator=(const FetchAwaiter&) = delete;
    ~FetchAwaiter() { disarm(); }

    bool await_ready() const noexcept { return false; }

    template <korvu::detail::OurPromise P> bool await_suspend(std::coroutine_handle<P> caller) {
        korvu::detail::TaskContext& context = korvu::detail::contextOf(caller);
        if (context.cancellation && context.cancellation->isCancelled()) {
            cancelledEarly_ = true;
            return false;
        }
        arm(context.executor, context.cancellation,
            korvu::detail::Resumer{context.self.lock(), caller});
        return true;
    }

    Response await_resume();

private:
    void arm(Executor* executor, std::shared_ptr<CancellationState> cancellation,
             korvu::detail::Resumer resumer);
    void disarm();

    HttpClient& client_;
    Request request_;
    std::shared_ptr<FetchState> state_;
    bool cancelledEarly_ = false;
};

} // namespace detail

// Sends `request` on `client` when awaited. The client must outlive the await.
inline detail::FetchAwaiter fetch(HttpClient& client, Request request) {
    return detail::FetchAwaiter(client, std::move(request));
}

} // namespace korvu::http
