#pragma once

#include "audio/AudioRoute.h"
#include "platform/audio/AudioDeviceDirectory.h"

#include <optional>
#include <string>
#include <vector>

namespace korvu::audio {

// Questions about the machine's audio devices, answered from the device directory at the
// moment of the call. No state; callable from any thread. No query reports an error: failed
// reads give an empty list, none, 0, "unknown" or "none".
struct AudioDevices {
    using Directory = platform::AudioDeviceDirectory;

    struct Device {
        std::string id;   // persistent identity
        std::string name; // human-readable name
        bool operator==(const Device&) const = default;
    };

    // Devices with at least one input channel, an identity and a name, in directory order.
    static std::vector<Device> inputs(const Directory& directory);
    // The system's default input device, when it has an identity and a name.
    static std::optional<Device> systemDefault(const Directory& directory);
    // `microphone` when some input device has exactly that identity.
    static std::optional<std::string> connected(const Directory& directory,
                                                const std::optional<std::string>& microphone);
    static std::optional<platform::AudioDeviceNumber> number(const Directory& directory,
                                                             const std::string& identity);
    static AudioRoute route(const Directory& directory,
                            const std::optional<std::string>& microphone);
    static std::optional<std::string> name(const Directory& directory,
                                           platform::AudioDeviceNumber device);
    // {"devices":[{"id":…,"name":…},…],"systemDefault":{…}}; "systemDefault" is left out when
    // there is none.
    static std::string json(const Directory& directory);
};

} // namespace korvu::audio
