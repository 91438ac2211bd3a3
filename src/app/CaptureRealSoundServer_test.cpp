// Recordings through a real sound server, started for the test by scripts/with-sound-server:
// the call is a tone played into the default output, the microphone a tone played into the
// sink that feeds the default input. Skipped where no such server runs.
#include "app/L.h"
#include "app/testing/SoundServerTesting.h"
#include "audio/TimelineMixer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <regex>

namespace korvu::testing {
namespace {

#define KORVU_NEEDS_SOUND_SERVER()                                                                 \
    if (!soundServerRuns())                                                                        \
    GTEST_SKIP() << "no private sound server (run under scripts/with-sound-server)"

// The counts of "audio at stop: microphone gaps N, overlaps N, ...; system gaps N, overlaps N".
std::vector<int> stopCounts(const std::vector<std::string>& lines) {
    static const std::regex counts("gaps ([0-9]+), overlaps ([0-9]+)");
    for (const std::string& line : lines) {
        if (line.rfind("audio at stop:", 0) != 0)
            continue;
        std::vector<int> found;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), counts);
             it != std::sregex_iterator(); ++it) {
            found.push_back(std::stoi((*it)[1]));
            found.push_back(std::stoi((*it)[2]));
        }
        return found;
    }
    return {};
}

// Records `seconds` of real time from Record to "submitted"; answers the meeting's audio.
std::vector<std::uint8_t> recordFor(CaptureHarness& h, std::chrono::seconds seconds,
                                    const std::string& id) {
    h.meetingIds = {id};
    EXPECT_TRUE(h.record());
    EXPECT_TRUE(h.delegate->stream) << (h.lastReport() ? h.lastReport()->message : "");
    if (!h.delegate->stream)
        return {};
    h.pumpUntil([] { return false; }, seconds);
    EXPECT_TRUE(h.stop());
    EXPECT_EQ(h.manifest(id).value().at("state"), "submitted");
    const auto meeting = h.service.meeting(id);
    EXPECT_TRUE(meeting.has_value());
    if (!meeting)
        return {};
    EXPECT_EQ(meeting->duplicateBlocks, 0);
    EXPECT_TRUE(h.service.violations().empty());
    EXPECT_TRUE(meeting->stopped);
    return meeting->audio();
}

TEST(CaptureRealSoundServer, RecordsTheCallAndTheMicrophoneOnOneTimeline) {
    KORVU_NEEDS_SOUND_SERVER();
    TonePlayer call("call_sink", 440, 0.4f);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(waitForMonitors());

    LogCapture audioLog("audio");
    CaptureHarness h;
    useRealCapturePorts(h);
    const std::string id = h.newMeetingId();
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> audio = recordFor(h, std::chrono::seconds(12), id);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(audio.empty());

    // Every block once, as many as the recording lasted, the file and the service alike.
    const auto meeting = h.service.meeting(id);
    const std::int64_t blocks = meeting->nextSequence();
    EXPECT_GE(blocks, 118);
    EXPECT_LE(blocks, static_cast<std::int64_t>(seconds * 10) + 1);
    EXPECT_EQ(static_cast<std::int64_t>(audio.size()), blocks * 6400);
    EXPECT_EQ(
        static_cast<std::int64_t>(std::filesystem::file_size(h.recordings() / id / "tracks.pcm")),
        blocks * 6400);
    EXPECT_EQ(meeting->expectedBytes, blocks * audio::TimelineMixer::blockBytes);

    // The call track holds the call's tone, the microphone track the microphone's.
    const std::vector<float> mic = trackOf(audio, 0);
    const std::vector<float> callTrack = trackOf(audio, 1);
    const std::size_t from = 16000, to = static_cast<std::size_t>(blocks - 10) * 1600;
    EXPECT_NEAR(zeroCrossingHertz(callTrack, from, to), 440, 2);
    EXPECT_NEAR(zeroCrossingHertz(mic, from, to), 1000, 3);
    EXPECT_GT(tonePower(callTrack, 440, from, to), 100 * tonePower(callTrack, 1000, from, to));
    EXPECT_GT(tonePower(mic, 1000, from, to), 100 * tonePower(mic, 440, from, to));

    // Both sources begin within 40 ms of each other and run without a gap or an overlap.
    const std::size_t micStart = firstSound(mic), callStart = firstSound(callTrack);
    EXPECT_LE(std::abs(static_cast<double>(micStart) - static_cast<double>(callStart)), 640)
        << "microphone from sample " << micStart << ", call from " << callStart;
    EXPECT_EQ(stopCounts(audioLog.lines()), (std::vector<int>{0, 0, 0, 0}));
    for (const PageReport& report : h.reports())
        EXPECT_NE(report.message, L::t("capture.audioGap"));
}

} // namespace
} // namespace korvu::testing
