/*
 * Turns PCM buffers of one fixed format into 16 kHz mono float samples, appended to the caller's
 * vector. push checks the buffer's format and averages its channels into mono_; 16 kHz input is
 * copied on from there, while other rates go through collect, which feeds soxr and gathers what it
 * returns. The resampler keeps history between calls, so a converter serves one continuous stream.
 * drain fetches the tail after the last push, and reset prepares for a new stream. Failures are
 * thrown as Error.
 */
#include "audio/SoxrConverter.h"

#include "core/Error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <soxr.h>

namespace korvu::audio {

namespace {

constexpr double outputRate = 16000;

Error failure(std::int64_t code, const std::string& message) {
    return Error("KorvuAudio", code, message);
}

// Integers are divided by the size of their lowest value, so for 16 bits -32768 gives -1.0 and
// 32767 about 0.99997. A NaN or infinity becomes 0 here, before summing, so that one bad channel
// does not spoil the whole frame.
template <typename T> double sampleValue(T v) {
    if constexpr (std::is_same_v<T, std::int16_t>) {
        return v / 32768.0;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return v / 2147483648.0;
    } else {
        return std::isfinite(v) ? static_cast<double>(v) : 0.0;
    }
}

// Averages the channels of `frames` frames into `mono`.
template <typename T>
void average(const PcmBuffer& input, std::size_t frames, float* mono, std::vector<double>& sums) {
    const std::uint32_t channels = input.format().channels;
    const double scale = 1.0 / channels;
    auto store = [](double v) {
        // Values beyond float range would be undefined to convert; a NaN from overflowing sums
        // is silence.
        if (std::isnan(v))
            return 0.0f;
        return static_cast<float>(std::clamp(v, -double(FLT_MAX), double(FLT_MAX)));
    };
    if constexpr (std::is_same_v<T, float>) {
        // One float channel (either layout): only non-finite samples change, and a float loop
        // does that several samples at a time.
        if (channels == 1) {
            const float* data = static_cast<const float*>(input.planeData(0));
            for (std::size_t f = 0; f < frames; ++f)
                mono[f] = std::isfinite(data[f]) ? data[f] : 0.0f;
            return;
        }
    }
    if (input.format().interleaved) {
        const T* data = static_cast<const T*>(input.planeData(0));
        for (std::size_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c)
                sum += sampleValue(data[f * channels + c]);
            mono[f] = store(channels == 1 ? sum : sum * scale);
        }
        return;
    }
    const T* first = static_cast<const T*>(input.planeData(0));
    if (channels == 1) {
        for (std::size_t f = 0; f < frames; ++f)
            mono[f] = store(sampleValue(first[f]));
        return;
    }
    // Separate planes are summed one after another, which reads memory in order. sums is storage
    // kept between buffers, so assign must clear the previous totals.
    sums.assign(frames, 0.0);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const T* data = static_cast<const T*>(input.planeData(c));
        for (std::size_t f = 0; f < frames; ++f)
            sums[f] += sampleValue(data[f]);
    }
    for (std::size_t f = 0; f < frames; ++f)
        mono[f] = store(sums[f] * scale);
}

} // namespace

std::unique_ptr<SoxrConverter> SoxrConverter::make(const AudioFormat& input) {
    if (input.channels == 0 || input.channels > 1024)
        throw failure(10, "no converter for " + std::to_string(input.channels) + " channels");
    if (input.commonFormat == CommonFormat::other)
        throw failure(11, "no converter for this sample type");
    // The range is tested positively and then negated because NaN fails every comparison: it is
    // refused here, where a test for "too low or too high" would let it in.
    if (!(input.sampleRate >= 1000 && input.sampleRate <= 1'000'000))
        throw failure(12, "no converter for this sample rate");
    return std::unique_ptr<SoxrConverter>(new SoxrConverter(input));
}

SoxrConverter::SoxrConverter(const AudioFormat& input) : input_(input) {
    // Output frames per input frame, 1/3 for 48 kHz; collect sizes its output room with it.
    ratio_ = outputRate / input.sampleRate;
    // Leaving soxr_ null is what marks the pass-through case in the other methods.
    if (input.sampleRate == outputRate)
        return;
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // Small transform blocks: the same filter, but far less output held back inside the
    // resampler (at 8 kHz about 50 ms instead of 115 ms), so each buffer's audio reaches the
    // timeline before the mixer's 300 ms flush lag closes its blocks.
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 10;
    soxr_ = soxr_create(input.sampleRate, outputRate, 1, &error, &io, &quality, &runtime);
    // The destructor does not run when a constructor throws, so a handle has to be freed here.
    if (error || !soxr_) {
        if (soxr_)
            soxr_delete(soxr_);
        throw failure(13, std::string("the resampler could not be made: ") +
                              (error ? error : "unknown"));
    }
}

SoxrConverter::~SoxrConverter() {
    if (soxr_)
        soxr_delete(soxr_);
}

void SoxrConverter::mixDown(const PcmBuffer& input) {
    const auto frames = static_cast<std::size_t>(input.frameLength());
    // Resized before the early return, so that push sees an empty mono_ for an empty buffer and
    // not the samples of the one before.
    mono_.resize(frames);
    if (frames == 0)
        return;
    switch (input_.commonFormat) {
    case CommonFormat::float32:
        average<float>(input, frames, mono_.data(), sums_);
        break;
    case CommonFormat::float64:
        average<double>(input, frames, mono_.data(), sums_);
        break;
    case CommonFormat::int16:
        average<std::int16_t>(input, frames, mono_.data(), sums_);
        break;
    case CommonFormat::int32:
        average<std::int32_t>(input, frames, mono_.data(), sums_);
        break;
    case CommonFormat::other:
        break;
    }
}

// A null `in` tells soxr that the input has ended. After the samples of a push are used up, `in`
// is still non-null, so a further round asks for more output without ending the stream.
void SoxrConverter::collect(const float* in, std::size_t frames, std::vector<float>& out) {
    // Room for what this input gives plus what the filter may still hold back.
    const std::size_t room = static_cast<std::size_t>(std::ceil(frames * ratio_)) + 256;
    // For 480 frames at 48 kHz, room is 160 + 256 = 416 samples a round.
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + room);
        std::size_t taken = 0, made = 0;
        soxr_error_t error =
            soxr_process(soxr_, in, in ? frames : 0, &taken, out.data() + used, room, &made);
        // Cut back to what was made before the error check, so a throw leaves no padding in `out`.
        out.resize(used + made);
        if (error)
            throw failure(14, std::string("resampling failed: ") + error);
        if (in) {
            in += taken;
            frames -= taken;
        }
        // Output that fills the room exactly may have more waiting behind it, so only a short
        // result ends the loop.
        if (frames == 0 && made < room)
            return;
        if (!in && made == 0)
            return;
    }
}

void SoxrConverter::push(const PcmBuffer& input, std::vector<float>& out) {
    const AudioFormat& f = input.format();
    // mixDown picks the sample type from input_, not from the buffer, so a mismatch has to stop
    // here or the planes would be read as the wrong type.
    if (f.sampleRate != input_.sampleRate || f.channels != input_.channels ||
        f.commonFormat != input_.commonFormat || f.interleaved != input_.interleaved)
        throw failure(15, "a buffer of another format reached the converter");
    mixDown(input);
    if (!soxr_) {
        out.insert(out.end(), mono_.begin(), mono_.end());
        return;
    }
    // An empty vector may have a null data pointer, which collect would take for the end of the
    // stream.
    if (mono_.empty())
        return;
    collect(mono_.data(), mono_.size(), out);
}

void SoxrConverter::pushMono(const float* samples, std::size_t frames, std::vector<float>& out) {
    // The layout is not compared, since one channel is stored the same way in both.
    if (input_.channels != 1 || input_.commonFormat != CommonFormat::float32)
        throw failure(15, "a buffer of another format reached the converter");
    if (frames == 0)
        return;
    if (!soxr_) {
        out.insert(out.end(), samples, samples + frames);
        return;
    }
    collect(samples, frames, out);
}

// Ends the stream inside the resampler; call reset before pushing again.
void SoxrConverter::drain(std::vector<float>& out) {
    if (!soxr_)
        return;
    collect(nullptr, 0, out);
}

void SoxrConverter::reset() {
    if (soxr_)
        soxr_clear(soxr_);
}

} // namespace korvu::audio
