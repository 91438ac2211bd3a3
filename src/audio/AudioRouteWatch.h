#pragma once

#include "audio/AudioRoute.h"
#include "audio/AudioRouteMailbox.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "platform/audio/AudioDeviceDirectory.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace korvu {
class SerialQueue;
}

namespace korvu::audio {

// Watches the audio route during a recording: a tick at once and then every 2 s reads the
// route and, when any of its fields changed, logs it and posts its text to the mixer's mailbox.
class AudioRouteWatch final {
public:
    static constexpr std::chrono::seconds interval{2};
    static constexpr const char* queueLabel = "example.korvu.audio-route";

    // Runs on a serial queue of its own, labelled `queueLabel`.
    AudioRouteWatch(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
                    std::optional<std::string> microphone,
                    std::shared_ptr<AudioRouteMailbox> mailbox, Logger log);
    // Runs its ticks on `executor`, which must outlive the watch (tests pass a ManualLoop).
    AudioRouteWatch(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
                    std::optional<std::string> microphone,
                    std::shared_ptr<AudioRouteMailbox> mailbox, Logger log, Executor& executor);
    ~AudioRouteWatch();
    AudioRouteWatch(const AudioRouteWatch&) = delete;
    AudioRouteWatch& operator=(const AudioRouteWatch&) = delete;

    // Cancels the timer; once it returns no tick posts any more. Callable from any thread but
    // the watch's own queue.
    void stop();

private:
    struct State;
    static void tick(const std::weak_ptr<State>& weak);
    void start(std::shared_ptr<const platform::AudioDeviceDirectory> directory,
               std::optional<std::string> microphone, std::shared_ptr<AudioRouteMailbox> mailbox,
               Logger log, Executor& executor);

    std::unique_ptr<SerialQueue> ownQueue_;
    std::shared_ptr<State> state_;
};

} // namespace korvu::audio
