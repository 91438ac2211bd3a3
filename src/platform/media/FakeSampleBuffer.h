#pragma once

#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvu::platform::media {

// A sample buffer held in memory: what tests script and the soak benchmark feeds. Every answer
// is a public field; `copyStatus` other than `copySucceeded` makes the copy fail with it.
class FakeSampleBuffer final : public SampleBuffer {
public:
    bool valid = true;
    bool ready = true;
    std::optional<PcmFormat> format;
    std::int64_t frames = 0;
    double time = 0;
    std::int32_t copyStatus = copySucceeded;
    // The PCM data as the buffer list holds it: one region per channel, or one when interleaved.
    std::vector<std::vector<std::byte>> regions;

    // A float buffer from frame-interleaved samples (frames × channels values), laid out as the
    // format's interleaving says.
    static FakeSampleBuffer floats(double sampleRate, std::uint32_t channels, bool interleaved,
                                   std::span<const float> samples, double time);
    // The same for signed 16-bit samples.
    static FakeSampleBuffer int16s(double sampleRate, std::uint32_t channels, bool interleaved,
                                   std::span<const std::int16_t> samples, double time);

    bool isValid() const override { return valid; }
    bool isDataReady() const override { return ready; }
    std::optional<PcmFormat> pcmFormat() const override { return format; }
    std::int64_t sampleCount() const override { return frames; }
    double presentationSeconds() const override { return time; }
    std::int32_t copyPcmData(std::span<const BufferRegion> destination) const override;
};

} // namespace korvu::platform::media
