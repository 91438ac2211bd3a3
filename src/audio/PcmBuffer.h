#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvu::audio {

// The sample types a capture format can carry.
enum class CommonFormat { float32, float64, int16, int32, other };

// A linear PCM format: rate, channel count, sample type and channel layout.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    CommonFormat commonFormat = CommonFormat::float32;
    bool interleaved = false;

    // 32-bit float, one array per channel.
    static AudioFormat floatNonInterleaved(double sampleRate, std::uint32_t channels);

    // Bytes of one sample of one channel; 0 for `other`.
    std::size_t bytesPerSample() const;
};

// A buffer of PCM frames in one format. Non-interleaved formats keep one array (plane) per
// channel; interleaved formats keep one array of frames x channels values. Formats of the
// `other` type hold no sample data.
class PcmBuffer {
public:
    // Throws korvu::Error when the format has no channels or the capacity is out of range.
    PcmBuffer(AudioFormat format, std::int64_t frameCapacity);

    const AudioFormat& format() const noexcept { return format_; }
    std::int64_t frameCapacity() const noexcept { return capacity_; }
    std::int64_t frameLength() const noexcept { return length_; }
    // Clamped to 0 ... frameCapacity.
    void setFrameLength(std::int64_t frames) noexcept;

    // Number of arrays: the channel count when non-interleaved, else 1 (0 without data).
    std::uint32_t planeCount() const noexcept;
    // Values per frame in one plane: 1 when non-interleaved, else the channel count.
    std::uint32_t planeStride() const noexcept;
    // Raw data of a plane, nullptr when it does not exist.
    void* planeData(std::uint32_t plane) noexcept;
    const void* planeData(std::uint32_t plane) const noexcept;

    // The float samples of a plane when the format is 32-bit float, else nullptr.
    float* floatData(std::uint32_t plane = 0) noexcept;
    const float* floatData(std::uint32_t plane = 0) const noexcept;

private:
    AudioFormat format_;
    std::int64_t capacity_ = 0;
    std::int64_t length_ = 0;
    std::size_t planeBytes_ = 0;
    std::vector<std::byte> storage_;
};

} // namespace korvu::audio
