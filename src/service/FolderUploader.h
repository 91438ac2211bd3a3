#pragma once

#include "core/Error.h"
#include "core/async/Strand.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace korvu::service {

// What the uploaders of a recording folder's logs share: an actor on its own strand that sends
// what the service lacks in passes. A failed pass forgets what the service was known to hold
// and is followed by a new one from the next enqueue or finish, no sooner than a second later;
// finish waits until everything on disk is held. Owned by shared_ptr; a running pass keeps it
// alive.
class FolderUploader : public std::enable_shared_from_this<FolderUploader> {
public:
    static constexpr std::chrono::seconds finishPatience{30};
    static constexpr std::chrono::milliseconds finishPoll{50};
    static constexpr std::chrono::seconds retryDelay{1};

    virtual ~FolderUploader() = default;
    FolderUploader(const FolderUploader&) = delete;
    FolderUploader& operator=(const FolderUploader&) = delete;

    // From any thread: starts a pass unless one runs, the uploader is cancelled or backs off.
    void enqueue();
    // Waits until the service holds everything on disk, at most finishPatience; needs one
    // synchronising pass even for an empty folder. Throws Cancelled after cancel(), past the
    // deadline the last pass's failure or the late error. Resumes on the awaiting task's
    // executor.
    Task<void> finish();
    // For good: the running request is cancelled, nothing more is sent.
    void cancel();

protected:
    // `late` is what finish throws past its deadline when no pass failed.
    FolderUploader(Executor& executor, Error late);

    // One pass, on the strand: sends what the service lacks, asking it first what it holds
    // unless `synchronized_`. Throws on a failure.
    virtual Task<void> pass() = 0;
    // On the strand, once synchronized: whether the service holds everything on disk.
    virtual bool everythingSent() = 0;

    Strand& strand() { return strand_; }
    template <typename T> std::shared_ptr<T> sharedAs() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

    bool synchronized_ = false;
    bool cancelled_ = false;
    std::int64_t sentSequence_ = -1; // the last line's sequence the service holds

private:
    static Task<void> runPass(std::shared_ptr<FolderUploader> self);
    static Task<void> waitUntilSent(std::shared_ptr<FolderUploader> self);
    void startWorkerIfNeeded();

    const Error late_;
    TaskHandle<void> worker_;
    std::exception_ptr failure_;
    std::chrono::steady_clock::time_point retryAfter_ =
        std::chrono::steady_clock::time_point::min();

    Strand strand_; // last: destroyed first, dropping work that would touch the fields
};

} // namespace korvu::service
