#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvu::platform {

// How a capture stream is set up: the recording's system audio and microphone, and the smallest
// video the system allows (never delivered).
struct CaptureConfiguration {
    bool capturesAudio = true; // system audio
    bool captureMicrophone = true;
    // The input device's identity; none: the system's default input.
    std::optional<std::string> microphoneCaptureDeviceID;
    bool excludesCurrentProcessAudio = true;
    std::int32_t sampleRate = 16000;
    std::int32_t channelCount = 1;
    std::int32_t width = 2;
    std::int32_t height = 2;
    std::chrono::seconds minimumFrameInterval{1};

    friend bool operator==(const CaptureConfiguration&, const CaptureConfiguration&) = default;
};

} // namespace korvu::platform
