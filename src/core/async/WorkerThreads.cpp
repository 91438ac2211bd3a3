#include "core/async/WorkerThreads.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace korvu::detail {
namespace {
thread_local const WorkerThreads* currentWorkers = nullptr;
}

WorkerThreads::WorkerThreads(std::size_t threadCount, std::string name) : name_(std::move(name)) {
    if (threadCount == 0)
        threadCount = 1;
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        threads_.emplace_back([this] { runThread(); });
}

WorkerThreads::~WorkerThreads() {
    stop();
}

void WorkerThreads::post(Executor::Work work) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(work));
            wake_.notify_one();
            return;
        }
    }
    // Stopped: `work` is dropped here, outside the lock.
}

TimerHandle WorkerThreads::postAfter(Executor::Duration delay, Executor::Work work) {
    auto state = std::make_shared<TimerState>(std::move(work));
    if (delay < Executor::Duration::zero())
        delay = Executor::Duration::zero();
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            timers_.emplace(TimerKey{std::chrono::steady_clock::now() + delay, nextTimer_++},
                            state);
            // Every thread may be waiting for a later timer; all re-check.
            wake_.notify_all();
            return TimerHandle(state);
        }
    }
    state->cancel();
    return TimerHandle(state);
}

bool WorkerThreads::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && working_ == 0;
}

bool WorkerThreads::runsInCurrentThread() const {
    return currentWorkers == this;
}

void WorkerThreads::stop() {
    std::map<TimerKey, std::shared_ptr<TimerState>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
        dropped.swap(timers_);
        wake_.notify_all();
    }
    for (auto& entry : dropped)
        entry.second->cancel();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Destroyed from its own work: the thread cannot join itself, and going on would
            // leave it running on freed memory.
            std::fprintf(stderr, "%s: stopped from its own thread\n", name_.c_str());
            std::abort();
        }
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void WorkerThreads::runThread() {
    currentWorkers = this;
    {
        // Thread names are limited to 15 bytes.
        std::string shortName = name_.substr(0, 15);
        pthread_setname_np(pthread_self(), shortName.c_str());
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            Executor::Work work = std::move(queue_.front());
            queue_.pop_front();
            ++working_;
            lock.unlock();
            work();
            work = nullptr; // release what it holds before taking the lock again
            lock.lock();
            --working_;
            continue;
        }
        if (!timers_.empty()) {
            const auto due = timers_.begin()->first.first;
            if (due <= std::chrono::steady_clock::now()) {
                auto state = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
                ++working_;
                lock.unlock();
                if (auto work = state->take())
                    work();
                state.reset();
                lock.lock();
                --working_;
                continue;
            }
            if (stopping_)
                return;
            wake_.wait_until(lock, due);
            continue;
        }
        if (stopping_)
            return;
        wake_.wait(lock);
    }
}

} // namespace korvu::detail
