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
    // Eight partial sums over eight contiguous samples: one running sum waits on each addition,
    // and a loop of fixed count is what the compiler turns into vector code at -O2. With a stride
    // that divides eight the other channels are squared too, in lanes that are then left out.
    float partial[8] = {};
    std::int64_t i = 0;
    if (stride != 0 && 8 % stride == 0) {
        const std::int64_t floats = count * stride;
        std::int64_t k = 0;
        for (; k + 8 <= floats; k += 8)
            for (std::int64_t j = 0; j < 8; ++j)
                partial[j] += samples[k + j] * samples[k + j];
        i = k / stride;
    }
    float sum = 0;
    for (std::uint32_t j = 0; j < 8; j += stride)
        sum += partial[j];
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
