/*
 * Feeds a level meter short buffers with known rms values and compares the level and peak it then
 * holds. Expected values follow from the scale (dB + 50) / 50, so -40 dB is 0.2. The cases cover
 * the float and 16-bit paths, strided reading, input that must be ignored and one thread reading
 * while another writes.
 */
#include "audio/LevelMeter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace korvu::audio {
namespace {

struct FloatCase {
    const char* name;
    std::vector<float> samples;
    float level;
};

TEST(LevelMeterTest, FloatLevels) {
    const std::vector<FloatCase> cases = {
        {"full-scale square", {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f},
        {"amplitude 0.01 is -40 dB", {0.01f, -0.01f, 0.01f, -0.01f}, 0.2f},
        {"-50 dB is the floor", {0.00316227766f, -0.00316227766f}, 0.0f},
        {"silence", {0.0f, 0.0f, 0.0f}, 0.0f},
        {"over full scale clamps", {2.0f, -2.0f}, 1.0f},
        {"NaN reads as silence", {std::numeric_limits<float>::quiet_NaN(), 0.0f}, 0.0f},
    };
    // A fresh meter for each case, as the peak would otherwise carry over from a louder one.
    for (const auto& c : cases) {
        LevelMeter meter;
        meter.update(c.samples.data(), static_cast<std::int64_t>(c.samples.size()));
        EXPECT_NEAR(meter.level(), c.level, 1e-4) << c.name;
        EXPECT_NEAR(meter.peak(), c.level, 1e-4) << c.name;
    }
}

TEST(LevelMeterTest, AStrideMetersOneChannelOfInterleavedFrames) {
    // Counts on both sides of the eight-sample blocks; the other channel is loud, so reading it
    // or running past the count would raise the level.
    for (const std::int64_t frames : {3, 8, 13, 2048}) {
        // The two extra samples at the end are loud, so reading one frame too many shows up. With
        // 13 frames, 24 of the 26 floats go through the blocks of eight and the last frame through
        // the tail loop.
        std::vector<float> stereo(static_cast<std::size_t>(frames) * 2 + 2, 1.0f);
        for (std::int64_t f = 0; f < frames; ++f)
            stereo[static_cast<std::size_t>(2 * f)] = (f % 2) ? 0.01f : -0.01f;
        LevelMeter meter;
        meter.update(stereo.data(), frames, 2);
        EXPECT_NEAR(meter.level(), 0.2f, 1e-4) << frames;
    }
}

TEST(LevelMeterTest, SixteenBitSamplesAreScaledBy32768) {
    LevelMeter meter;
    // 16384 / 32768 is 0.5, about -6.02 dB, which gives 43.98 / 50 = 0.8796.
    const std::vector<std::int16_t> half(480, 16384);
    meter.update(half.data(), static_cast<std::int64_t>(half.size()));
    EXPECT_NEAR(meter.level(), (20.0f * std::log10(0.5f) + 50.0f) / 50.0f, 1e-5);
    EXPECT_NEAR(meter.level(), 0.8796f, 1e-4);

    // The negative extreme scales to exactly -1.0, so the level reaches 1 without needing the
    // clamp.
    const std::vector<std::int16_t> fullScale = {-32768, -32768};
    meter.update(fullScale.data(), 2);
    EXPECT_FLOAT_EQ(meter.level(), 1.0f);
}

TEST(LevelMeterTest, QuietAfterLoudLowersLevelButKeepsPeakUntilSet) {
    LevelMeter meter;
    const std::vector<float> loud(480, 0.5f);
    const std::vector<float> quiet(480, 0.01f);
    meter.update(loud.data(), 480);
    const float loudLevel = meter.level();
    meter.update(quiet.data(), 480);
    EXPECT_NEAR(meter.level(), 0.2f, 1e-4);
    EXPECT_FLOAT_EQ(meter.peak(), loudLevel);

    // The peak must be lowered by hand: an update only ever raises it, so without this it would
    // stay at the loud level.
    meter.setPeak(0);
    meter.setLevel(0);
    meter.update(quiet.data(), 480);
    EXPECT_NEAR(meter.peak(), 0.2f, 1e-4);
}

TEST(LevelMeterTest, EmptyUpdatesChangeNothing) {
    LevelMeter meter;
    const std::vector<float> loud(4, 1.0f);
    meter.update(loud.data(), 4);
    meter.update(loud.data(), 0);
    meter.update(loud.data(), -3);
    meter.update(static_cast<const float*>(nullptr), 4);
    // Silence with a count of zero: were it metered, the level would drop from 1 to 0.
    const std::vector<float> silent(4, 0.0f);
    meter.update(silent.data(), 0);
    EXPECT_FLOAT_EQ(meter.level(), 1.0f);
}

TEST(LevelMeterTest, ReadsWhileAnotherThreadWrites) {
    LevelMeter meter;
    std::thread writer([&] {
        std::vector<float> samples(160);
        for (int i = 0; i < 2000; ++i) {
            std::fill(samples.begin(), samples.end(), (i % 2) ? 0.5f : 0.01f);
            meter.update(samples.data(), 160);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The level is read before the peak on purpose. The peak only grows here, so it is at
        // least as high by the time it is read; in the other order a louder update in between
        // could break the comparison.
        const float level = meter.level();
        EXPECT_GE(level, 0.0f);
        EXPECT_LE(level, meter.peak() + 1e-6f);
    }
    writer.join();
    // The last pass has i = 1999, which is odd, so the writer ends on 0.5. Joining first makes
    // that the final value.
    EXPECT_NEAR(meter.level(), LevelMeter::levelOf(0.5f), 1e-6);
}

} // namespace
} // namespace korvu::audio
