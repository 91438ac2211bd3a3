#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {

// A process that is recording from a microphone.
struct MicrophoneHolder {
    std::int32_t pid = 0;
    // The application's identifier as the audio system reports it.
    std::string bundleId;

    friend bool operator==(const MicrophoneHolder&, const MicrophoneHolder&) = default;
};

// Which processes hold the microphone now. May block on the audio system: callers run it off
// the main thread. Implementations are thread-safe.
class MicrophoneHolders {
public:
    virtual ~MicrophoneHolders() = default;

    // Every holder (this process and system services included), possibly none; std::nullopt
    // when the list cannot be read.
    virtual std::optional<std::vector<MicrophoneHolder>> read() const = 0;
};

} // namespace korvu::platform
