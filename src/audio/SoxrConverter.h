#pragma once

#include "audio/SampleRateConverter.h"

#include <memory>
#include <vector>

struct soxr;

namespace korvu::audio {

// The converter on libsoxr (high quality, streaming). Channels are averaged to mono and integer
// samples scaled to float first; 16 kHz input is only mixed down, not resampled.
class SoxrConverter final : public SampleRateConverter {
public:
    // Throws korvu::Error (domain "KorvuAudio") for a format it cannot convert: no channels, a
    // sample type other than 16/32-bit integer or 32/64-bit float, or a rate outside 1 kHz to
    // 1 MHz.
    static std::unique_ptr<SoxrConverter> make(const AudioFormat& input);

    ~SoxrConverter() override;
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;

    void push(const PcmBuffer& input, std::vector<float>& out) override;
    // As push, for a converter of one float channel, from samples the caller has already made
    // finite: no buffer to fill and no second pass over the samples.
    void pushMono(const float* samples, std::size_t frames, std::vector<float>& out);
    void drain(std::vector<float>& out) override;
    void reset() override;

private:
    explicit SoxrConverter(const AudioFormat& input);
    void mixDown(const PcmBuffer& input);
    void collect(const float* in, std::size_t frames, std::vector<float>& out);

    AudioFormat input_;
    double ratio_ = 1;
    soxr* soxr_ = nullptr; // none when passing 16 kHz through
    std::vector<float> mono_;
    std::vector<double> sums_;
};

} // namespace korvu::audio
