/*
 * Builds sample buffers in memory from frame-interleaved samples and copies their bytes out again
 * on request. Both factories go through one template that sets format, frame count and regions
 * together, so the three agree when a buffer is made. The copy takes its region count and minimum
 * sizes from the stored regions, not from the format, so code that edits the public fields has to
 * keep them consistent.
 */
#include "platform/media/FakeSampleBuffer.h"

#include <cstring>

namespace korvu::platform::media {

namespace {

template <typename Sample>
FakeSampleBuffer make(double sampleRate, std::uint32_t channels, bool interleaved, SampleType type,
                      std::span<const Sample> samples, double time) {
    FakeSampleBuffer buffer;
    buffer.format = PcmFormat{sampleRate, channels, type, interleaved};
    // Integer division drops a trailing partial frame: 7 samples in 2 channels give 3 frames and
    // the seventh is left out. Zero channels give zero frames instead of dividing by zero.
    const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
    buffer.frames = static_cast<std::int64_t>(frames);
    buffer.time = time;
    if (interleaved) {
        buffer.regions.emplace_back(frames * channels * sizeof(Sample));
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!buffer.regions.back().empty())
            std::memcpy(buffer.regions.back().data(), samples.data(), buffer.regions.back().size());
        return buffer;
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::vector<std::byte> region(frames * sizeof(Sample));
        // Gathers one channel out of the interleaved input: in stereo, frame 2 of channel 1 comes
        // from index 2 * 2 + 1 = 5.
        for (std::size_t f = 0; f < frames; ++f)
            std::memcpy(region.data() + f * sizeof(Sample), &samples[f * channels + c],
                        sizeof(Sample));
        buffer.regions.push_back(std::move(region));
    }
    return buffer;
}

} // namespace

FakeSampleBuffer FakeSampleBuffer::floats(double sampleRate, std::uint32_t channels,
                                          bool interleaved, std::span<const float> samples,
                                          double time) {
    return make<float>(sampleRate, channels, interleaved, SampleType::float32, samples, time);
}

FakeSampleBuffer FakeSampleBuffer::int16s(double sampleRate, std::uint32_t channels,
                                          bool interleaved, std::span<const std::int16_t> samples,
                                          double time) {
    return make<std::int16_t>(sampleRate, channels, interleaved, SampleType::int16, samples, time);
}

std::int32_t FakeSampleBuffer::copyPcmData(std::span<const BufferRegion> destination) const {
    if (copyStatus != copySucceeded)
        return copyStatus;
    if (destination.size() != regions.size())
        return copyBadRegions;
    // Every region is checked before the first byte is copied, so a bad one leaves the whole
    // destination untouched. A larger region is accepted and its extra bytes are not written.
    for (std::size_t i = 0; i < regions.size(); ++i)
        if (destination[i].data == nullptr || destination[i].size < regions[i].size())
            return copyBadRegions;
    for (std::size_t i = 0; i < regions.size(); ++i)
        if (!regions[i].empty())
            std::memcpy(destination[i].data, regions[i].data(), regions[i].size());
    return copySucceeded;
}

} // namespace korvu::platform::media
