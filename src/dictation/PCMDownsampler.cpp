#include "dictation/PCMDownsampler.h"

#include "audio/SoxrConverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvu::dictation {

void appendPcm16(const float* samples, std::size_t count, http::Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + count * 2);
    std::uint8_t* __restrict bytes = out.data() + start;
    // Clamped before converting (beyond the int16 range the conversion is undefined), NaN as
    // silence. Adding 1.5 * 2^23 rounds to the nearest integer, ties to even, as lrintf does,
    // and leaves it in the low bits of the float.
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four at a time in vector types: the compiler does not vectorise the loop below at -O2,
        // and its clamps and narrowing defeat it at -O3 too.
        using Floats = float __attribute__((vector_size(16)));
        using Words = std::int32_t __attribute__((vector_size(16)));
        using Halves = std::int16_t __attribute__((vector_size(8)));
        for (; i + 4 <= count; i += 4) {
            Floats v;
            std::memcpy(&v, samples + i, sizeof v);
            const Words ordered = v == v;
            Floats x = v < -1.0f ? Floats{} - 1.0f : v;
            x = x > 32767.0f / 32768.0f ? Floats{} + 32767.0f / 32768.0f : x;
            x = x * 32768.0f + 12582912.0f;
            const Halves h = __builtin_convertvector(std::bit_cast<Words>(x) & ordered, Halves);
            std::memcpy(bytes + 2 * i, &h, sizeof h);
        }
    }
    for (; i < count; ++i) {
        const float v = samples[i];
        const float x =
            v == v ? std::min(std::max(v, -1.0f), 32767.0f / 32768.0f) * 32768.0f : 0.0f;
        const auto u = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(x + 12582912.0f));
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

std::unique_ptr<PCMDownsampler> PCMDownsampler::make(const platform::AudioInput::Format& input) {
    if (input.channels == 0 || input.channels > 1024)
        return nullptr;
    // The channels are averaged here, so the resampler works on one.
    audio::AudioFormat format;
    format.sampleRate = input.sampleRate;
    format.channels = 1;
    format.commonFormat = audio::CommonFormat::float32;
    format.interleaved = true;
    try {
        return std::unique_ptr<PCMDownsampler>(
            new PCMDownsampler(input, audio::SoxrConverter::make(format)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

PCMDownsampler::PCMDownsampler(platform::AudioInput::Format input,
                               std::unique_ptr<audio::SoxrConverter> converter)
    : input_(input), converter_(std::move(converter)) {}

std::int64_t PCMDownsampler::outputCapacity(std::int64_t frames, double inputRate) {
    return static_cast<std::int64_t>(
               std::ceil(static_cast<double>(frames) * outputRate / inputRate)) +
           64;
}

namespace {

// The sample, or silence when it is infinite or NaN. On the bits rather than a branch, so the
// loops below become vector code.
inline float finite(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t keep = (bits & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;
    return std::bit_cast<float>(bits & keep);
}

// Runs `frame(f)` for every frame, eight at a time where it can: loops of a fixed count are what
// the compiler vectorises at -O2.
template <typename Frame> inline void eachFrame(std::size_t frames, Frame frame) {
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8)
        for (std::size_t j = 0; j < 8; ++j)
            frame(f + j);
    for (; f < frames; ++f)
        frame(f);
}

} // namespace

void PCMDownsampler::average(const platform::AudioInput::Buffer& buffer, float* mono) const {
    const std::uint32_t channels = input_.channels;
    const float* __restrict in = buffer.samples;
    float* __restrict out = mono;
    const auto frames = static_cast<std::size_t>(buffer.frames);
    // Non-finite samples are silence; halves first, so that no sum leaves the float range.
    if (channels == 1) {
        eachFrame(frames, [&](std::size_t f) { out[f] = finite(in[f]); });
    } else if (channels == 2) {
        eachFrame(frames, [&](std::size_t f) {
            out[f] = 0.5f * finite(in[2 * f]) + 0.5f * finite(in[2 * f + 1]);
        });
    } else {
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c)
                sum += scale * finite(in[f * channels + c]);
            out[f] = sum;
        }
    }
}

http::Bytes PCMDownsampler::convert(const platform::AudioInput::Buffer& buffer) {
    if (buffer.format != input_ || buffer.frames <= 0 || !buffer.samples)
        return {};
    try {
        mono_.resize(static_cast<std::size_t>(buffer.frames));
        average(buffer, mono_.data());
        converted_.clear();
        converter_->pushMono(mono_.data(), mono_.size(), converted_);
    } catch (const std::exception&) {
        return {};
    }
    http::Bytes out;
    out.reserve(converted_.size() * 2);
    appendPcm16(converted_.data(), converted_.size(), out);
    return out;
}

} // namespace korvu::dictation
