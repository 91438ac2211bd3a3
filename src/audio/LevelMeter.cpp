#include "audio/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace korvu::audio {

float LevelMeter::levelOf(float rms) {
    // fmax also turns a NaN rms into the floor, so a buffer holding NaN reads as silence.
    const float decibels = 20.0f * std::log10(std::fmax(rms, 0.000001f));
    return std::clamp((decibels + 50.0f) / 50.0f, 0.0f, 1.0f);
}

void LevelMeter::update(const float* samples, std::int64_t count) {
    if (count <= 0 || samples == nullptr)
        return;
    float sum = 0;
    for (std::int64_t i = 0; i < count; ++i)
        sum += samples[i] * samples[i];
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
