#include "core/async/MainLoop.h"

#include <algorithm>
#include <deque>
#include <glib.h>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace korvu {

struct MainLoop::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread::id owner;

    std::mutex mutex;
    std::deque<Work> queue;
    GSource* drainSource = nullptr; // the idle source that drains `queue`, when attached
    std::set<GSource*> timerSources;
    bool closed = false;
};

namespace {

// The posted work runs from one idle source per burst, so it keeps the order it was posted in.
struct DrainData {
    std::shared_ptr<MainLoop::Impl> impl;
};

gboolean drainQueue(gpointer data) {
    auto& impl = static_cast<DrainData*>(data)->impl;
    std::deque<Executor::Work> batch;
    {
        std::lock_guard lock(impl->mutex);
        batch.swap(impl->queue);
        if (impl->drainSource) {
            g_source_unref(impl->drainSource);
            impl->drainSource = nullptr;
        }
    }
    // Work posted while the batch runs attaches a new source and runs in the next iteration,
    // after what is pending on the context now.
    while (!batch.empty()) {
        Executor::Work work = std::move(batch.front());
        batch.pop_front();
        work();
    }
    return G_SOURCE_REMOVE;
}

void freeDrainData(gpointer data) {
    delete static_cast<DrainData*>(data);
}

struct TimerData {
    std::shared_ptr<MainLoop::Impl> impl;
    std::shared_ptr<detail::TimerState> state;
    GSource* source = nullptr;
};

gboolean fireTimer(gpointer data) {
    auto* timer = static_cast<TimerData*>(data);
    if (auto work = timer->state->take())
        work();
    return G_SOURCE_REMOVE;
}

void freeTimerData(gpointer data) {
    auto* timer = static_cast<TimerData*>(data);
    {
        std::lock_guard lock(timer->impl->mutex);
        if (timer->impl->timerSources.erase(timer->source) > 0)
            g_source_unref(timer->source);
    }
    timer->state->cancel();
    delete timer;
}

} // namespace

MainLoop::MainLoop() : MainLoop(g_main_context_default()) {}

MainLoop::MainLoop(GMainContext* context) : impl_(std::make_shared<Impl>()) {
    impl_->context = context;
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->owner = std::this_thread::get_id();
}

MainLoop::~MainLoop() {
    std::deque<Work> dropped;
    std::set<GSource*> timers; // takes over the set's references
    GSource* drain = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closed = true;
        dropped.swap(impl_->queue);
        timers.swap(impl_->timerSources);
        drain = std::exchange(impl_->drainSource, nullptr);
    }
    if (drain) {
        g_source_destroy(drain);
        g_source_unref(drain);
    }
    // Destroying a source runs its free function, which drops the timer's work.
    for (GSource* source : timers) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
}

void MainLoop::post(Work work) {
    GSource* attach = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed)
            return; // `work` is destroyed after the lock is released
        impl_->queue.push_back(std::move(work));
        if (!impl_->drainSource) {
            attach = g_idle_source_new();
            g_source_set_priority(attach, G_PRIORITY_DEFAULT);
            g_source_set_callback(attach, drainQueue, new DrainData{impl_}, freeDrainData);
            impl_->drainSource = g_source_ref(attach);
        }
    }
    // GLib's own lock is never taken under ours, so no order between the two can deadlock.
    if (attach) {
        g_source_attach(attach, impl_->context);
        g_source_unref(attach);
    }
}

TimerHandle MainLoop::postAfter(Duration delay, Work work) {
    auto state = std::make_shared<detail::TimerState>(std::move(work));
    if (delay < Duration::zero())
        delay = Duration::zero();
    // GLib timers count whole milliseconds; round up so that a timer never runs early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    GSource* source = g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, G_MAXUINT)));
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->closed) {
            impl_->timerSources.insert(g_source_ref(source)); // the set's reference
            g_source_set_callback(source, fireTimer, new TimerData{impl_, state, source},
                                  freeTimerData);
        } else {
            g_source_unref(source);
            source = nullptr;
        }
    }
    if (!source) {
        state->cancel();
        return TimerHandle(state);
    }
    g_source_attach(source, impl_->context);
    g_source_unref(source);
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
