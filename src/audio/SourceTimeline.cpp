/*
 * Turns stamped capture buffers into 16 kHz mono samples at integer positions. append() compares a
 * buffer's stamp with expectedPosition(), ends or opens a span if needed, feeds the offset to the
 * drift fit and hands the buffer to convert(); emit() then moves samples from pending_, through a
 * running correction if there is one, to place_. Stamps decide where a span starts and how much
 * correction is owed, while cursor_ alone decides where its later samples go. end() sends the
 * converter's remainder down the same path and raises floor_, below which later spans are cut off.
 * Jumps, corrections and fades are counted in 16 kHz samples, whatever the input rate.
 */
#include "audio/SourceTimeline.h"

#include "audio/SoxrConverter.h"
#include "core/Error.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korvu::audio {

namespace {

// The limit keeps a position derived from an accepted stamp well inside what roundToInt() can
// return.
bool usableStamp(double stamp) {
    return std::isfinite(stamp) && std::abs(stamp) <= SourceTimeline::stampLimit;
}

// Rounds half away from zero; callers keep the value far inside the 64-bit range.
std::int64_t roundToInt(double value) {
    return std::llround(value);
}

// Truncation equals the floor here, because position_ starts at 0 and never becomes negative.
std::int64_t wholePart(double position) {
    return static_cast<std::int64_t>(position);
}

const ConverterFactory& defaultFactory() {
    static const ConverterFactory factory = [](const AudioFormat& input) {
        return SoxrConverter::make(input);
    };
    return factory;
}

void zeroNonFinite(float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
            samples[i] = 0;
}

} // namespace

const AudioFormat& SourceTimeline::format() {
    static const AudioFormat timelineFormat = AudioFormat::floatNonInterleaved(16000, 1);
    return timelineFormat;
}

SourceTimeline::SourceTimeline(Place place, FadeOut fadeOut, ConverterFactory makeConverter)
    : place_(std::move(place)), fadeOut_(std::move(fadeOut)),
      makeConverter_(makeConverter ? std::move(makeConverter) : defaultFactory()) {}

// The stamp the next buffer should carry: the anchor, plus the frames received scaled to 16 kHz,
// plus the booked corrections (insertions positive, removals negative). An anchor of 100, 4800
// frames at 48 kHz and one removal give 100 + 1600 - 1 = 1699.
double SourceTimeline::expectedPosition() const {
    return anchorStamp_ + static_cast<double>(framesSinceAnchor_) * 16000.0 / inputRate_ +
           static_cast<double>(corrections_);
}

bool SourceTimeline::append(const PcmBuffer& buffer, double stamp) {
    const std::int64_t frames = buffer.frameLength();
    if (frames == 0)
        return true;

    const AudioFormatKey key(buffer.format());
    if (!key_ || !(*key_ == key)) {
        // Has to run while converter_ is still the old one, since end() drains the tail of the old
        // span from it.
        end(true);
        key_ = key;
        inputRate_ = key.sampleRate;
        converter_.reset();
        shift_ = 0;
        convertible_ = true;
        if (!(key == AudioFormatKey(format()))) {
            try {
                converter_ = makeConverter_(buffer.format());
            } catch (const Error&) {
                converter_.reset();
            }
            if (!converter_) {
                // Kept until the format changes, so further buffers of this format are refused
                // without asking the factory again.
                convertible_ = false;
            } else {
                // Measured on a second converter from the same factory, so the impulse never
                // enters converter_.
                shift_ = measureShift(buffer.format(), makeConverter_);
            }
        }
    }
    if (!convertible_)
        return false;

    if (!usableStamp(stamp)) {
        if (!anchored_)
            return true;
        // With the expected position as its stamp, the buffer shows no jump and simply continues
        // the span.
        stamp = expectedPosition();
        if (!usableStamp(stamp))
            return true;
    }

    if (anchored_) {
        const double expected = expectedPosition();
        // An offset of exactly 320 still continues the span.
        if (std::abs(expected - stamp) > jumpSamples) {
            if (stamp > expected)
                ++counts_.gaps;
            else
                ++counts_.overlaps;
            end(true);
        }
    }

    if (!anchored_) {
        anchored_ = true;
        anchorStamp_ = stamp;
        framesSinceAnchor_ = 0;
        corrections_ = 0;
        owed_ = 0;
        // Lets the first correction of a span start without waiting out the spacing.
        sinceCorrection_ = correctionSpacing;
        drift_.clear();
        // Converted sound comes out shift_ samples late, so the span starts that much earlier:
        // stamp 1000.4 with a shift of 10 starts at 990.
        cursor_ = roundToInt(stamp - shift_);
        fadeInLeft_ = placedAny_ ? fadeSamples : 0;
    } else {
        const double x = (stamp - anchorStamp_) / 16000.0;
        // Taking corrections_ out again gives the offset of the raw frame count, which is a
        // straight line for a steady clock error. Left in, they would bend the line being fitted.
        const double y = expectedPosition() - static_cast<double>(corrections_) - stamp;
        drift_.add(x, y);
        if (auto line = drift_.fit(x)) {
            counts_.driftPpm = line->slope / 16000.0 * 1'000'000.0;
            // x is in seconds, so adding the slope looks one second ahead. An offset of 5 growing
            // by 4 per second makes 9, above the limit of 8: f is 5 and five removals are booked.
            // An offset of 3 with the same slope waits.
            const double corrected = line->value + static_cast<double>(corrections_);
            // A fit of stamps within the jump limit stays small; anything else is not a drift.
            if (std::abs(corrected + line->slope) > driftLimit && std::abs(corrected) < 1e9) {
                const std::int64_t f = roundToInt(corrected);
                corrections_ -= f;
                owed_ -= f;
            }
        }
    }

    // Must come after the stamp checks, which need the position of this buffer's first frame and
    // not of its end.
    framesSinceAnchor_ += frames;

    if (!convert(buffer)) {
        end(true);
        return false;
    }
    pending_.insert(pending_.end(), converted_.begin(), converted_.end());
    emit(false);
    return true;
}

bool SourceTimeline::convert(const PcmBuffer& buffer) {
    converted_.clear();
    if (!converter_) {
        const float* data = buffer.floatData(0);
        if (!data)
            return true;
        converted_.assign(data, data + buffer.frameLength());
        zeroNonFinite(converted_.data(), converted_.size());
        return true;
    }
    try {
        converter_->push(buffer, converted_);
    } catch (const Error&) {
        // Discards what the converter wrote before it threw, so no part of the failed buffer is
        // placed.
        converted_.clear();
        return false;
    }
    return true;
}

// Copies samples straight through, or reads them at a fractional position_ while a correction
// runs. Unless `final` is set, an unfinished correction and its unread input stay for the next
// call.
void SourceTimeline::emit(bool final) {
    const auto count = static_cast<std::int64_t>(pending_.size());
    output_.clear();
    output_.reserve(pending_.size() + static_cast<std::size_t>(std::abs(owed_)) + 1);

    for (;;) {
        if (!correction_ && owed_ != 0 && sinceCorrection_ >= correctionSpacing &&
            wholePart(position_) < count) {
            const std::int64_t d = owed_ > 0 ? 1 : -1;
            owed_ -= d;
            sinceCorrection_ = 0;
            // An insertion spreads 159 input samples over 160 outputs (step -1/160); a removal
            // squeezes 161 into 160.
            correction_ =
                Correction{-static_cast<double>(d) / correctionSamples, correctionSamples};
            if (d > 0)
                ++counts_.inserted;
            else
                ++counts_.removed;
        }
        if (correction_) {
            const std::int64_t i = wholePart(position_);
            // Interpolation needs the sample after i, so the newest one waits for the next buffer.
            // In a final emission it is paired with itself instead.
            if (i >= count || (!final && i + 1 >= count))
                break;
            const std::int64_t j = i + 1 < count ? i + 1 : i;
            const float a = pending_[static_cast<std::size_t>(i)];
            const float b = pending_[static_cast<std::size_t>(j)];
            output_.push_back(a + (b - a) * static_cast<float>(position_ - static_cast<double>(i)));
            position_ += 1 + correction_->step;
            ++sinceCorrection_;
            if (--correction_->left == 0) {
                // Clears the rounding error of 160 additions, so copying resumes on a whole
                // sample.
                position_ = std::round(position_);
                correction_.reset();
            }
            continue;
        }
        const std::int64_t i = wholePart(position_);
        // While more is owed, copying stops where the next correction may start. A finished
        // correction leaves sinceCorrection_ at 160, so 640 samples are copied and starts lie 800
        // apart.
        const std::int64_t stop =
            owed_ == 0 ? count : std::min(i + correctionSpacing - sinceCorrection_, count);
        if (stop > i) {
            output_.insert(output_.end(), pending_.begin() + i, pending_.begin() + stop);
            sinceCorrection_ += stop - i;
            position_ = static_cast<double>(stop);
        }
        if (stop >= count || stop <= i)
            break;
    }

    // A removal can carry position_ slightly past the last sample; the excess is kept for the next
    // call.
    const std::int64_t consumed = std::min(count, wholePart(position_));
    pending_.erase(pending_.begin(), pending_.begin() + consumed);
    position_ -= static_cast<double>(consumed);
    if (final) {
        pending_.clear();
        position_ = 0;
        correction_.reset();
        owed_ = 0;
    }
    if (output_.empty())
        return;

    std::int64_t start = cursor_;
    // Counts the whole output, including samples cut off at the floor below, so the rest keeps its
    // place in time.
    cursor_ += static_cast<std::int64_t>(output_.size());
    placedAny_ = true;
    std::size_t first = 0;
    if (start < floor_) {
        // floor_ - start may exceed the 64-bit range only while floor_ is still the minimum.
        const auto below = static_cast<std::uint64_t>(floor_) - static_cast<std::uint64_t>(start);
        const std::size_t dropped =
            static_cast<std::size_t>(std::min<std::uint64_t>(output_.size(), below));
        counts_.overlapSamples += static_cast<std::int64_t>(dropped);
        first = dropped;
        start += static_cast<std::int64_t>(dropped);
        if (first == output_.size())
            return;
    }
    std::span<float> samples(output_.data() + first, output_.size() - first);
    // Runs after the cut at the floor, so dropped samples use up none of the ramp. The gains go
    // from 1/81 to 80/81, and fadeInLeft_ carries the ramp across emissions.
    if (fadeInLeft_ > 0) {
        const auto shaped =
            std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), fadeInLeft_);
        for (std::int64_t k = 0; k < shaped; ++k)
            samples[static_cast<std::size_t>(k)] *=
                static_cast<float>(fadeSamples - fadeInLeft_ + k + 1) /
                static_cast<float>(fadeSamples + 1);
        fadeInLeft_ =
            std::max<std::int64_t>(fadeInLeft_ - static_cast<std::int64_t>(samples.size()), 0);
    }
    place_(start, samples);
}

void SourceTimeline::end(bool fading) {
    if (!anchored_)
        return;
    std::vector<float> drained;
    if (converter_) {
        try {
            converter_->drain(drained);
        } catch (const Error&) {
            // What the filter held is lost; the span still ends cleanly.
        }
        converter_->reset();
    }
    pending_.insert(pending_.end(), drained.begin(), drained.end());
    emit(true);
    // Only after the final emission is cursor_ the true end of the span, which both the fade and
    // floor_ rely on.
    if (fading)
        fadeOut_(cursor_, fadeSamples);
    anchored_ = false;
    floor_ = std::max(floor_, cursor_);
}

double SourceTimeline::measureShift(const AudioFormat& input) {
    return measureShift(input, defaultFactory());
}

double SourceTimeline::measureShift(const AudioFormat& input,
                                    const ConverterFactory& makeConverter) {
    const double rate = input.sampleRate;
    // The negated form also refuses a NaN rate, and the upper bound limits the impulse buffer to a
    // million frames.
    if (!(rate > 0 && rate <= 1e7) || input.channels == 0)
        return 0;
    try {
        const AudioFormat floatFormat = AudioFormat::floatNonInterleaved(rate, input.channels);
        auto converter = makeConverter(floatFormat);
        if (!converter)
            return 0;
        // 100 ms of input with the impulse at 10 ms. At 48 kHz that is frame 480 of 4800, due at
        // output sample 160; a peak at 165 means a shift of 5.
        const auto frames = std::max<std::int64_t>(static_cast<std::int64_t>(rate / 10), 2);
        const auto impulseAt = static_cast<std::int64_t>(rate / 100);
        PcmBuffer impulse(floatFormat, frames);
        impulse.setFrameLength(frames);
        for (std::uint32_t c = 0; c < input.channels; ++c)
            impulse.floatData(c)[impulseAt] = 1;
        std::vector<float> out;
        converter->push(impulse, out);
        converter->drain(out);
        if (out.empty())
            return 0;
        std::size_t peak = 0;
        float largest = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float magnitude = std::abs(out[i]);
            if (magnitude > largest) {
                largest = magnitude;
                peak = i;
            }
        }
        if (!(largest > 0))
            return 0;
        return static_cast<double>(roundToInt(static_cast<double>(peak) -
                                              static_cast<double>(impulseAt) * 16000.0 / rate));
    } catch (const Error&) {
        return 0;
    }
}

void SourceTimeline::silenceNonFinite(PcmBuffer& buffer) {
    if (buffer.format().commonFormat != CommonFormat::float32)
        return;
    // A plane may interleave several samples per frame, hence the stride.
    const auto count = static_cast<std::size_t>(buffer.frameLength()) * buffer.planeStride();
    for (std::uint32_t p = 0; p < buffer.planeCount(); ++p)
        zeroNonFinite(buffer.floatData(p), count);
}

} // namespace korvu::audio
