#pragma once

#include "audio/AudioFormatKey.h"
#include "audio/DriftLine.h"
#include "audio/PcmBuffer.h"
#include "audio/SampleRateConverter.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvu::audio {

// Places one source's capture buffers on the recording's 16 kHz timeline: converts them to
// 16 kHz mono float (compensating the converter's delay), lays the samples out consecutively
// within a span, opens a new span on a jump of the stamps, works off slow clock drift one
// sample at a time and never writes twice over positions an earlier span covered.
// Used on the capture queue only.
class SourceTimeline final {
public:
    static constexpr double jumpSamples = 320;
    static constexpr std::int64_t fadeSamples = 80;
    static constexpr std::int64_t correctionSamples = 160;
    static constexpr std::int64_t correctionSpacing = 800;
    static constexpr double driftLimit = 8;
    // Stamps farther than this from position 0 (ten three-hour recordings) cannot come from a
    // working clock; they are handled like stamps that are not finite.
    static constexpr double stampLimit = 1'728'000'000;

    // 16 kHz, mono, 32-bit float, non-interleaved.
    static const AudioFormat& format();

    struct Counts {
        std::int64_t gaps = 0;
        std::int64_t overlaps = 0;
        std::int64_t inserted = 0;
        std::int64_t removed = 0;
        std::int64_t overlapSamples = 0;
        std::optional<double> driftPpm;
    };

    // place(start, samples): samples for positions start, start + 1, ... (start may be
    // negative). fadeOut(end, length): fade out the `length` samples before `end`.
    using Place = std::function<void(std::int64_t start, std::span<const float> samples)>;
    using FadeOut = std::function<void(std::int64_t end, std::int64_t length)>;

    // `makeConverter` defaults to the libsoxr converter.
    SourceTimeline(Place place, FadeOut fadeOut, ConverterFactory makeConverter = {});
    SourceTimeline(const SourceTimeline&) = delete;
    SourceTimeline& operator=(const SourceTimeline&) = delete;

    // One capture buffer and the timeline position of its first frame. False when its format
    // cannot be converted or its conversion failed (nothing of it is placed).
    bool append(const PcmBuffer& buffer, double stamp);
    // Ends the open span: drains the converter, places the rest and, when fading, asks for a
    // fade-out at the end.
    void end(bool fading);

    const Counts& counts() const noexcept { return counts_; }

    // The delay of the default converter for `input`, in output samples (0 when it cannot be
    // measured): where an impulse comes out against where its input time puts it.
    static double measureShift(const AudioFormat& input);
    static double measureShift(const AudioFormat& input, const ConverterFactory& makeConverter);
    // Turns infinities and not-a-number samples of a float buffer into 0.
    static void silenceNonFinite(PcmBuffer& buffer);

private:
    struct Correction {
        double step = 0;
        std::int64_t left = 0;
    };

    double expectedPosition() const;
    bool convert(const PcmBuffer& buffer);
    void emit(bool final);

    Counts counts_;
    Place place_;
    FadeOut fadeOut_;
    ConverterFactory makeConverter_;
    std::optional<AudioFormatKey> key_;
    double inputRate_ = 16000;
    std::unique_ptr<SampleRateConverter> converter_;
    bool convertible_ = true;
    double shift_ = 0;
    bool anchored_ = false;
    double anchorStamp_ = 0;
    std::int64_t framesSinceAnchor_ = 0;
    std::int64_t corrections_ = 0;
    std::int64_t owed_ = 0;
    std::int64_t sinceCorrection_ = correctionSpacing;
    std::int64_t cursor_ = 0;
    std::int64_t floor_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t fadeInLeft_ = 0;
    bool placedAny_ = false;
    DriftLine drift_;
    std::vector<float> pending_;
    double position_ = 0;
    std::optional<Correction> correction_;

    std::vector<float> converted_; // this buffer's converted samples, reused
    std::vector<float> output_;    // one emission's output, reused
};

} // namespace korvu::audio
