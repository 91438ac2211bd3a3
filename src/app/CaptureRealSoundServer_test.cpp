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

TEST(CaptureRealSoundServer, TheEchoOfTheCallLeavesTheMicrophoneTrack) {
    KORVU_NEEDS_SOUND_SERVER();
    // The call comes back into the microphone 60 ms later and quieter, as from a speaker: the
    // loopback is the one player of the microphone's sink.
    ASSERT_EQ(pactl("load-module module-loopback source=call_sink.monitor sink=mic_sink "
                    "latency_msec=60 source_dont_move=true sink_dont_move=true"),
              0);
    // The speaker's echo reaches the microphone about 18 dB down.
    ASSERT_EQ(pactl("set-source-volume virtual_mic 50%"), 0);
    TonePlayer call("call_sink", 440, 0.4f);
    ASSERT_TRUE(waitForMonitors());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    LogCapture audioLog("audio");
    CaptureHarness h;
    useRealCapturePorts(h);
    const std::string id = h.newMeetingId();
    const std::vector<std::uint8_t> audio = recordFor(h, std::chrono::seconds(8), id);
    ASSERT_FALSE(audio.empty());

    const std::vector<float> mic = trackOf(audio, 0);
    const std::vector<float> callTrack = trackOf(audio, 1);
    // The echo in the raw microphone capture against what the canceller left of it in the
    // microphone track, over the same seconds once it has learnt.
    double rawRate = 0;
    const std::vector<float> raw = rawCapture(h.recordings() / id / "microphone.caf", rawRate);
    ASSERT_FALSE(raw.empty());
    const double seconds = static_cast<double>(mic.size()) / 16000;
    ASSERT_GT(seconds, 6);
    auto window = [](double rate, double from, double to) {
        return std::pair{static_cast<std::size_t>(from * rate),
                         static_cast<std::size_t>(to * rate)};
    };
    const auto [rawFrom, rawTo] = window(rawRate, 4, seconds - 0.5);
    const auto [from, to] = window(16000, 4, seconds - 0.5);
    ASSERT_GT(tonePower(callTrack, 440, from, to), 1e-3);
    const double before = tonePower(raw, 440, rawFrom, rawTo, rawRate);
    const double after = tonePower(mic, 440, from, to);
    ASSERT_GT(before, 1e-4) << "no echo reached the microphone";
    const double reductionDb = 10 * std::log10(before / std::max(after, 1e-12));
    std::string cancellerLine;
    for (const std::string& line : audioLog.lines())
        if (line.find("quieter while the call played") != std::string::npos)
            cancellerLine = line;
    std::printf("echo reduction %.1f dB; canceller: %s\n", reductionDb, cancellerLine.c_str());
    EXPECT_GT(reductionDb, 10) << cancellerLine;
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting->stopHealth.has_value());
    EXPECT_NE(meeting->stopHealth->find("canceller=on"), std::string::npos);
    EXPECT_NE(meeting->stopHealth->find(";attenuation="), std::string::npos)
        << *meeting->stopHealth;
}

} // namespace
} // namespace korvu::testing
