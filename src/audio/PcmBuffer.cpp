/*
 * Keeps the samples of all planes back to back in one zeroed byte vector, which the constructor
 * sizes from format and capacity. The accessors only turn a plane number into an offset into that
 * vector, so pointers they return are valid only while the buffer lives. A new buffer has length 0
 * whatever its capacity, until setFrameLength is called.
 */
#include "audio/PcmBuffer.h"

#include "core/Error.h"

#include <algorithm>
#include <cmath>

namespace korvu::audio {

namespace {
// Far more than any capture buffer; keeps byte counts well inside size_t.
constexpr std::int64_t maximumFrames = std::int64_t{1} << 28;
} // namespace

AudioFormat AudioFormat::floatNonInterleaved(double sampleRate, std::uint32_t channels) {
    return AudioFormat{sampleRate, channels, CommonFormat::float32, false};
}

std::size_t AudioFormat::bytesPerSample() const {
    switch (commonFormat) {
    case CommonFormat::float32:
    case CommonFormat::int32:
        return 4;
    case CommonFormat::float64:
        return 8;
    case CommonFormat::int16:
        return 2;
    case CommonFormat::other:
        return 0;
    }
    return 0;
}

PcmBuffer::PcmBuffer(AudioFormat format, std::int64_t frameCapacity) : format_(format) {
    if (format.channels == 0 || format.channels > 1024)
        throw Error("KorvuAudio", 1, "a buffer needs 1 to 1024 channels");
    if (frameCapacity < 0 || frameCapacity > maximumFrames)
        throw Error("KorvuAudio", 2, "buffer capacity out of range");
    capacity_ = frameCapacity;
    // The stride carries the layout. For 480 stereo float32 frames, non-interleaved gives 480 x 1
    // x 4 = 1920 bytes in each of two planes, interleaved 480 x 2 x 4 = 3840 in one.
    planeBytes_ = static_cast<std::size_t>(frameCapacity) * planeStride() * format.bytesPerSample();
    storage_.assign(planeBytes_ * planeCount(), std::byte{0});
}

void PcmBuffer::setFrameLength(std::int64_t frames) noexcept {
    length_ = std::clamp<std::int64_t>(frames, 0, capacity_);
}

std::uint32_t PcmBuffer::planeCount() const noexcept {
    if (format_.bytesPerSample() == 0)
        return 0;
    return format_.interleaved ? 1 : format_.channels;
}

std::uint32_t PcmBuffer::planeStride() const noexcept {
    return format_.interleaved ? format_.channels : 1;
}

void* PcmBuffer::planeData(std::uint32_t plane) noexcept {
    // This also covers the `other` format, whose plane count is 0, so even plane 0 gives nullptr.
    if (plane >= planeCount())
        return nullptr;
    return storage_.data() + plane * planeBytes_;
}

const void* PcmBuffer::planeData(std::uint32_t plane) const noexcept {
    if (plane >= planeCount())
        return nullptr;
    return storage_.data() + plane * planeBytes_;
}

float* PcmBuffer::floatData(std::uint32_t plane) noexcept {
    // The sample size would not do as a test, since int32 also takes four bytes.
    if (format_.commonFormat != CommonFormat::float32)
        return nullptr;
    return static_cast<float*>(planeData(plane));
}

const float* PcmBuffer::floatData(std::uint32_t plane) const noexcept {
    if (format_.commonFormat != CommonFormat::float32)
        return nullptr;
    return static_cast<const float*>(planeData(plane));
}

} // namespace korvu::audio
