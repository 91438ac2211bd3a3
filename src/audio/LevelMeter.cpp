#include "audio/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace korvu::audio {

float LevelMeter::levelOf(float rms) {
    // fmax also turns a NaN rms into the floor, so a buffer holding NaN reads as silence.
    const float decibels = 20.0f * std::log10(std::fmax(rms, 0.000001f));
    return std::clamp((decibels + 50.0f) / 50.0f, 0.0f, 1.0f);
}

void LevelMeter::update(const float* samples, std::int64_t count, std::uint32_t stride) {
    if (count <= 0 || samples == nullptr)
        return;
    // Eight partial sums: one running sum waits on each addition, and eight of fixed count are
    // what the compiler turns into vector code at -O2.
    float partial[8] = {};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (std::int64_t j = 0; j < 8; ++j) {
            const float x = samples[(i + j) * stride];
            partial[j] += x * x;
        }
    float sum = 0;
    for (const float p : partial)
        sum += p;
    for (; i < count; ++i)
        sum += samples[i * stride] * samples[i * stride];
    store(levelOf(std::sqrt(sum / static_cast<float>(count))));
}

void LevelMeter::update(const std::int16_t* samples, std::int64_t count) {
    if (count <= 0 || samples == nullptr)
        return;
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
        sum += x * x;
    }
    store(levelOf(std::sqrt(sum / static_cast<float>(count))));
}

void LevelMeter::store(float level) {
    std::lock_guard guard(lock_);
    value_ = level;
    loudest_ = std::max(loudest_, level);
}

float LevelMeter::level() const {
    std::lock_guard guard(lock_);
    return value_;
}

void LevelMeter::setLevel(float value) {
    std::lock_guard guard(lock_);
    value_ = value;
}

float LevelMeter::peak() const {
    std::lock_guard guard(lock_);
    return loudest_;
}

void LevelMeter::setPeak(float value) {
    std::lock_guard guard(lock_);
    loudest_ = value;
}

} // namespace korvu::audio
