#pragma once

#include <cstdint>
#include <optional>

namespace korvu::audio {

// Notices a microphone that stopped delivering while the call goes on: 30 call-only blocks in a
// row (3 s) make it stalled; the next microphone block recovers it.
struct MicrophoneWatchdog {
    static constexpr std::int64_t stallBlocks = 30;

    enum class Event { stalled, recovered };

    std::int64_t missing = 0;
    bool stalled = false;

    std::optional<Event> note(bool microphone, bool call) {
        if (microphone) {
            missing = 0;
            if (!stalled)
                return std::nullopt;
            stalled = false;
            return Event::recovered;
        }
        if (call && !stalled) {
            if (++missing == stallBlocks) {
                stalled = true;
                return Event::stalled;
            }
        }
        return std::nullopt;
    }

    void reset() {
        missing = 0;
        stalled = false;
    }
};

} // namespace korvu::audio
