#pragma once

#include "core/async/Executor.h"
#include "core/async/WorkerThreads.h"

#include <string>

namespace korvu {

// An executor of several threads; work runs in no particular order between threads. Put a
// Strand over it for work that must not overlap. Destruction finishes the work already posted,
// drops timers and joins the threads.
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t threadCount, std::string name = "korvu-pool");
    ~ThreadPool() override = default;

    void post(Work work) override { workers_.post(std::move(work)); }
    TimerHandle postAfter(Duration delay, Work work) override {
        return workers_.postAfter(delay, std::move(work));
    }
    Clock& clock() override { return SystemClock::shared(); }
    bool runsInCurrentThread() const override { return workers_.runsInCurrentThread(); }
    // No work queued or running.
    bool idle() const { return workers_.idle(); }

    // The process-wide pool for background work and the strands (actors) built over it.
    static ThreadPool& background();
    // The process-wide pool that runs blocking calls for `blocking(fn)`, kept apart from the
    // background pool so that slow calls do not hold up the actors.
    static ThreadPool& blockingWorkers();

private:
    detail::WorkerThreads workers_;
};

} // namespace korvu
