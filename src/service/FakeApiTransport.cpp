/*
 * Answers HTTP requests from memory instead of a network. send() notes the request and its time,
 * waits out the configured latency, then asks next() for an outcome, which it either returns or
 * throws. One mutex guards the script, handler, latency and record, and it is not held while a
 * coroutine is suspended or the handler runs.
 */
#include "service/FakeApiTransport.h"

#include "core/async/Await.h"

namespace korvu::service {

http::Response FakeApiTransport::reply(int status, const std::string& body) {
    http::Response response;
    response.status = status;
    if (!body.empty())
        response.headers.push_back({"Content-Type", "application/json"});
    response.body.assign(body.begin(), body.end());
    return response;
}

void FakeApiTransport::answer(http::Outcome outcome) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(outcome));
}

void FakeApiTransport::answer(int status, const std::string& body) {
    answer(http::Outcome(reply(status, body)));
}

void FakeApiTransport::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeApiTransport::setLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

void FakeApiTransport::reset() {
    std::lock_guard lock(mutex_);
    script_.clear();
    handler_ = nullptr;
    latency_ = std::chrono::milliseconds(0);
    sent_.clear();
}

std::vector<FakeApiTransport::Sent> FakeApiTransport::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t FakeApiTransport::sentCount() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

http::Outcome FakeApiTransport::next(const http::Request& request) {
    // The handler is copied under the lock and called after its release, so it may itself call
    // answer() or setLatency() without locking the non-recursive mutex twice.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
            http::Outcome outcome = std::move(script_.front());
            script_.pop_front();
            return outcome;
        }
        handler = handler_;
    }
    if (handler)
        return handler(request);
    return reply(404);
}

Task<http::Response> FakeApiTransport::send(http::Request request) {
    Executor& here = co_await currentExecutor();
    std::chrono::milliseconds latency{0};
    {
        // Recorded before the wait, so a request cancelled during its latency still counts as
        // sent.
        std::lock_guard lock(mutex_);
        sent_.push_back({request, here.clock().monotonicNow()});
        latency = latency_;
    }
    if (latency.count() > 0)
        co_await sleepFor(latency);
    // Picked only after the wait, so an answer queued during the latency still applies.
    http::Outcome outcome = next(request);
    if (auto* error = std::get_if<Error>(&outcome))
        throw std::move(*error);
    co_return std::get<http::Response>(std::move(outcome));
}

} // namespace korvu::service
