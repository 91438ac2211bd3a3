#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvu::platform::media {

// The sample type of a PCM format ("common format").
enum class SampleType { float32, float64, int16, int32, other };

// Bytes of one sample of the type; 0 for `other`.
constexpr std::size_t bytesPerSample(SampleType type) {
    switch (type) {
    case SampleType::float32:
    case SampleType::int32:
        return 4;
    case SampleType::float64:
        return 8;
    case SampleType::int16:
        return 2;
    case SampleType::other:
        return 0;
    }
    return 0;
}

// The PCM format a captured sample buffer describes.
struct PcmFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    SampleType sampleType = SampleType::other;
    bool interleaved = false;

    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// What a capture stream delivers a buffer as.
enum class OutputType { screen, audio, microphone };

// One region of an audio buffer list that a copy fills: one region per channel for a
// non-interleaved format, a single region holding all channels for an interleaved one.
struct BufferRegion {
    std::byte* data = nullptr;
    std::size_t size = 0;
};

// Status codes of `SampleBuffer::copyPcmData`; any other non-zero value is the platform's own.
inline constexpr std::int32_t copySucceeded = 0;
inline constexpr std::int32_t copyBadRegions = -50;

// A sample buffer as the capture stream hands it over. Only what the recording needs is here.
class SampleBuffer {
public:
    virtual ~SampleBuffer() = default;

    virtual bool isValid() const = 0;
    virtual bool isDataReady() const = 0;
    // The PCM format of an audio format description; none when the buffer carries none or it
    // describes something that is not linear PCM.
    virtual std::optional<PcmFormat> pcmFormat() const = 0;
    // Frames in the buffer.
    virtual std::int64_t sampleCount() const = 0;
    // Presentation time in seconds of the host clock; not finite when the buffer has none.
    virtual double presentationSeconds() const = 0;
    // Copies the PCM data into the regions (sized for `sampleCount()` frames of
    // `pcmFormat()`); returns `copySucceeded` or a failure status.
    virtual std::int32_t copyPcmData(std::span<const BufferRegion> regions) const = 0;
};

} // namespace korvu::platform::media
