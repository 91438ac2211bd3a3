/*
 * Checks the converter from hand-written sample values up to whole streams. The mixing tests run
 * at 16 kHz, where no filter is involved and the expected output can be worked out on paper. The
 * resampling tests compare two runs of the converter with each other, so they need no reference
 * data. A converter carries state from push to push, so runs that are compared use converters of
 * their own, or a reset in between. The last test goes through SourceTimeline, which measures the
 * converter's shift.
 */
#include "audio/SourceTimeline.h"
#include "audio/SoxrConverter.h"
#include "core/Error.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace korvu::audio {
namespace {

TEST(SoxrConverter, SixteenKilohertzIsMixedDownWithoutResampling) {
    struct Case {
        CommonFormat type;
        bool interleaved;
    };
    // A selection of sample types and layouts, so that the interleaved and the planar branch of
    // the mix both run.
    for (const Case c : {Case{CommonFormat::int16, true}, Case{CommonFormat::int16, false},
                         Case{CommonFormat::int32, true}, Case{CommonFormat::float32, true},
                         Case{CommonFormat::float64, false}}) {
        const AudioFormat format{16000, 2, c.type, c.interleaved};
        auto converter = SoxrConverter::make(format);
        PcmBuffer b(format, 3);
        b.setFrameLength(3);
        // Left, right per frame: the mean, not the sum, reaches the timeline.
        const double left[3] = {0.5, 0.25, -1.0}, right[3] = {0.5, -0.25, -0.5};
        for (int f = 0; f < 3; ++f) {
            for (int ch = 0; ch < 2; ++ch) {
                const double v = ch == 0 ? left[f] : right[f];
                // Interleaved, the right sample of frame 1 is index 3 of plane 0; in planes it is
                // index 1 of plane 1.
                const std::size_t plane = c.interleaved ? 0 : ch;
                const std::size_t index = c.interleaved ? f * 2 + ch : f;
                void* data = b.planeData(std::uint32_t(plane));
                switch (c.type) {
                case CommonFormat::int16:
                    // 0.5 is stored as 16384 and -1.0 as -32768. The cap is for 1.0, which would
                    // become 32768 and not fit.
                    static_cast<std::int16_t*>(data)[index] =
                        std::int16_t(v * 32768 > 32767 ? 32767 : v * 32768);
                    break;
                case CommonFormat::int32:
                    static_cast<std::int32_t*>(data)[index] = std::int32_t(
                        v * 2147483648.0 > 2147483647.0 ? 2147483647.0 : v * 2147483648.0);
                    break;
                case CommonFormat::float32:
                    static_cast<float*>(data)[index] = float(v);
                    break;
                default:
                    static_cast<double*>(data)[index] = v;
                }
            }
        }
        std::vector<float> out;
        converter->push(b, out);
        converter->drain(out);
        // Without a resampler one frame gives one sample, and drain has nothing to add.
        ASSERT_EQ(out.size(), 3u);
        // The means are (0.5 + 0.5) / 2 = 0.5, (0.25 - 0.25) / 2 = 0 and (-1 - 0.5) / 2 = -0.75; a
        // sum would give 1, 0 and -1.5. The tolerance leaves room for integer scaling.
        EXPECT_NEAR(out[0], 0.5, 1e-4);
        EXPECT_NEAR(out[1], 0.0, 1e-4);
        EXPECT_NEAR(out[2], -0.75, 1e-4);
    }
}

TEST(SoxrConverter, NonFiniteSamplesCountAsSilenceInTheMix) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint32_t channels;
        bool interleaved;
        std::vector<float> samples; // in the buffer's own order
        std::vector<float> mixed;
    };
    // A bad sample counts as 0 but its channel stays in the divisor: 0.75, NaN, 0.75 gives 1.5 / 3
    // = 0.5, not 0.75. The one-channel case takes the separate float loop in the converter, and
    // the planar case lists the left plane first, then the right.
    const Case cases[] = {
        {1, true, {0.5f, nan, -inf, 0.25f}, {0.5f, 0, 0, 0.25f}},
        {2, true, {0.5f, nan, inf, 0.25f, -inf, nan, 0.5f, -0.5f}, {0.25f, 0.125f, 0, 0}},
        {2, false, {0.5f, inf, -inf, 0.5f, nan, 0.25f, nan, -0.5f}, {0.25f, 0.125f, 0, 0}},
        {3, true, {0.75f, nan, 0.75f, inf, inf, inf}, {0.5f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + (c.interleaved ? " interleaved" : " planes"));
        const AudioFormat format{16000, c.channels, CommonFormat::float32, c.interleaved};
        const auto frames = static_cast<std::int64_t>(c.samples.size() / c.channels);
        PcmBuffer b(format, frames);
        b.setFrameLength(frames);
        if (c.interleaved) {
            std::memcpy(b.floatData(0), c.samples.data(), c.samples.size() * sizeof(float));
        } else {
            // Plane ch starts ch * frames samples into the list; with 8 samples and 2 channels the
            // right plane starts at 4.
            for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                std::memcpy(b.floatData(ch), c.samples.data() + ch * frames,
                            static_cast<std::size_t>(frames) * sizeof(float));
        }
        std::vector<float> out;
        auto converter = SoxrConverter::make(format);
        converter->push(b, out);
        // Exact equality is possible because the expected values are exact in float and nothing is
        // filtered at 16 kHz.
        EXPECT_EQ(out, c.mixed);
    }
}

TEST(SoxrConverter, RefusesFormatsItCannotConvert) {
    // The entries have one bad field apiece, so a refusal can be traced to a single check in make.
    // The NaN rate would slip through a range check that is not negated.
    for (const AudioFormat f : {AudioFormat{48000, 1, CommonFormat::other, false},
                                AudioFormat{0, 1, CommonFormat::float32, false},
                                AudioFormat{std::nan(""), 1, CommonFormat::float32, false},
                                AudioFormat{-48000, 1, CommonFormat::float32, false},
                                AudioFormat{48000, 0, CommonFormat::float32, false}}) {
        EXPECT_THROW(SoxrConverter::make(f), Error);
    }
}

TEST(SoxrConverter, StreamsWithoutFlushingBetweenBuffers) {
    // A tone converted in small pieces equals the tone converted at once.
    const AudioFormat format = AudioFormat::floatNonInterleaved(44100, 1);
    const std::int64_t total = 44100;
    PcmBuffer whole(format, total);
    whole.setFrameLength(total);
    for (std::int64_t i = 0; i < total; ++i)
        whole.floatData()[i] = 0.5f * std::sin(2 * M_PI * 300 * i / 44100.0);
    // The drain is part of both runs: the filter holds back its last samples, and one second of
    // input reaches 16000 samples only with them.
    std::vector<float> once, pieces;
    auto a = SoxrConverter::make(format);
    a->push(whole, once);
    a->drain(once);
    auto b = SoxrConverter::make(format);
    // 441 frames are 10 ms, so 100 pieces cover the 44100 frames exactly and the copy stays within
    // `whole`.
    for (std::int64_t start = 0; start < total; start += 441) {
        PcmBuffer piece(format, 441);
        piece.setFrameLength(441);
        std::memcpy(piece.floatData(), whole.floatData() + start, 441 * sizeof(float));
        b->push(piece, pieces);
    }
    b->drain(pieces);
    ASSERT_EQ(once.size(), 16000u);
    ASSERT_EQ(pieces.size(), once.size());
    for (std::size_t i = 0; i < once.size(); ++i)
        ASSERT_NEAR(pieces[i], once[i], 1e-5) << i;
    // After a reset the same input gives the same output again.
    b->reset();
    std::vector<float> again;
    // This converter has already been drained, so the run also shows that reset makes it usable
    // again; leftover history would show up in the first samples.
    b->push(whole, again);
    b->drain(again);
    ASSERT_EQ(again.size(), once.size());
    for (std::size_t i = 0; i < once.size(); ++i)
        ASSERT_NEAR(again[i], once[i], 1e-5) << i;
}

TEST(SoxrConverter, MonoSamplesGiveWhatABufferOfThemGives) {
    // 16 kHz takes the path that copies samples, 48 kHz the one through the resampler.
    for (const double rate : {16000.0, 48000.0}) {
        const AudioFormat format{rate, 1, CommonFormat::float32, true};
        PcmBuffer buffer(format, 4800);
        buffer.setFrameLength(4800);
        for (std::int64_t i = 0; i < 4800; ++i)
            buffer.floatData()[i] = 0.5f * std::sin(2 * M_PI * 440 * i / rate);
        std::vector<float> pushed, direct;
        // Neither side is drained, so this compares what one call hands out at once. The check for
        // empty output below keeps two empty vectors from passing as equal.
        SoxrConverter::make(format)->push(buffer, pushed);
        SoxrConverter::make(format)->pushMono(buffer.floatData(), 4800, direct);
        ASSERT_FALSE(direct.empty()) << rate;
        EXPECT_EQ(direct, pushed) << rate;
    }
    // Samples of one channel cannot feed a converter made for two.
    std::vector<float> out;
    const float samples[2] = {0.5f, 0.5f};
    EXPECT_THROW(SoxrConverter::make(AudioFormat{48000, 2, CommonFormat::float32, true})
                     ->pushMono(samples, 2, out),
                 Error);
}

TEST(SoxrConverter, DelayIsMeasured) {
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0}) {
        const double shift =
            SourceTimeline::measureShift(AudioFormat::floatNonInterleaved(rate, 2));
        EXPECT_TRUE(std::isfinite(shift));
        EXPECT_LE(std::abs(shift), 2) << rate; // this resampler aligns its output itself
    }
    // make throws for this sample type, and the measurement is expected to give 0 instead.
    EXPECT_EQ(SourceTimeline::measureShift(AudioFormat{48000, 1, CommonFormat::other, false}), 0);
}

} // namespace
} // namespace korvu::audio
