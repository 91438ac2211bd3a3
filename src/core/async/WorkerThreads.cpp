/*
 * Runs posted work and due timers on a fixed set of threads that share one mutex. Each thread
 * loops in runThread: it takes queued work first, then a due timer, and otherwise sleeps, either
 * as the one timer waiter or on the idle stack. Posting only wakes a sleeper; the woken thread
 * looks at the queues itself. Stopping sets a flag that threads obey once they find nothing to
 * run.
 */
#include "core/async/WorkerThreads.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace korvu::detail {
namespace {
// Set once by each worker thread and null in other threads, so runsInCurrentThread needs no lock.
thread_local const WorkerThreads* currentWorkers = nullptr;
}

WorkerThreads::WorkerThreads(std::size_t threadCount, std::string name) : name_(std::move(name)) {
    // With no thread at all, posted work would never run.
    if (threadCount == 0)
        threadCount = 1;
    sleepers_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        sleepers_.push_back(std::make_unique<Sleeper>());
    // Never grows under the lock.
    idle_.reserve(threadCount);
    threads_.reserve(threadCount);
    // Threads may run before this loop ends, so the sleepers and the reserved idle stack must be
    // ready by now.
    for (auto& sleeper : sleepers_)
        threads_.emplace_back([this, self = sleeper.get()] { runThread(*self); });
}

WorkerThreads::~WorkerThreads() {
    stop();
}

void WorkerThreads::wake(Sleeper& sleeper) {
    // Set under `mutex_`, so the wait predicate sees it even if the notification comes before the
    // wait.
    sleeper.woken = true;
    sleeper.wake.notify_one();
}

void WorkerThreads::ensureTimerWaiter() {
    if (timers_.empty() || timerWaiter_ != nullptr || idle_.empty())
        return;
    Sleeper* next = idle_.back();
    idle_.pop_back();
    // Appointed before it wakes, so a second caller in between does not wake another thread for
    // the same timers.
    timerWaiter_ = next;
    wake(*next);
}

void WorkerThreads::post(Executor::Work work) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            // If neither branch below wakes anyone, each thread is busy, starting or already
            // woken, and will check the queue before it sleeps.
            queue_.push_back(std::move(work));
            if (!idle_.empty()) {
                // Popping keeps one sleeper from being chosen twice: with A and B idle, the first
                // post wakes B and the next wakes A.
                Sleeper* next = idle_.back();
                idle_.pop_back();
                wake(*next);
            } else if (timerWaiter_ != nullptr && !timerWaiter_->woken) {
                // It gives up the timers when it takes the work; someone idle takes them over.
                wake(*timerWaiter_);
            }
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
            // The counter keeps equal deadlines apart and in posting order: (t, 0) is taken before
            // (t, 1).
            auto added =
                timers_
                    .emplace(TimerKey{std::chrono::steady_clock::now() + delay, nextTimer_++},
                             state)
                    .first;
            if (timerWaiter_ == nullptr)
                ensureTimerWaiter();
            else if (added == timers_.begin() && !timerWaiter_->woken)
                wake(*timerWaiter_); // re-arms for the earlier deadline
            return TimerHandle(state);
        }
    }
    state->cancel();
    return TimerHandle(state);
}

bool WorkerThreads::idle() const {
    std::lock_guard lock(mutex_);
    // A thread takes work and raises `working_` under one hold of the lock, so work in between is
    // never missed.
    return queue_.empty() && working_ == 0;
}

bool WorkerThreads::runsInCurrentThread() const {
    return currentWorkers == this;
}

void WorkerThreads::stop() {
    std::map<TimerKey, std::shared_ptr<TimerState>> dropped;
    {
        std::lock_guard lock(mutex_);
        // Lets the destructor follow an explicit stop() without doing anything twice.
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
        // Taken out under the lock but cancelled after it, so code run by cancelling can call back
        // in without deadlock.
        dropped.swap(timers_);
        for (Sleeper* sleeper : idle_)
            wake(*sleeper);
        idle_.clear();
        if (timerWaiter_ != nullptr)
            wake(*timerWaiter_);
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

void WorkerThreads::runThread(Sleeper& self) {
    currentWorkers = this;
    {
        // Thread names are limited to 15 bytes.
        std::string shortName = name_.substr(0, 15);
        pthread_setname_np(pthread_self(), shortName.c_str());
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        bool haveWork = false;
        Executor::Work work;
        std::shared_ptr<TimerState> timer;
        if (!queue_.empty()) {
            work = std::move(queue_.front());
            queue_.pop_front();
            haveWork = true;
        } else if (!timers_.empty() &&
                   timers_.begin()->first.first <= std::chrono::steady_clock::now()) {
            timer = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            haveWork = true;
        }
        if (haveWork) {
            // While this runs, the timers need another watcher.
            if (timerWaiter_ == &self)
                timerWaiter_ = nullptr;
            // Hands over the timers before unlocking. If nobody is idle, the next thread to finish
            // its work picks them up.
            ensureTimerWaiter();
            ++working_;
            lock.unlock();
            if (timer) {
                if (auto timed = timer->take())
                    timed();
                timer.reset();
            } else {
                work();
                work = nullptr; // release what it holds before taking the lock again
            }
            lock.lock();
            --working_;
            // Looks again instead of sleeping, because posts made while all threads were busy woke
            // nobody.
            continue;
        }
        // Reached only with an empty queue, which is how work posted before the stop still gets
        // run.
        if (stopping_)
            return;
        // Cleared under the same lock hold that found nothing to do, so a later wake cannot be
        // lost.
        self.woken = false;
        if (!timers_.empty() && (timerWaiter_ == nullptr || timerWaiter_ == &self)) {
            // Keeps the role across its wake-ups until it takes work or the timers run out.
            timerWaiter_ = &self;
            const auto due = timers_.begin()->first.first; // a copy: the entry may go meanwhile
            // On timeout `woken` stays false and the role is kept; the next round finds the timer
            // due.
            self.wake.wait_until(lock, due, [&] { return self.woken; });
        } else {
            // Another thread may have taken the last timer since this one was appointed.
            if (timerWaiter_ == &self)
                timerWaiter_ = nullptr;
            idle_.push_back(&self);
            self.wake.wait(lock, [&] { return self.woken; });
        }
    }
}

} // namespace korvu::detail
