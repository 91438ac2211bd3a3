/*
 * Runs upload passes one at a time on a strand and lets callers wait for the result. enqueue() and
 * the loop behind finish() both go through startWorkerIfNeeded(), which spawns runPass(); that
 * awaits the derived pass() and leaves its outcome in the fields the next attempt reads. The code
 * here touches those fields on the strand, so it takes no lock.
 */
#include "service/FolderUploader.h"

#include "core/async/Await.h"

namespace korvu::service {

FolderUploader::FolderUploader(Executor& executor, Error late)
    : late_(std::move(late)), strand_(executor) {}

void FolderUploader::enqueue() {
    strand_.post([self = shared_from_this()] { self->startWorkerIfNeeded(); });
}

void FolderUploader::startWorkerIfNeeded() {
    if (cancelled_ || worker_ || strand_.clock().monotonicNow() < retryAfter_)
        return;
    worker_ = spawn(strand_, runPass(shared_from_this()));
}

Task<void> FolderUploader::runPass(std::shared_ptr<FolderUploader> self) {
    std::exception_ptr failure;
    try {
        Task<void> passing = self->pass();
        co_await passing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->failure_ = failure;
        self->synchronized_ = false;
        self->retryAfter_ = self->strand_.clock().monotonicNow() + retryDelay;
    } else {
        self->failure_ = nullptr;
    }
    // Marks the uploader idle; while worker_ is set, no new pass starts.
    self->worker_ = {};
}

Task<void> FolderUploader::finish() {
    return waitUntilSent(shared_from_this());
}

Task<void> FolderUploader::waitUntilSent(std::shared_ptr<FolderUploader> self) {
    co_await switchTo(self->strand_);
    FolderUploader& u = *self;
    if (u.cancelled_)
        throw Cancelled();
    Clock& clock = u.strand_.clock();
    const auto deadline = clock.monotonicNow() + finishPatience;
    for (;;) {
        if (u.synchronized_ && u.everythingSent())
            co_return;
        if (u.cancelled_)
            throw Cancelled();
        const auto now = clock.monotonicNow();
        // Polling also retries: a failed pass is followed by another once retryAfter_ has passed,
        // without a further enqueue().
        u.startWorkerIfNeeded();
        if (now > deadline) {
            // A good pass clears failure_, so late_ is thrown when passes succeed but something
            // remains unsent.
            if (u.failure_)
                std::rethrow_exception(u.failure_);
            throw u.late_;
        }
        co_await sleepFor(finishPoll);
    }
}

void FolderUploader::cancel() {
    strand_.post([self = shared_from_this()] {
        self->cancelled_ = true;
        if (self->worker_)
            self->worker_.cancel();
    });
}

} // namespace korvu::service
