#pragma once

#include "platform/capture/ScreenCapture.h"
#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvu::platform::sound {

// One piece of recorded audio as the sound server delivered it: 32-bit float, interleaved, at
// the source's own rate, stamped on the host clock (CLOCK_MONOTONIC).
class SoundServerSampleBuffer final : public media::SampleBuffer {
public:
    SoundServerSampleBuffer(double sampleRate, std::uint32_t channels, std::vector<float> samples,
                            double presentationSeconds);

    bool isValid() const override { return true; }
    bool isDataReady() const override { return true; }
    std::optional<media::PcmFormat> pcmFormat() const override { return format_; }
    std::int64_t sampleCount() const override { return frames_; }
    double presentationSeconds() const override { return time_; }
    std::int32_t copyPcmData(std::span<const media::BufferRegion> regions) const override;

private:
    media::PcmFormat format_;
    std::vector<float> samples_;
    std::int64_t frames_;
    double time_;
};

// Capture streams of the sound server: the system audio is the monitor of the default output
// (what the call plays), the microphone the configured input or the default one. The display
// is not used: a desktop's sound server needs no screen grant to record. The process's own
// playback cannot be told apart in a sink's monitor, so `excludesCurrentProcessAudio` is not
// honoured.
class SoundServerCapture final : public ScreenCapture {
public:
    explicit SoundServerCapture(std::string clientName = "Korvu");

    std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<Display> display,
                                              CaptureConfiguration configuration,
                                              StopHandler onStop) override;

    // Error codes of this side (the server's own codes are positive).
    static constexpr std::int64_t noSuchDevice = -3810;
    static constexpr std::int64_t streamEnded = -3811;
    static constexpr std::int64_t suspended = -3812;
    static constexpr std::int64_t badOutput = -3813;
    // A source suspended this long (by its card, its profile, a user) ends the stream.
    static constexpr std::chrono::seconds suspendedLimit{5};

private:
    std::string clientName_;
};

} // namespace korvu::platform::sound
