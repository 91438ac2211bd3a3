/*
 * Runs the closing steps of a recording one after another and stops at the first that throws. The
 * audio step yields the byte count and the optional call log step a sequence number, and both go
 * into the service's stop. The mark comes last, so it is set only once the stop has succeeded.
 */
#include "app/RecordingFinish.h"

#include "core/Error.h"
#include "service/MeetingAudio.h"

namespace korvu {

namespace {

// Runs one step; its failure is thrown as Failed, a cancellation unchanged.
template <typename T> Task<T> step(RecordingFinish::Step which, std::function<Task<T>()> body) {
    std::exception_ptr failure;
    try {
        // Called inside the try, so a body that throws before it returns a task is also reported
        // as Failed.
        Task<T> running = body();
        if constexpr (std::is_void_v<T>) {
            co_await running;
            co_return;
        } else {
            T value = co_await running;
            co_return value;
        }
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    throw RecordingFinish::Failed{which, failure};
}

} // namespace

// Each step's task is named before its co_await: GCC 12 destroys a temporary of a co_await
// expression twice.
Task<void> RecordingFinish::run() const {
    // Called outside step(), so what the checkpoint throws reaches the caller unwrapped.
    const auto check = [this] {
        if (checkpoint)
            checkpoint();
    };
    Task<std::int64_t> sendingAudio = step<std::int64_t>(Step::audio, audio);
    const std::int64_t bytes = co_await sendingAudio;
    check();
    if (screenLog) {
        Task<void> sendingScreen = step<void>(Step::screenLog, screenLog);
        co_await sendingScreen;
        check();
    }
    // Stays empty without a call log hook; the stop is then sent with no expected sequence.
    std::optional<std::int64_t> callSequence;
    if (callLog) {
        Task<std::optional<std::int64_t>> sendingCalls =
            step<std::optional<std::int64_t>>(Step::callLog, callLog);
        callSequence = co_await sendingCalls;
        check();
    }
    std::function<Task<void>()> stop = [id = meetingId, bytes, callSequence, record = health,
                                        session = service] {
        return service::LocalAPI::stop(id, bytes, callSequence, record, session);
    };
    Task<void> stopping = step<void>(Step::stop, std::move(stop));
    co_await stopping;
    check();
    // Not a task, so step() cannot run it and the wrapping is done here.
    try {
        if (mark)
            mark();
    } catch (...) {
        throw Failed{Step::mark, std::current_exception()};
    }
}

} // namespace korvu
