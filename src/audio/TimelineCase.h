#pragma once

#include <cstdint>
#include <optional>

namespace korvu::audio {

// One case of the timeline self-test: 12 s of a 300 Hz microphone tone with planted clicks and a
// quiet 16 kHz call with its own clicks, both from 0.25 s, through a real mixer; the microphone
// at `rate` in buffers of `frames`, with stamp jitter and a clock error.
struct TimelineCase {
    double rate = 48000;
    std::int64_t frames = 480;
    double wobble = 0;                      // seconds of uniform stamp jitter, either way
    double ppm = 0;                         // the microphone clock's true error
    std::optional<std::int64_t> holeBefore; // a one-frame silent buffer before this buffer

    struct Result {
        std::int64_t clicks = 0;
        float worstBend = 0;
        std::optional<std::int64_t> firstClick;
        std::int64_t lengthError = 0;
        std::int64_t microphoneLengthError = 0;
        std::int64_t callLengthError = 0;
        std::int64_t endOffset = 0;
        std::int64_t firstOffset = 0;
        std::int64_t settledOffset = 0;
        std::int64_t corrections = 0;
        std::int64_t breaks = 0;
    };

    Result run(std::uint64_t seed) const;
};

} // namespace korvu::audio
