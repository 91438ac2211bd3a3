#include "core/async/MainLoop.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <glib.h>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace korvu {

// All posted work and timers share one GSource that stays attached for the loop's life: a
// source per post or timer costs an allocation, an attach and a destroy on every wake-up, and
// every source on the context is walked on each of its iterations.
struct MainLoop::Impl {
    using TimePoint = std::chrono::steady_clock::time_point;
    // Due time, then the order of posting.
    using TimerKey = std::pair<TimePoint, std::uint64_t>;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GSource* source = nullptr;
    std::thread::id owner;

    std::mutex mutex;
    std::deque<Work> queue;
    std::map<TimerKey, std::shared_ptr<detail::TimerState>> timers;
    std::uint64_t nextTimer = 0;
    bool closed = false;

    // Under `mutex`. Cancelled timers leave at once when they come first, so that they never
    // wake the loop.
    const TimerKey* firstLiveTimerLocked() {
        while (!timers.empty() && !timers.begin()->second->pending())
            timers.erase(timers.begin());
        return timers.empty() ? nullptr : &timers.begin()->first;
    }

    // Whether work is ready now; otherwise how long until the first timer (-1: none).
    bool readyLocked(int* timeoutMs) {
        if (!queue.empty()) {
            *timeoutMs = 0;
            return true;
        }
        const TimerKey* first = firstLiveTimerLocked();
        if (!first) {
            *timeoutMs = -1;
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (first->first <= now) {
            *timeoutMs = 0;
            return true;
        }
        // Round up: a timer never runs early, and waking before it is due only costs a turn.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first->first - now).count();
        *timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
        return false;
    }

    // Runs what was posted so far, then the timers due when the dispatch began. Work posted or
    // timers set meanwhile wait for the next iteration, after what else is pending on the context.
    void dispatch() {
        const auto now = std::chrono::steady_clock::now();
        std::deque<Work> batch;
        std::uint64_t timersBefore = 0;
        {
            std::lock_guard lock(mutex);
            batch.swap(queue);
            timersBefore = nextTimer;
        }
        while (!batch.empty()) {
            Work work = std::move(batch.front());
            batch.pop_front();
            work();
        }
        for (;;) {
            std::shared_ptr<detail::TimerState> state;
            {
                std::lock_guard lock(mutex);
                if (timers.empty())
                    break;
                const auto first = timers.begin();
                if (first->first.first > now || first->first.second >= timersBefore)
                    break;
                state = std::move(first->second);
                timers.erase(first);
            }
            if (auto work = state->take())
                work();
        }
    }
};

namespace {

struct WorkSource {
    GSource base;
    std::shared_ptr<MainLoop::Impl> impl; // constructed in place, released in finalize
};

MainLoop::Impl& implOf(GSource* source) {
    return *reinterpret_cast<WorkSource*>(source)->impl;
}

gboolean prepareWork(GSource* source, gint* timeout) {
    MainLoop::Impl& impl = implOf(source);
    std::lock_guard lock(impl.mutex);
    return impl.readyLocked(timeout);
}

gboolean checkWork(GSource* source) {
    MainLoop::Impl& impl = implOf(source);
    std::lock_guard lock(impl.mutex);
    int timeout = 0;
    return impl.readyLocked(&timeout);
}

gboolean dispatchWork(GSource* source, GSourceFunc, gpointer) {
    implOf(source).dispatch();
    return G_SOURCE_CONTINUE;
}

void finalizeWork(GSource* source) {
    reinterpret_cast<WorkSource*>(source)->impl.~shared_ptr();
}

GSourceFuncs workSourceFuncs = {prepareWork,  checkWork, dispatchWork,
                                finalizeWork, nullptr,   nullptr};

} // namespace

MainLoop::MainLoop() : MainLoop(g_main_context_default()) {}

MainLoop::MainLoop(GMainContext* context) : impl_(std::make_shared<Impl>()) {
    impl_->context = context;
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->owner = std::this_thread::get_id();
    GSource* source = g_source_new(&workSourceFuncs, sizeof(WorkSource));
    new (&reinterpret_cast<WorkSource*>(source)->impl) std::shared_ptr<Impl>(impl_);
    g_source_set_name(source, "korvu main loop");
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // Work that iterates the context itself still sees later posts and timers run.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, impl_->context);
    impl_->source = source;
}

MainLoop::~MainLoop() {
    std::deque<Work> dropped;
    std::map<Impl::TimerKey, std::shared_ptr<detail::TimerState>> timers;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closed = true;
        dropped.swap(impl_->queue);
        timers.swap(impl_->timers);
    }
    g_source_destroy(impl_->source);
    g_source_unref(impl_->source);
    impl_->source = nullptr;
    for (auto& timer : timers)
        timer.second->cancel();
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
}

void MainLoop::post(Work work) {
    bool wake = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed)
            return; // `work` is destroyed after the lock is released
        // The loop's own thread passes through prepare before it next sleeps; another thread
        // wakes it, once per batch.
        wake = impl_->queue.empty() && !runsInCurrentThread();
        impl_->queue.push_back(std::move(work));
    }
    // GLib's own lock is never taken under ours, so no order between the two can deadlock.
    if (wake)
        g_main_context_wakeup(impl_->context);
}

TimerHandle MainLoop::postAfter(Duration delay, Work work) {
    auto state = std::make_shared<detail::TimerState>(std::move(work));
    if (delay < Duration::zero())
        delay = Duration::zero();
    bool closed = false;
    bool wake = false;
    {
        std::lock_guard lock(impl_->mutex);
        closed = impl_->closed;
        if (!closed) {
            const Impl::TimerKey key{std::chrono::steady_clock::now() + delay, impl_->nextTimer++};
            // Only a new first timer shortens the sleep of a loop that is already waiting.
            wake = (impl_->timers.empty() || key < impl_->timers.begin()->first) &&
                   !runsInCurrentThread();
            impl_->timers.emplace(key, state);
        }
    }
    if (closed)
        state->cancel(); // outside the lock: dropping the work may post
    else if (wake)
        g_main_context_wakeup(impl_->context);
    return TimerHandle(state);
}

bool MainLoop::runsInCurrentThread() const {
    return std::this_thread::get_id() == impl_->owner;
}

void MainLoop::run() {
    g_main_loop_run(impl_->loop);
}

void MainLoop::quit() {
    g_main_loop_quit(impl_->loop);
}

} // namespace korvu
