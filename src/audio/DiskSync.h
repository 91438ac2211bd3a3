#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvu::audio {

// Brings a recording's files to the disk on a thread of its own, at most once per `interval`,
// so that a power cut or a kernel crash loses at most about that much: the writers on the
// capture queue only mark their job as due and never wait for the disk.
//
// A job is some work (fdatasync of its descriptors, a progress note) that runs on the sync
// thread after it was marked, one round per interval; marks between two rounds make one run.
class DiskSync {
public:
    class Job {
    public:
        // Due in the next round; never blocks.
        void mark() noexcept { due_.store(true, std::memory_order_release); }
        // Runs once more if due, then is dropped (with whatever its work holds).
        void close() noexcept { closed_.store(true, std::memory_order_release); }

    private:
        friend class DiskSync;
        explicit Job(std::function<void()> work) : work_(std::move(work)) {}
        std::function<void()> work_;
        std::atomic<bool> due_{false};
        std::atomic<bool> closed_{false};
    };

    static constexpr std::chrono::milliseconds defaultInterval{1000};

    explicit DiskSync(std::chrono::milliseconds interval = defaultInterval);
    // Runs the due jobs a last time, then stops.
    ~DiskSync();
    DiskSync(const DiskSync&) = delete;
    DiskSync& operator=(const DiskSync&) = delete;

    // The process's sync thread, for every recording; it lives until the process ends.
    static DiskSync& shared();

    // A job for `work`; the caller marks it after writing and closes it when done.
    std::shared_ptr<Job> add(std::function<void()> work);

    // Runs one round now, on the calling thread, and returns once it is done (tests, a stop
    // that wants its files on disk).
    void syncNow();

private:
    void run();
    void round();

    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::mutex roundMutex_; // one round at a time
    std::thread thread_;
};

} // namespace korvu::audio
