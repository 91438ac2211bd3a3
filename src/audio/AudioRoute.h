#pragma once

#include "platform/audio/AudioDeviceDirectory.h"

#include <string>

namespace korvu::audio {

// Which devices a recording's audio goes in and out through, and how they are attached.
struct AudioRoute {
    platform::AudioDeviceNumber inputDevice = 0;  // 0 when none is known
    platform::AudioDeviceNumber outputDevice = 0; // 0 when none is known
    std::string input;      // transport name of the input device ("builtin", "usb", ...)
    std::string output;     // transport name of the output device
    std::string headphones; // "yes", "no" or "unknown"

    // "input=…;output=…;headphones=…;sameDevice=yes|no", the text the mixer's route mailbox
    // carries into the health records.
    std::string fields() const;

    bool operator==(const AudioRoute&) const = default;
};

} // namespace korvu::audio
