/*
 * Drives SourceTimeline with synthetic buffers and chosen stamps, and checks what reaches its
 * callbacks. Owner stands in for the recording: it stores placed samples by position, along with
 * the start of each placement and the fade-out requests, so tests can ask what lies at a position
 * or whether one was written twice. Most expectations are exact positions worked out from the
 * stamps; tests that run the real converter or the drift fit allow small tolerances. A later
 * span's first placed sample has a gain of 1/81, which several tests use to recognise a new span.
 */
#include "audio/SourceTimeline.h"
#include "core/Error.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <numbers>

namespace korvu::audio {
namespace {

// What a timeline handed to its owner: samples by position and the fade-out requests.
struct Owner {
    std::map<std::int64_t, float> samples;
    std::vector<std::pair<std::int64_t, std::int64_t>> fades;
    std::vector<std::int64_t> starts;
    // Should stay 0 in every scenario, as spans must not overlap in what they place.
    std::int64_t writtenTwice = 0;

    SourceTimeline timeline(ConverterFactory factory = {}) {
        // The class can be neither copied nor moved, so this relies on the returned object being
        // built directly in the caller's variable. The callbacks capture `this`, so the Owner has
        // to stay in place for as long as the timeline is used.
        return SourceTimeline(
            [this](std::int64_t start, std::span<const float> s) {
                starts.push_back(start);
                for (std::size_t i = 0; i < s.size(); ++i) {
                    // emplace keeps the first value at a position, so a second write is counted
                    // but does not hide what was there.
                    auto [it, fresh] = samples.emplace(start + std::int64_t(i), s[i]);
                    if (!fresh)
                        ++writtenTwice;
                }
            },
            [this](std::int64_t end, std::int64_t length) { fades.emplace_back(end, length); },
            std::move(factory));
    }
    // Magnitude at p, -1 where nothing was placed.
    float magnitude(std::int64_t p) const {
        auto it = samples.find(p);
        // -1 loses against any placed sample, even a silent one, so peakNear() prefers positions
        // that were written.
        return it == samples.end() ? -1.0f : std::abs(it->second);
    }
    // The position in n - 4 ... n + 4 with the largest magnitude, the first on ties.
    std::int64_t peakNear(std::int64_t n) const {
        std::int64_t best = n - 4;
        for (std::int64_t p = n - 4; p <= n + 4; ++p)
            if (magnitude(p) > magnitude(best))
                best = p;
        return best;
    }
    float at(std::int64_t p) const {
        auto it = samples.find(p);
        // NaN compares unequal to everything, so an expectation on a position that was not placed
        // fails instead of matching a real 0.
        return it == samples.end() ? std::numeric_limits<float>::quiet_NaN() : it->second;
    }
};

PcmBuffer buffer(AudioFormat format, std::int64_t frames,
                 const std::function<float(std::int64_t)>& f) {
    PcmBuffer b(format, frames);
    b.setFrameLength(frames);
    // f receives the frame index, not the sample index, so the channels of a frame carry the same
    // value in interleaved and planar layouts alike.
    for (std::uint32_t p = 0; p < b.planeCount(); ++p)
        for (std::int64_t i = 0; i < frames * b.planeStride(); ++i)
            b.floatData(p)[i] = f(i / b.planeStride());
    return b;
}

PcmBuffer mono16k(std::int64_t frames, float value = 0.5f) {
    return buffer(SourceTimeline::format(), frames, [value](std::int64_t) { return value; });
}

TEST(SourceTimeline, SixteenKilohertzMonoIsCopiedAtTheRoundedStamp) {
    struct Case {
        double stamp;
        std::int64_t first;
    };
    // The halves round away from zero: 100.5 goes to 101 and -2.5 to -3, not to the even
    // neighbour.
    for (const Case c :
         {Case{100.4, 100}, Case{100.5, 101}, Case{-0.5, -1}, Case{-2.5, -3}, Case{0, 0}}) {
        Owner owner;
        auto timeline = owner.timeline();
        // A ramp from 0.01 to 0.10 makes a shift by one sample visible, which a constant would
        // not.
        auto b =
            buffer(SourceTimeline::format(), 10, [](std::int64_t i) { return 0.01f * (i + 1); });
        ASSERT_TRUE(timeline.append(b, c.stamp));
        ASSERT_EQ(owner.starts.size(), 1u) << c.stamp;
        EXPECT_EQ(owner.starts[0], c.first) << c.stamp;
        for (int i = 0; i < 10; ++i)
            EXPECT_FLOAT_EQ(owner.at(c.first + i), 0.01f * (i + 1));
    }
}

TEST(SourceTimeline, JumpsBeyond320SamplesEndTheSpan) {
    struct Case {
        double delta;
        std::int64_t gaps, overlaps;
    };
    // The first buffer ends at 1600, so delta is exactly the distance between the second stamp and
    // the expected position. 320 itself must not count as a jump.
    for (const Case c : {Case{320, 0, 0}, Case{321, 1, 0}, Case{-320, 0, 0}, Case{-321, 0, 1},
                         Case{319.9, 0, 0}, Case{5000, 1, 0}}) {
        Owner owner;
        auto timeline = owner.timeline();
        ASSERT_TRUE(timeline.append(mono16k(1600), 0));
        ASSERT_TRUE(timeline.append(mono16k(1600), 1600 + c.delta));
        EXPECT_EQ(timeline.counts().gaps, c.gaps) << c.delta;
        EXPECT_EQ(timeline.counts().overlaps, c.overlaps) << c.delta;
        // Ending the first span adds no placement of its own: without a converter nothing is left
        // to drain, and an empty emission returns before calling the owner.
        ASSERT_EQ(owner.starts.size(), 2u);
        if (c.gaps + c.overlaps == 0) {
            EXPECT_EQ(owner.starts[1], 1600) << c.delta; // stamps do not move a span
            EXPECT_TRUE(owner.fades.empty());
        } else {
            // The old span fades out at its end; the new one opens at the stamp, faded in.
            ASSERT_EQ(owner.fades.size(), 1u);
            EXPECT_EQ(owner.fades[0], std::make_pair(std::int64_t{1600}, std::int64_t{80}));
            const auto opened = std::llround(1600 + c.delta);
            // For -321 the new span opens at 1279, but its first 321 samples lie below the floor
            // at 1600 and are cut off.
            const std::int64_t first = std::max<std::int64_t>(opened, 1600);
            EXPECT_EQ(owner.starts[1], first) << c.delta;
            EXPECT_FLOAT_EQ(owner.at(first), 0.5f / 81);
        }
        EXPECT_EQ(owner.writtenTwice, 0);
    }
}

TEST(SourceTimeline, OverlapNeverWritesBelowTheFloor) {
    Owner owner;
    auto timeline = owner.timeline();
    ASSERT_TRUE(timeline.append(mono16k(1600, 0.25f), 0));
    // Of the 1000 samples from 1200 on, the first 400 are dropped and the other 600 land at 1600
    // to 2199.
    ASSERT_TRUE(timeline.append(mono16k(1000, 0.75f), 1200)); // 400 samples back
    EXPECT_EQ(timeline.counts().overlaps, 1);
    EXPECT_EQ(timeline.counts().overlapSamples, 400);
    EXPECT_EQ(owner.writtenTwice, 0);
    for (std::int64_t p = 1200; p < 1600; ++p)
        ASSERT_FLOAT_EQ(owner.at(p), 0.25f);
    // The fade-in shapes the first samples actually placed.
    EXPECT_FLOAT_EQ(owner.at(1600), 0.75f * 1 / 81);
    // The last step of the ramp is 80/81, so full level is first reached at the 81st placed
    // sample.
    EXPECT_FLOAT_EQ(owner.at(1679), 0.75f * 80 / 81);
    EXPECT_FLOAT_EQ(owner.at(1680), 0.75f);
    EXPECT_EQ(owner.at(2199), 0.75f);
    EXPECT_TRUE(std::isnan(owner.at(2200)));

    // A span lying wholly below the floor places nothing.
    timeline.end(true);
    // The floor is now 2200, so the 500 samples at 0 to 499 are dropped whole and raise the count
    // from 400 to 900.
    ASSERT_TRUE(timeline.append(mono16k(500, 1.0f), 0));
    EXPECT_EQ(timeline.counts().overlapSamples, 900);
    EXPECT_EQ(owner.writtenTwice, 0);
}

TEST(SourceTimeline, LaterSpansFadeInAcrossEmissions) {
    Owner owner;
    auto timeline = owner.timeline();
    // Shorter than the 80-sample fade on purpose: the request at the end still names position 50
    // as the end.
    ASSERT_TRUE(timeline.append(mono16k(50, 1.0f), 0));
    EXPECT_FLOAT_EQ(owner.at(0), 1.0f); // the first span starts at full level
    timeline.end(true);
    ASSERT_EQ(owner.fades.size(), 1u);
    EXPECT_EQ(owner.fades[0].first, 50);
    // With 30 samples per buffer the ramp is spread over three emissions, leaving 50, 20 and then
    // 0 of its 80 steps.
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(timeline.append(mono16k(30, 1.0f), 1000 + 30 * k));
    for (int k = 0; k < 80; ++k)
        ASSERT_FLOAT_EQ(owner.at(1000 + k), float(k + 1) / 81) << k;
    for (int k = 80; k < 120; ++k)
        ASSERT_FLOAT_EQ(owner.at(1000 + k), 1.0f) << k;
    timeline.end(false);
    EXPECT_EQ(owner.fades.size(), 1u); // an end without fading asks for none
}

// A slow sawtooth: its step reveals every interpolated correction in the output.
float saw(std::int64_t i) {
    // Rises by 2.5e-4 per sample from 0 to 0.99975 and then falls back to 0.
    return float(i % 4000) * 2.5e-4f;
}

TEST(SourceTimeline, DriftIsWorkedOffOneSampleAtATime) {
    struct Case {
        double ppm;
    };
    for (const Case c : {Case{500}, Case{-500}}) {
        Owner owner;
        auto timeline = owner.timeline();
        // At +500 ppm the source delivers 1.0005 frames per 16 kHz sample of stamp time, so its
        // frame count runs ahead of the stamps and samples have to be removed. At -500 ppm it
        // falls behind and samples are inserted.
        const double factor = 1 + c.ppm / 1e6;
        const std::int64_t frames = 160;
        std::int64_t sent = 0;
        for (int k = 0; k < 2000; ++k) { // 20 s
            auto b = buffer(SourceTimeline::format(), frames,
                            [sent](std::int64_t i) { return saw(sent + i); });
            ASSERT_TRUE(timeline.append(b, double(sent) / factor));
            sent += frames;
        }
        timeline.end(false);
        const auto& counts = timeline.counts();
        ASSERT_TRUE(counts.driftPpm);
        EXPECT_NEAR(*counts.driftPpm, c.ppm, 25) << c.ppm;
        // The slow drift must be handled by corrections alone, never by opening a new span.
        EXPECT_EQ(counts.gaps + counts.overlaps, 0);
        // About one sample in 2000, less the first second before a fit and the 8-sample slack.
        const std::int64_t done = c.ppm > 0 ? counts.removed : counts.inserted;
        EXPECT_EQ(c.ppm > 0 ? counts.inserted : counts.removed, 0) << c.ppm;
        EXPECT_GE(done, 140) << c.ppm;
        // 20 s are 320000 samples, and 500 ppm of that is 160, the most that could be due.
        EXPECT_LE(done, 160) << c.ppm;
        // The placed length follows the stamps, not the sample count.
        const auto placed = static_cast<std::int64_t>(owner.samples.size());
        EXPECT_NEAR(double(placed), double(sent) / factor, 12) << c.ppm;

        // Find the corrections in the sawtooth's step.
        std::vector<std::int64_t> runStarts;
        std::vector<std::int64_t> runLengths;
        std::int64_t inRun = 0;
        for (std::int64_t p = 1; p < placed; ++p) {
            const float d = owner.at(p) - owner.at(p - 1);
            // The fall of the sawtooth neither starts nor ends a run, so a correction that crosses
            // it still counts as one.
            const bool jumpOfSaw = std::abs(d) > 1e-3f;
            // A correction changes the step by 1/160, from 2.5e-4 by about 1.56e-6. The threshold
            // of 7e-7 is below half of that, yet above the rounding noise of floats near 1.
            const bool bent = !jumpOfSaw && std::abs(d - 2.5e-4f) > 7e-7f;
            if (bent) {
                if (inRun == 0)
                    runStarts.push_back(p);
                ++inRun;
                // Inserting reads slower (a smaller step), removing faster.
                ASSERT_EQ(d < 2.5e-4f, c.ppm < 0) << p;
            } else if (!jumpOfSaw && inRun > 0) {
                runLengths.push_back(inRun);
                inRun = 0;
            }
        }
        // Leaves room for a few corrections that the step test does not pick out.
        ASSERT_GE(runStarts.size(), std::size_t(done) - 10);
        // The spacing is measured from start to start, so it includes the 160 samples of the
        // correction itself.
        for (std::size_t i = 1; i < runStarts.size(); ++i)
            EXPECT_GE(runStarts[i] - runStarts[i - 1], 800) << i;
        for (std::int64_t length : runLengths)
            EXPECT_LE(length, 160);
    }
}

TEST(SourceTimeline, NoDriftNoCorrections) {
    Owner owner;
    auto timeline = owner.timeline();
    // The stamps match the frame count exactly, so each fitted point has an offset of 0.
    for (int k = 0; k < 1000; ++k)
        ASSERT_TRUE(timeline.append(mono16k(160), k * 160.0));
    EXPECT_EQ(timeline.counts().inserted + timeline.counts().removed, 0);
    // A fit must exist after 10 s; otherwise the absence of corrections would prove nothing about
    // the drift logic.
    ASSERT_TRUE(timeline.counts().driftPpm);
    EXPECT_NEAR(*timeline.counts().driftPpm, 0, 1e-6);
}

TEST(SourceTimeline, FirstSecondOfASpanMakesNoFit) {
    Owner owner;
    auto timeline = owner.timeline();
    // The opening buffer feeds no point: the first is at 0.01 s.
    for (int k = 0; k <= 100; ++k)
        ASSERT_TRUE(timeline.append(mono16k(160), k * 160.0));
    EXPECT_FALSE(timeline.counts().driftPpm); // 100 points, but only 0.99 s past the first
    // This buffer's point is at 1.01 s, a full second after the first one.
    ASSERT_TRUE(timeline.append(mono16k(160), 101 * 160.0));
    EXPECT_TRUE(timeline.counts().driftPpm);
}

AudioFormat floatFormat(double rate, std::uint32_t channels) {
    return AudioFormat::floatNonInterleaved(rate, channels);
}

// Impulses through the converter come out where their stamps put them, and priming and drain
// neither lose nor add samples.
TEST(SourceTimeline, ConverterDelayIsCompensated) {
    // Covers rates below and above 16 kHz, including two whose ratio to it is not a simple
    // fraction.
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
        Owner owner;
        auto timeline = owner.timeline();
        const std::int64_t frames = 1024;
        const int buffers = 60;
        // One impulse sits near the very start and one near the very end, so a loss in priming or
        // in draining would show as a missing or shifted peak.
        const std::int64_t firstImpulse = 10, lastImpulse = buffers * frames - 3;
        for (int k = 0; k < buffers; ++k) {
            auto b = buffer(floatFormat(rate, 2), frames, [&](std::int64_t i) {
                const std::int64_t n = k * frames + i;
                return n == firstImpulse || n == lastImpulse ? 0.5f : 0.0f;
            });
            ASSERT_TRUE(timeline.append(b, 16000 + k * frames * 16000.0 / rate));
        }
        timeline.end(false);
        auto peakNear = [&](double ideal) { return owner.peakNear(std::llround(ideal)); };
        const double first = 16000 + firstImpulse * 16000.0 / rate;
        const double last = 16000 + lastImpulse * 16000.0 / rate;
        // The measured shift and the start of the span are both rounded to whole samples, so the
        // peak may fall beside its ideal position.
        EXPECT_LE(std::abs(double(peakNear(first)) - first), 1.0) << rate;
        EXPECT_LE(std::abs(double(peakNear(last)) - last), 1.0) << rate;
        // The total shows whether the drain returns what the filter held: at 48 kHz, 61440 frames
        // must give about 20480 samples.
        const double expected = buffers * frames * 16000.0 / rate;
        EXPECT_NEAR(double(owner.samples.size()), expected, 1.0) << rate;
        EXPECT_EQ(owner.writtenTwice, 0);
    }
}

TEST(SourceTimeline, PrimingAndDrainAtFortyEightKilohertzAreExact) {
    Owner owner;
    auto timeline = owner.timeline();
    for (int k = 0; k < 30; ++k) {
        // Frame 10 is due at 3.33, thus position 16003. The last impulse is frame 29 * 1024 + 1021
        // = 30717, due at 10239, which is the final output sample at 26239.
        auto b = buffer(floatFormat(48000, 1), 1024, [k](std::int64_t i) {
            return (k == 0 && i == 10) || (k == 29 && i == 1021) ? 0.5f : 0.0f;
        });
        ASSERT_TRUE(timeline.append(b, 16000 + k * 1024 / 3.0));
    }
    timeline.end(false);
    // 30 * 1024 / 3 = 10240. A single buffer is not divisible by 3, so the converter has to carry
    // fractions from one to the next.
    EXPECT_EQ(owner.samples.size(), 10240u);
    EXPECT_EQ(owner.samples.begin()->first, 16000);
    EXPECT_EQ(owner.peakNear(16003), 16003);
    EXPECT_EQ(owner.peakNear(26239), 26239);
}

TEST(SourceTimeline, FormatChangeDrainsTheOldConverterIntoTheOldSpan) {
    Owner owner;
    auto timeline = owner.timeline();
    // 480 frames at 48 kHz are 160 output samples, so ten buffers reach exactly 1600.
    for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(timeline.append(
            buffer(floatFormat(48000, 1), 480, [](std::int64_t) { return 0.3f; }), k * 160.0));
    // The stamp fits the old span perfectly, so only the change of format can end it.
    ASSERT_TRUE(timeline.append(mono16k(160, 0.5f), 1600));
    // All 1600 converted samples of the first format arrived before the new span opened.
    EXPECT_EQ(owner.samples.size(), 1760u);
    EXPECT_EQ(owner.fades.size(), 1u);
    EXPECT_EQ(owner.fades[0].first, 1600);
    EXPECT_FLOAT_EQ(owner.at(1600), 0.5f / 81);
    EXPECT_EQ(owner.writtenTwice, 0);
}

TEST(SourceTimeline, UnconvertibleFormatsAndFailedConversions) {
    Owner owner;
    auto timeline = owner.timeline();
    PcmBuffer empty(SourceTimeline::format(), 0);
    // An empty buffer succeeds before its format or stamp is looked at.
    EXPECT_TRUE(timeline.append(empty, 0));
    PcmBuffer odd(AudioFormat{48000, 1, CommonFormat::other, false}, 480);
    odd.setFrameLength(480);
    // The first call finds the format unconvertible; the next two must be refused by the
    // remembered result.
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(timeline.append(odd, k * 160.0));
    PcmBuffer nanRate(floatFormat(std::nan(""), 1), 480);
    nanRate.setFrameLength(480);
    EXPECT_FALSE(timeline.append(nanRate, 0));
    // Refused formats must not block a usable one that follows.
    EXPECT_TRUE(timeline.append(mono16k(160), 480));
    EXPECT_EQ(owner.samples.size(), 160u);

    // A converter that fails on its second buffer: the span ends faded, the next buffer opens
    // a new one at its stamp.
    struct Failing : SampleRateConverter {
        // Counts per instance. The timeline measures the delay on a converter of its own, so that
        // push does not bring the real one closer to failing.
        int pushes = 0;
        void push(const PcmBuffer& input, std::vector<float>& out) override {
            if (++pushes == 2)
                throw Error("test", 1, "broken");
            // 48 kHz to 16 kHz by taking every third sample: no delay.
            for (std::int64_t i = 0; i < input.frameLength(); i += 3)
                out.push_back(input.floatData()[i]);
        }
        // Nothing is held back between pushes, so there is nothing to drain. The measuring impulse
        // at frame 480 comes out at sample 160, where it belongs, which gives a shift of 0.
        void drain(std::vector<float>&) override {}
        void reset() override {}
    };
    Owner failing;
    auto broken = failing.timeline([](const AudioFormat&) { return std::make_unique<Failing>(); });
    auto b = buffer(floatFormat(48000, 1), 480, [](std::int64_t) { return 0.5f; });
    EXPECT_TRUE(broken.append(b, 0));
    // The failed push ends the span at 160 and leaves nothing of this buffer behind.
    EXPECT_FALSE(broken.append(b, 160));
    EXPECT_EQ(failing.fades.size(), 1u);
    // No span is open now, so 1000 is taken as a new anchor and not compared with an expected
    // position.
    EXPECT_TRUE(broken.append(b, 1000));
    EXPECT_EQ(failing.starts.back(), 1000);
    EXPECT_FLOAT_EQ(failing.at(1000), 0.5f / 81);
}

TEST(SourceTimeline, NonFiniteSamplesBecomeSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // At 16 kHz the timeline copies and cleans the samples itself; at 48 kHz they pass through the
    // converter, where one NaN could otherwise spread over its neighbours.
    for (double rate : {16000.0, 48000.0}) {
        Owner owner;
        auto timeline = owner.timeline();
        for (int k = 0; k < 20; ++k) {
            auto b = buffer(floatFormat(rate, 1), 480, [&](std::int64_t i) {
                return i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
            });
            ASSERT_TRUE(timeline.append(b, k * 480 * 16000 / rate));
        }
        timeline.end(false);
        ASSERT_FALSE(owner.samples.empty());
        for (auto [p, v] : owner.samples)
            ASSERT_EQ(v, 0.0f) << rate << " at " << p;
    }
    // Two planes, so checking plane 1 shows that the cleaning goes beyond the first channel and
    // leaves finite neighbours alone.
    PcmBuffer b =
        buffer(floatFormat(48000, 2), 4, [&](std::int64_t i) { return i == 1 ? nan : 0.5f; });
    SourceTimeline::silenceNonFinite(b);
    EXPECT_EQ(b.floatData(1)[1], 0.0f);
    EXPECT_EQ(b.floatData(1)[2], 0.5f);
}

TEST(SourceTimeline, UnusableStampsContinueTheSpanOrAreDropped) {
    // Besides the values that are not finite, 1e15 would still fit a 64-bit integer but exceeds
    // stampLimit, and 9.3e18 would not fit at all.
    for (double stamp :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300,
          -1e300, 1e15, 9.3e18, -9.3e18}) {
        Owner owner;
        auto timeline = owner.timeline();
        EXPECT_TRUE(timeline.append(mono16k(160), stamp));
        EXPECT_TRUE(owner.samples.empty()) << stamp; // no span to continue: dropped
        ASSERT_TRUE(timeline.append(mono16k(160), 1000));
        // The open span covers 1000 to 1159, so the buffer must continue at 1160 whatever its
        // stamp says.
        EXPECT_TRUE(timeline.append(mono16k(160), stamp));
        EXPECT_EQ(owner.starts.back(), 1160) << stamp;
        EXPECT_EQ(timeline.counts().gaps + timeline.counts().overlaps, 0) << stamp;
    }
}

} // namespace
} // namespace korvu::audio
