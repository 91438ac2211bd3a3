/*
 * Runs a chain of timer ticks that read the audio route and, when it differs from the last one
 * seen, log and post it. Both constructors go through start(), which schedules the first tick;
 * each tick then schedules the next until stop() breaks the chain. All of them share one State
 * under its mutex. The timer callbacks hold it only weakly, so a callback that fires after the
 * watch is gone does nothing.
 */
#include "audio/AudioRouteWatch.h"

#include "audio/AudioDevices.h"
#include "core/async/SerialQueue.h"

#include <algorithm>
#include <mutex>

namespace korvu::audio {

struct AudioRouteWatch::State {
    State(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
          std::optional<std::string> microphone, std::shared_ptr<AudioRouteMailbox> mailbox,
          Logger log, Executor& executor)
        : directory(std::move(directory)), microphone(std::move(microphone)),
          mailbox(std::move(mailbox)), log(std::move(log)), executor(&executor) {}

    std::shared_ptr<const platform::AudioDeviceDirectory> directory;
    std::optional<std::string> microphone;
    std::shared_ptr<AudioRouteMailbox> mailbox;
    Logger log;
    Executor* executor = nullptr;

    // Held for a whole tick, so that stop() waits for a tick that is running.
    std::mutex mutex;
    bool stopped = false;
    // Empty until the first tick, and so unequal to whatever route that tick reads: the first
    // route is always posted.
    std::optional<AudioRoute> last;
    std::chrono::steady_clock::time_point nextDue;
    TimerHandle timer;
};

AudioRouteWatch::AudioRouteWatch(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
                                 std::optional<std::string> microphone,
                                 std::shared_ptr<AudioRouteMailbox> mailbox, Logger log)
    : ownQueue_(std::make_unique<SerialQueue>(queueLabel)) {
    start(std::move(directory), std::move(microphone), std::move(mailbox), std::move(log),
          *ownQueue_);
}

AudioRouteWatch::AudioRouteWatch(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
                                 std::optional<std::string> microphone,
                                 std::shared_ptr<AudioRouteMailbox> mailbox, Logger log,
                                 Executor& executor) {
    start(std::move(directory), std::move(microphone), std::move(mailbox), std::move(log),
          executor);
}

AudioRouteWatch::~AudioRouteWatch() {
    stop();
    // The own queue (if any) joins here; what it still runs finds the watch stopped.
}

void AudioRouteWatch::start(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
                            std::optional<std::string> microphone,
                            std::shared_ptr<AudioRouteMailbox> mailbox, Logger log,
                            Executor& executor) {
    state_ = std::make_shared<State>(std::move(directory), std::move(microphone),
                                     std::move(mailbox), std::move(log), executor);
    // Holds off a first tick that starts at once on another thread. Otherwise that tick could
    // store its own timer and then have it overwritten by the handle assigned here, leaving stop()
    // with the wrong one to cancel.
    std::lock_guard lock(state_->mutex);
    state_->nextDue = state_->executor->clock().monotonicNow();
    // A strong pointer in the callback could form a cycle, since State owns the timer.
    std::weak_ptr<State> weak = state_;
    state_->timer = state_->executor->postAfter(Executor::Duration::zero(), [weak] { tick(weak); });
}

void AudioRouteWatch::stop() {
    std::lock_guard lock(state_->mutex);
    // The flag covers a callback that is already under way and waiting for the mutex, which
    // cancelling may come too late for.
    state_->stopped = true;
    state_->timer.cancel();
}

void AudioRouteWatch::tick(const std::weak_ptr<State>& weak) {
    auto state = weak.lock();
    if (!state)
        return;
    // `state` is declared before the lock, so the mutex outlives the guard even if this is the
    // last owner.
    std::lock_guard lock(state->mutex);
    if (state->stopped)
        return;

    // The next tick keeps to the 2 s grid from the start, whatever this one costs.
    auto now = state->executor->clock().monotonicNow();
    // A tick due at 2 s that runs at 2.3 s sets the next for 4 s, a wait of 1.7 s. One that runs
    // as late as 7 s would find 4 s in the past, so the next follows without delay and the grid
    // continues from 7 s; missed ticks are not made up.
    state->nextDue += interval;
    if (state->nextDue < now)
        state->nextDue = now;
    // Scheduled before the route is read, because the return for an unchanged route would
    // otherwise end the chain.
    state->timer = state->executor->postAfter(state->nextDue - now, [weak] { tick(weak); });

    const auto& directory = *state->directory;
    auto route = AudioDevices::route(directory, state->microphone);
    if (state->last == route)
        return;
    state->last = route;
    // The names serve only the log, where they are marked private; the posted text carries
    // transport names instead.
    auto inputName = AudioDevices::name(directory, route.inputDevice).value_or("none");
    auto outputName = AudioDevices::name(directory, route.outputDevice).value_or("none");
    state->log.notice("audio route: input " + Logger::privateValue(inputName) + " (" + route.input +
                      "), output " + Logger::privateValue(outputName) + " (" + route.output +
                      ", headphones " + route.headphones + ")");
    // Posted with the mutex still held, so stop() cannot return between the check of `stopped` and
    // this post.
    state->mailbox->post(route.fields());
}

} // namespace korvu::audio
