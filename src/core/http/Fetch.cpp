#include "core/http/Fetch.h"

#include "core/http/HttpError.h"

namespace korvu::http::detail {

void FetchAwaiter::arm(Executor* executor, std::shared_ptr<CancellationState> cancellation,
                       korvu::detail::Resumer resumer) {
    state_ = std::make_shared<FetchState>();
    // Held until armed: the completion waits for it, so the task cannot resume (and destroy
    // this awaiter) while it is still being set up.
    std::unique_lock armed(state_->mutex);
    state_->cancellation = cancellation;
    state_->request =
        client_.start(std::move(request_), [state = state_, executor,
                                            resumer = std::move(resumer)](Outcome outcome) mutable {
            {
                std::lock_guard lock(state->mutex);
                state->outcome.emplace(std::move(outcome));
            }
            executor->post(std::move(resumer));
        });
    bool cancelNow = false;
    if (cancellation) {
        state_->subscription = cancellation->subscribe([weak = std::weak_ptr<FetchState>(state_)] {
            auto state = weak.lock();
            if (!state)
                return;
            RequestHandle request;
            {
                std::lock_guard lock(state->mutex);
                request = state->request;
            }
            request.cancel(); // outside the lock: the client may finish at once
        });
        cancelNow = state_->subscription == 0; // cancelled since the check before arming
    }
    RequestHandle request = state_->request;
    armed.unlock();
    if (cancelNow)
        request.cancel();
}

void FetchAwaiter::disarm() {
    if (!state_)
        return;
    std::shared_ptr<CancellationState> cancellation;
    std::uint64_t subscription = 0;
    {
        std::lock_guard lock(state_->mutex);
        cancellation = state_->cancellation;
        subscription = std::exchange(state_->subscription, 0);
    }
    if (cancellation && subscription != 0)
        cancellation->unsubscribe(subscription);
}

Response FetchAwaiter::await_resume() {
    if (cancelledEarly_)
        throw Cancelled();
    disarm();
    std::optional<Outcome> outcome;
    bool cancelled = false;
    {
        std::lock_guard lock(state_->mutex);
        outcome = std::move(state_->outcome);
        state_->request = {};
        cancelled = state_->cancellation && state_->cancellation->isCancelled();
    }
    if (!outcome)
        throw std::logic_error("fetch resumed without an outcome");
    if (auto* response = std::get_if<Response>(&*outcome))
        return std::move(*response);
    Error& error = std::get<Error>(*outcome);
    // A request cut short because its task was cancelled ends the task as a cancellation; a
    // client shutting down stays the client's own error.
    if (cancelled && isError(error, ErrorCode::cancelled))
        throw Cancelled();
    throw std::move(error);
}

} // namespace korvu::http::detail
