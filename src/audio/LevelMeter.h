#pragma once

#include <cstdint>
#include <mutex>

namespace korvu::audio {

// A 0 … 1 level (−50 dBFS and below is 0, full scale is 1, linear in decibels) and the
// loudest level since someone last set `peak`. Written from one audio thread, read from others.
class LevelMeter {
public:
    LevelMeter() = default;

    // `stride` steps over interleaved channels: 2 meters the first of two, from `count` frames
    // of two samples each.
    void update(const float* samples, std::int64_t count, std::uint32_t stride = 1);
    void update(const std::int16_t* samples, std::int64_t count);

    float level() const;
    void setLevel(float value);
    float peak() const;
    void setPeak(float value);

    // The level of an rms value, as `update` stores it.
    static float levelOf(float rms);

private:
    void store(float level);

    mutable std::mutex lock_;
    float value_ = 0;
    float loudest_ = 0;
};

} // namespace korvu::audio
