/*
 * Runs file-sync jobs in rounds on a background thread. `add` appends to the list that `mutex_`
 * guards; a round copies that list, runs the due jobs and drops the closed ones. `roundMutex_`
 * keeps the background thread and callers of `syncNow` from running a job at once.
 */
#include "audio/DiskSync.h"

#include "audio/TimelineMixer.h"

#include <exception>

namespace korvu::audio {

DiskSync::DiskSync(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { run(); }) {}

DiskSync::~DiskSync() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Runs after the join, so marks left since the thread's last round still get their work done.
    round();
}

DiskSync& DiskSync::shared() {
    // Never destroyed: a recording's last round may still be due while the process exits.
    static DiskSync* const instance = new DiskSync();
    return *instance;
}

std::shared_ptr<DiskSync::Job> DiskSync::add(std::function<void()> work) {
    std::shared_ptr<Job> job(new Job(std::move(work)));
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    return job;
}

void DiskSync::syncNow() {
    round();
}

void DiskSync::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
        if (stopping_)
            break;
        lock.unlock();
        round();
        lock.lock();
    }
}

void DiskSync::round() {
    std::lock_guard one(roundMutex_);
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs = jobs_;
    }
    for (const auto& job : jobs) {
        // Read before the work: a mark made during it makes the next round run it again.
        const bool closed = job->closed_.load(std::memory_order_acquire);
        // `closed` is read first, so a job marked and closed while its work runs stays listed, and
        // the next round runs it once more before dropping it.
        if (job->due_.exchange(false, std::memory_order_acq_rel) && job->work_) {
            try {
                job->work_();
            } catch (const std::exception& e) {
                audioLog().error(std::string("a recording file could not be synced: ") + e.what());
            }
        }
        if (closed) {
            std::lock_guard lock(mutex_);
            std::erase(jobs_, job);
        }
    }
}

} // namespace korvu::audio
