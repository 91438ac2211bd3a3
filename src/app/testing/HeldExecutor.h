#pragma once

#include "core/async/Executor.h"

#include <mutex>
#include <vector>

namespace korvu::testing {

// Passes work on to another executor, except while held: then it keeps the work until it is
// released, so that a test can stand between a post and its run. Posts may come from any thread.
class HeldExecutor final : public Executor {
public:
    explicit HeldExecutor(Executor& under) : under_(under) {}
    void post(Work work) override {
        {
            std::lock_guard lock(mutex_);
            if (held_) {
                waiting_.push_back(std::move(work));
                return;
            }
        }
        under_.post(std::move(work));
    }
    TimerHandle postAfter(Duration delay, Work work) override {
        return under_.postAfter(
            delay, [this, work = std::move(work)]() mutable { post(std::move(work)); });
    }
    Clock& clock() override { return under_.clock(); }
    bool runsInCurrentThread() const override { return under_.runsInCurrentThread(); }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::vector<Work> waiting;
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            waiting.swap(waiting_);
        }
        for (Work& work : waiting)
            under_.post(std::move(work));
    }

private:
    Executor& under_;
    std::mutex mutex_;
    bool held_ = false;
    std::vector<Work> waiting_;
};

} // namespace korvu::testing
