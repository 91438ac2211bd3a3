/*
 * Buffers audio and sends it in order, one request at a time, through a single sender coroutine.
 * enqueue() appends to the buffer and starts the sender if none runs; the sender cuts a chunk,
 * awaits the transport and either advances or retries, until the buffer is empty or the stream has
 * failed. flush() waits on the same task handle. Buffer, position, handle and failure are shared
 * without a lock, so all calls must come from the stream's executor.
 */
#include "dictation/DictationStream.h"

#include "core/async/Await.h"
#include "service/AudioUploader.h"
#include "service/LocalAPI.h"

#include <algorithm>

namespace korvu::dictation {

using namespace std::chrono_literals;
namespace LocalAPI = service::LocalAPI;

// These codes end the stream at once; any other failure is retried until the time limit.
bool DictationStream::isGone(std::string_view code) {
    return std::find(goneCodes.begin(), goneCodes.end(), code) != goneCodes.end();
}

// Keeps only a pointer to the executor, which must outlive the stream.
DictationStream::DictationStream(Seconds giveUpAfter, Transport transport, Executor& executor)
    : executor_(&executor), transport_(std::move(transport)), giveUpAfter_(giveUpAfter) {}

std::shared_ptr<DictationStream> DictationStream::make(std::string dictationId, Seconds giveUpAfter,
                                                       Transport transport) {
    // The id serves only to build the default transport and is ignored when the caller brings one.
    if (!transport)
        transport = defaultTransport(std::move(dictationId));
    return std::make_shared<DictationStream>(giveUpAfter, std::move(transport), mainExecutor());
}

// Id and audio are taken by value because the coroutine outlives the call that started it. The
// session is a bare pointer and must last until the request ends.
Task<void> DictationStream::send(std::string dictationId, http::Bytes chunk, std::int64_t offset,
                                 service::ApiTransport* session) {
    LocalAPI::CallOptions options;
    options.body = std::move(chunk);
    options.offset = offset;
    options.timeout = service::AudioUploader::requestTimeout;
    options.session = session ? session : &LocalAPI::audioSession();
    // Placed by its offset: a repeat stores nothing twice.
    options.idempotent = true;
    Task<http::Bytes> call = LocalAPI::call(
        "/dictations/" + LocalAPI::pathSegment(dictationId) + "/audio", "POST", std::move(options));
    // Awaited for its failure, which the send loop catches; the reply's content is not needed.
    http::Bytes reply = co_await call;
    (void)reply;
}

DictationStream::Transport DictationStream::defaultTransport(std::string dictationId,
                                                             service::ApiTransport* session) {
    return [dictationId = std::move(dictationId), session](http::Bytes chunk, std::int64_t offset) {
        return send(dictationId, std::move(chunk), offset, session);
    };
}

void DictationStream::enqueue(http::Bytes data) {
    if (failure_)
        return;
    pending_.insert(pending_.end(), data.begin(), data.end());
    // A running sender checks the buffer again before it ends, so it picks up these bytes itself.
    if (!sender_)
        sender_ = spawn(*executor_, sendLoop(weak_from_this()));
}

Task<std::exception_ptr> DictationStream::flush() {
    std::shared_ptr<DictationStream> self = shared_from_this();
    // A loop, because audio added during the wait may have started another sender.
    while (self->sender_) {
        TaskHandle<void> running = self->sender_;
        try {
            co_await running;
        } catch (...) {
            // The loop records its failures itself; a dropped task only ends the wait.
        }
        // A task that ended without clearing its own handle would otherwise keep this loop turning
        // forever.
        if (self->sender_ && self->sender_.isDone())
            self->sender_ = {};
    }
    co_return self->failure_;
}

// Holds the stream only weakly while it waits, so dropping the last owner ends the loop at its
// next lock.
Task<void> DictationStream::sendLoop(std::weak_ptr<DictationStream> weak) {
    auto pause = std::chrono::duration_cast<Executor::Duration>(100ms);
    const auto maxPause = std::chrono::duration_cast<Executor::Duration>(1s);
    std::optional<std::chrono::steady_clock::time_point> firstFailure;
    for (;;) {
        std::shared_ptr<DictationStream> self = weak.lock();
        if (!self)
            co_return;
        // Nothing is awaited between this check and clearing the handle, so no enqueue can slip in
        // and be left without a sender.
        if (self->head_ >= self->pending_.size() || self->failure_) {
            self->sender_ = {};
            co_return;
        }
        // Cut again on every attempt: a retry carries what arrived meanwhile, from the same
        // offset.
        const std::size_t size = std::min<std::size_t>(self->pending_.size() - self->head_,
                                                       static_cast<std::size_t>(maxRequestBytes));
        const auto from = self->pending_.begin() + static_cast<std::ptrdiff_t>(self->head_);
        http::Bytes chunk(from, from + static_cast<std::ptrdiff_t>(size));
        const std::int64_t offset = self->sentBytes_;
        // Copied out because the stream may be destroyed during the send.
        Transport transport = self->transport_;
        Executor& executor = *self->executor_;
        self.reset();

        // Carried out of the handler because C++ does not allow co_await inside a catch block, and
        // the retry has to sleep.
        std::exception_ptr error;
        try {
            Task<void> sending = transport(std::move(chunk), offset);
            co_await sending;
        } catch (...) {
            error = std::current_exception();
        }

        self = weak.lock();
        if (!self)
            co_return;
        if (!error) {
            // Advances by what was sent, not by what is buffered now, as more may have arrived
            // meanwhile.
            self->head_ += size;
            self->sentBytes_ += static_cast<std::int64_t>(size);
            // Erasing shifts the remaining bytes, so a long backlog is trimmed only after 32 full
            // requests (1024000 bytes). The offset in sentBytes_ keeps counting from the start of
            // the dictation.
            if (self->head_ >= dropSentAfter || self->head_ == self->pending_.size()) {
                self->pending_.erase(self->pending_.begin(),
                                     self->pending_.begin() +
                                         static_cast<std::ptrdiff_t>(self->head_));
                self->head_ = 0;
            }
            firstFailure.reset();
            pause = std::chrono::duration_cast<Executor::Duration>(100ms);
            continue;
        }
        if (auto refusal = LocalAPI::refusal(error);
            refusal && refusal->code && isGone(*refusal->code)) {
            self->failure_ = error;
            self->sender_ = {};
            co_return;
        }
        const auto now = executor.clock().monotonicNow();
        if (!firstFailure)
            firstFailure = now;
        // Measured from the end of the first failed attempt in a row, so time spent in later
        // attempts counts too. Unsent audio stays unsent.
        if (now - *firstFailure >= self->giveUpAfter_) {
            self->failure_ = error;
            self->sender_ = {};
            co_return;
        }
        self.reset();
        try {
            co_await sleepFor(pause);
        } catch (const Cancelled&) {
            // Counts as slept.
        }
        // Successive pauses are 100, 200, 400, 800 and then 1000 ms.
        pause = std::min(pause * 2, maxPause);
    }
}

} // namespace korvu::dictation
