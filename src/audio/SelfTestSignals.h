#pragma once

#include "audio/PcmBuffer.h"
#include "audio/TimelineMixer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>

namespace korvu::audio::selftest {

using Source = TimelineMixer::Source;

// A number with `decimals` digits after the point, whatever the process's locale says.
inline std::string fixedText(double value, int decimals) {
    std::array<char, 64> text{};
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::fixed, decimals);
    if (error != std::errc())
        return "0";
    return std::string(text.data(), end);
}

inline double tone(double t, double hertz = 300) {
    return std::sin(2 * std::numbers::pi * hertz * t);
}

// A 32-bit float non-interleaved buffer whose every channel carries value(frame) at each frame.
template <typename Value>
PcmBuffer floatBuffer(double rate, std::uint32_t channels, std::int64_t frames, Value value) {
    PcmBuffer buffer(AudioFormat::floatNonInterleaved(rate, channels), frames);
    buffer.setFrameLength(frames);
    for (std::int64_t k = 0; k < frames; ++k) {
        const auto v = static_cast<float>(value(k));
        for (std::uint32_t c = 0; c < channels; ++c)
            buffer.floatData(c)[k] = v;
    }
    return buffer;
}

// One source of an interleaved feed: buffer k of `frames` frames is stamped
// start + k × frames / rate; sample(k, frame, t) gives a frame's value at its true time t.
struct FeedSource {
    double start = 0.5;
    double rate = 16000;
    std::int64_t frames = 1024;
    std::function<double(std::int64_t buffer, std::int64_t frame, double t)> sample;
    // Buffers it says so of are skipped (never handed over).
    std::function<bool(std::int64_t buffer, double stamp)> withhold;
    // Before microphone buffer k (ending at `end`), call buffers ending before the time this
    // gives are handed over; by default `end` itself.
    std::function<double(std::int64_t buffer, double end)> callBefore;

    static FeedSource of(double start, double rate, std::int64_t frames) {
        FeedSource source;
        source.start = start;
        source.rate = rate;
        source.frames = frames;
        return source;
    }

    double stamp(std::int64_t k) const { return start + static_cast<double>(k * frames) / rate; }
    double end(std::int64_t k) const { return stamp(k + 1); }
    PcmBuffer make(std::int64_t k) const {
        const double first = stamp(k);
        return floatBuffer(rate, 1, frames, [&](std::int64_t i) {
            return sample ? sample(k, i, first + static_cast<double>(i) / rate) : 0.0;
        });
    }
};

using HandOver = std::function<void(const PcmBuffer& buffer, double time, Source source)>;

// Before each microphone buffer, the call buffers that end before it ends; each source stops
// before a buffer that would end after `until`. Returns the microphone's end time (of its last
// buffer handed over or withheld).
inline double interleave(const FeedSource& microphone, const FeedSource& call, double until,
                         const HandOver& hand) {
    std::int64_t j = 0;
    auto sendCall = [&] {
        if (!call.withhold || !call.withhold(j, call.stamp(j)))
            hand(call.make(j), call.stamp(j), Source::system);
        ++j;
    };
    double microphoneEnd = microphone.start;
    for (std::int64_t k = 0; microphone.end(k) <= until; ++k) {
        const double end = microphone.end(k);
        const double before = microphone.callBefore ? microphone.callBefore(k, end) : end;
        while (call.end(j) < before && call.end(j) <= until)
            sendCall();
        if (!microphone.withhold || !microphone.withhold(k, microphone.stamp(k)))
            hand(microphone.make(k), microphone.stamp(k), Source::microphone);
        microphoneEnd = end;
    }
    while (call.end(j) <= until)
        sendCall();
    return microphoneEnd;
}

// The test tone on the microphone: 0.6 × sin(2π 300 t).
inline FeedSource microphoneTone(double start, double rate, std::int64_t frames) {
    FeedSource source = FeedSource::of(start, rate, frames);
    source.sample = [](std::int64_t, std::int64_t, double t) { return 0.6 * tone(t); };
    return source;
}

// A silent 16 kHz call in 1024-frame buffers.
inline FeedSource silentCall(double start) {
    return FeedSource::of(start, 16000, 1024);
}

} // namespace korvu::audio::selftest
