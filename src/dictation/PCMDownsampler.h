#pragma once

#include "audio/SoxrConverter.h"
#include "core/http/Request.h"
#include "platform/audio/AudioInput.h"

#include <memory>
#include <vector>

namespace korvu::dictation {

// Converts microphone buffers to 16 kHz mono signed 16-bit little-endian PCM as one stream:
// the resampler is never told that the input ended, so its history carries from one buffer to
// the next and the output has no seams. Channels are averaged; samples beyond full scale are
// clipped. Used by one thread at a time (the microphone's).
class PCMDownsampler {
public:
    static constexpr double outputRate = 16000;

    // None when no converter can be made for the input format.
    static std::unique_ptr<PCMDownsampler> make(const platform::AudioInput::Format& input);

    // The converted samples of one buffer; empty when the conversion fails.
    http::Bytes convert(const platform::AudioInput::Buffer& buffer);
    // Converted frames a buffer of `frames` input frames may give at most: the exact share
    // rounded up, plus 64.
    static std::int64_t outputCapacity(std::int64_t frames, double inputRate);

    const platform::AudioInput::Format& input() const { return input_; }

private:
    PCMDownsampler(platform::AudioInput::Format input,
                   std::unique_ptr<audio::SoxrConverter> converter);
    void average(const platform::AudioInput::Buffer& buffer, float* mono) const;

    platform::AudioInput::Format input_;
    std::unique_ptr<audio::SoxrConverter> converter_;
    std::vector<float> mono_;
    std::vector<float> converted_;
};

// Float samples to signed 16-bit little-endian bytes, clipped to full scale; NaN is silence.
void appendPcm16(const float* samples, std::size_t count, http::Bytes& out);

} // namespace korvu::dictation
