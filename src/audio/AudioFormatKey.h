#pragma once

#include "audio/PcmBuffer.h"

#include <cstdint>

namespace korvu::audio {

// What identifies a capture format. Two keys are equal when all four fields are; a rate that
// is not a number equals nothing.
struct AudioFormatKey {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    CommonFormat commonFormat = CommonFormat::other;
    bool interleaved = false;

    AudioFormatKey() = default;
    explicit AudioFormatKey(const AudioFormat& format)
        : sampleRate(format.sampleRate), channels(format.channels),
          commonFormat(format.commonFormat), interleaved(format.interleaved) {}

    friend bool operator==(const AudioFormatKey&, const AudioFormatKey&) = default;
};

} // namespace korvu::audio
