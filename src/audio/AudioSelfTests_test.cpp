/*
 * Tests the audio self-tests and the helpers they are built on. The first tests pin down the
 * random generator, the click and tone measures of a recorded mix, the noted spans and a single
 * timeline case, using inputs whose results can be worked out by hand. The later ones run whole
 * self-tests with standard output captured and match the printed JSON line against a pattern, in
 * part twice to show that the line repeats. A self-test that fails aborts the process, so it ends
 * this test program too instead of failing one test.
 */
#include "audio/AudioSelfTests.h"
#include "audio/MixRecording.h"
#include "audio/SeededGenerator.h"
#include "audio/TimelineCase.h"
#include "core/files/TemporaryFolder.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <locale>
#include <numbers>
#include <regex>
#include <set>
#include <string>

namespace korvu::audio {
namespace {

std::string captured(void (*check)()) {
    testing::internal::CaptureStdout();
    check();
    return testing::internal::GetCapturedStdout();
}

// The self-test folders of a prefix now in the system's temporary folder.
std::set<std::string> foldersNamed(const std::string& prefix) {
    // Taken before and after a check and compared as sets, so folders left by some other run do
    // not matter as long as they stay.
    std::set<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(TemporaryFolder::systemTemporaryDirectory())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.insert(name);
    }
    return names;
}

// The expected values are the generator's first outputs for seeds 0 and 1234567; a changed
// constant or shift shows at once.
TEST(SeededGenerator, IsSplitMix64) {
    SeededGenerator zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(zero.next(), 0x06C45D188009454Full);
    SeededGenerator other(1234567);
    EXPECT_EQ(other.next(), 6457827717110365317ull);
    EXPECT_EQ(other.next(), 3203168211198807973ull);
}

TEST(SeededGenerator, DrawsBoundedAndUniformValuesReproducibly) {
    // Both generators start from the same seed and must be drawn from in the same order, the
    // bounded draws included, or the uniform values part ways.
    SeededGenerator a(42), b(42);
    double lowest = 1, highest = -1;
    for (int i = 0; i < 20000; ++i) {
        EXPECT_LT(a.below(7), 7u);
        EXPECT_EQ(a.below(1), 0u);
        const double u = a.uniform(0.002);
        ASSERT_GE(u, -0.002);
        ASSERT_LE(u, 0.002);
        lowest = std::min(lowest, u);
        highest = std::max(highest, u);
        b.below(7);
        b.below(1);
        EXPECT_EQ(b.uniform(0.002), u);
    }
    // Both ends of the range are reached closely: the draw is not folded into half of it.
    EXPECT_LT(lowest, -0.00199);
    // The outer 0.00001 at each end is 0.25 % of the 0.004 wide range, so 20000 draws should land
    // there about 50 times.
    EXPECT_GT(highest, 0.00199);
}

// A recording holding a 300 Hz tone at amplitude 0.3 (what a 0.6 microphone mixes to).
void fillTone(MixRecording& recording, std::int64_t samples) {
    for (std::int64_t k = 0; k < samples; ++k)
        recording.mix.push_back(static_cast<float>(
            0.3 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(k) / 16000)));
}

TEST(MixRecording, FindsASeamAndSkipsWhatItIsTold) {
    MixRecording recording;
    fillTone(recording, 16000);
    // The search starts at 1 because a bend is judged with the sample before it; starting at 0
    // ends the process, as the death test below shows.
    EXPECT_EQ(recording.clicks(1, 16000).count, 0);
    EXPECT_LT(recording.toneError(0, 16000), 1e-4);

    // A step of 0.1 at 8000 bends the mix there (twice: either side of the step).
    for (std::size_t k = 8000; k < recording.mix.size(); ++k)
        recording.mix[k] += 0.1f;
    const auto seam = recording.clicks(1, 16000);
    // The step lies between samples 7999 and 8000, and a bend compares a sample with both
    // neighbours, so both positions show it. The expected sizes are about twice the 0.1 step, in
    // line with a 0.6 source mixing to 0.3.
    EXPECT_EQ(seam.count, 2);
    ASSERT_TRUE(seam.first);
    EXPECT_EQ(*seam.first, 7999);
    EXPECT_NEAR(seam.worst, 0.2f, 0.01f);
    EXPECT_EQ(recording.click(7990), 7999);
    EXPECT_GT(recording.toneError(8000, 8001), 0.19);

    // Within 80 samples of a skip position nothing counts (the bends are at 7999 and 8000).
    EXPECT_EQ(recording.clicks(1, 16000, {8079}).count, 0);
    // The distance of 80 is inclusive. From 8080 the bend at 8000 is 80 away and skipped, but 7999
    // is 81 away and counts; 7919 is the mirror case. The next line lists its positions out of
    // order, which must not matter.
    EXPECT_EQ(recording.clicks(1, 16000, {8080}).count, 1);
    EXPECT_EQ(recording.clicks(1, 16000, {7919}).count, 1);
    EXPECT_EQ(recording.clicks(1, 16000, {12000, 7920}).count, 0);
    // The range is cut to the mix.
    EXPECT_EQ(recording.clicks(1, 1'000'000).count, 2);
    // An empty range is allowed and finds nothing, whereas one that runs backward ends the
    // process.
    EXPECT_EQ(recording.clicks(8001, 8001).count, 0);
}

TEST(MixRecording, NotesSpansFromTheFirstToAfterTheLastNonZeroSample) {
    MixRecording recording;
    // 3200 bytes are 1600 samples of 16 bits, so sample n starts at byte 2n.
    std::vector<std::uint8_t> track(3200, 0);
    recording.note(track, TimelineMixer::Source::microphone, 0);
    EXPECT_EQ(recording.spanLength(TimelineMixer::Source::microphone), 0);
    track[2 * 10] = 1;        // sample 10
    // Only the high byte is set, so a search that looked at low bytes alone would miss this
    // sample.
    track[2 * 20 + 1] = 0x80; // sample 20, negative
    recording.note(track, TimelineMixer::Source::microphone, 1600);
    EXPECT_EQ(recording.spans.at(TimelineMixer::Source::microphone),
              std::make_pair(std::int64_t{1610}, std::int64_t{1621}));
    recording.note(track, TimelineMixer::Source::microphone, 4800);
    // The second note moves only the end: the start stays at 1600 + 10, and the end becomes 4800 +
    // 21, one past the last non-zero sample.
    EXPECT_EQ(recording.spanLength(TimelineMixer::Source::microphone), 4821 - 1610);
    EXPECT_EQ(recording.spanLength(TimelineMixer::Source::system), 0);
}

using MixRecordingDeathTest = testing::Test;

TEST_F(MixRecordingDeathTest, ReadingOutsideTheMixOrABackwardRangeEndsTheProcess) {
    // Runs each death check in a freshly started copy of the test program instead of a plain fork,
    // which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MixRecording recording;
    fillTone(recording, 100);
    EXPECT_DEATH(recording.clicks(0, 50), "audio self-test: check failed: a read outside");
    EXPECT_DEATH(recording.toneError(90, 101), "check failed: a read outside the recorded mix");
    EXPECT_DEATH(recording.clicks(50, 49), "check failed: a click search range 50 ..< 49");
    EXPECT_DEATH(recording.click(500), "check failed: no mix around position 500");
}

TEST(TimelineCase, OneExtraSampleIsASeamAndJitterDependsOnlyOnTheSeed) {
    const TimelineCase plain{16000, 160, 0, 0, std::nullopt};
    EXPECT_EQ(plain.run(1).clicks, 0);
    // Differs from the plain case only in the hole, so the clicks found here can come from nothing
    // else.
    TimelineCase seamed = plain;
    seamed.holeBefore = 104;
    const auto seam = seamed.run(1);
    EXPECT_GE(seam.clicks, 1);
    EXPECT_LE(seam.clicks, 3);
    ASSERT_TRUE(seam.firstClick);
    EXPECT_NEAR(static_cast<double>(*seam.firstClick), 20640, 1);

    const TimelineCase jittered{8000, 2048, 0.002, -500, std::nullopt};
    const auto first = jittered.run(7);
    const auto again = jittered.run(7);
    // The doubles are compared exactly, because the same seed must repeat the same arithmetic.
    EXPECT_EQ(first.worstBend, again.worstBend);
    EXPECT_EQ(first.endOffset, again.endOffset);
    EXPECT_EQ(first.corrections, again.corrections);
    EXPECT_EQ(first.clicks, 0);
    EXPECT_EQ(first.breaks, 0);
    EXPECT_LE(std::abs(first.endOffset), 16);
}

TEST(AudioSelfTests, MixerPrintsItsLineTheSameEveryRun) {
    const std::string line = captured(checkAudioMixer);
    // The pattern also sets floors: the echo reduction must be at least 20 dB and the double talk
    // figure at least 10 dB.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\{"audioMixer":"passed","alignedSources":true,"silenceGap":true,)"
                         R"("orderedFrames":true,"levelsPerBlock":true,"microphoneWatchdog":true,)"
                         R"("echoReductionDb":([2-9][0-9]|[1-9][0-9]{2,}),)"
                         R"("echoDoubleTalkDb":([1-9][0-9]+),"echoCases":7\}\n)")))
        << line;
    EXPECT_EQ(captured(checkAudioMixer), line);
}

// Numbers are written with a point whatever the process's locale says.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(AudioSelfTests, TimelinePrintsItsLineWithTheEdgesInOrder) {
    // The locale owns the new facet and deletes it. The old locale comes back before the first
    // assertion, since an assertion that returns early would otherwise leave decimal commas to the
    // tests that follow.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const std::string line = captured(checkAudioTimeline);
    std::locale::global(previous);
    const std::string number = R"([0-9]+\.[0-9])";
    const std::string ms = R"([0-9]+\.[0-9]{3})";
    const std::string integer = R"(-?[0-9]+)";
    const std::regex expected(
        R"(\{"audioTimeline":"passed","cases":648,"gridSeconds":)" + number + R"(,"seconds":)" +
        number + R"(,"clicks":0,"sharpestBend":0\.[0-9]{4},)" + R"("worstEndOffsetMs":)" + ms +
        R"(,"worstFirstClickOffsetMs":)" + ms + R"(,"worstSettledOffsetMs":)" + ms +
        R"(,"worstSettledOffsetMsAt2msWobble":)" + ms + R"(,"worstLengthErrorSamples":)" + integer +
        R"(,"worstTrackLengthErrorSamples":\[)" + integer + "," + integer +
        R"(\],"correctionsAt500ppm":\[)" + integer + "," + integer + R"(\],"correctionsInStep":)" +
        integer + R"(,"correctionsInStepAt2msWobble":)" + integer +
        R"(,"edges":\["clickFinderSeesASeam","primingAndDrain","missingBuffer","lateBuffer",)"
        R"("replacedStream","bothStalling","microphoneChanges","failingArchive","wildSamples"\]\}\n)");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
    // The limits held: no end offset beyond 1 ms, no length error of a block or more.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"("worstEndOffsetMs":([0-9.]+))")));
    EXPECT_LE(std::stod(m[1]), 1.0);
    // Unlike the full pattern above, this one accepts no minus sign, so a negative worst error
    // fails here as well.
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"("worstLengthErrorSamples":([0-9]+))")));
    EXPECT_LE(std::stoi(m[1]), 1599);
}

TEST(AudioSelfTests, RecordingFilesPrintsItsLineAndLeavesNoFolder) {
    const auto before = foldersNamed("korvu-tracks-check-");
    const std::string line = captured(checkRecordingFiles);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(R"(\{"recordingFiles":"passed","blocks":([0-9]+),"tracksSplitBack":true,)"
                   R"("levelsInStep":true,"mixFromTracksIsTheMixersMix":true,)"
                   R"("microphonePeak":([0-9]+)\}\n)")))
        << line;
    EXPECT_GE(std::stoi(m[1]), 34);
    // The peak must reach 27852, about 85 % of full scale, and cannot pass 32767, the largest
    // 16-bit sample.
    EXPECT_GE(std::stoi(m[2]), 27852);
    EXPECT_LE(std::stoi(m[2]), 32767);
    EXPECT_EQ(captured(checkRecordingFiles), line);
    EXPECT_EQ(foldersNamed("korvu-tracks-check-"), before);
}

TEST(AudioSelfTests, TheIntakeEdgeChecksPassOnTheirOwn) {
    // Output is captured across all three checks, which must stay silent on their own: the line
    // with the edges belongs to the timeline check that includes them.
    testing::internal::CaptureStdout();
    checkReplacedStream();
    const auto before = foldersNamed("korvu-audio-check-");
    EXPECT_EQ(checkMicrophoneChanges(), "microphoneChanges");
    EXPECT_EQ(foldersNamed("korvu-audio-check-"), before);
    checkFailingArchive();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
} // namespace korvu::audio
