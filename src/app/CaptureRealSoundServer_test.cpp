// Recordings through a real sound server, started for the test by scripts/with-sound-server:
// the call is a tone played into the default output, the microphone a tone played into the
// sink that feeds the default input. Skipped where no such server runs.
#include "app/HousekeepingPorts.h"
#include "app/Recording.h"
#include "app/testing/SoundServerTesting.h"
#include "audio/TimelineMixer.h"
#include "core/text/L.h"
#include "dictation/DictationPorts.h"
#include "platform/audio/AudioInput.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace korvu::testing {
namespace {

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
    EXPECT_TRUE(h.delegate->isRecording()) << (h.lastReport() ? h.lastReport()->message : "");
    if (!h.delegate->isRecording())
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

    LogCapture log;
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
    EXPECT_NEAR(zeroCrossingHertz(callTrack, from, to), 440, 5);
    EXPECT_NEAR(zeroCrossingHertz(mic, from, to), 1000, 5);
    EXPECT_GT(tonePower(callTrack, 440, from, to), 100 * tonePower(callTrack, 1000, from, to));
    EXPECT_GT(tonePower(mic, 1000, from, to), 100 * tonePower(mic, 440, from, to));

    // Both sources begin within two 40 ms fragments of each other (each stream's first fragment
    // lands when the server hands it over, which varies by up to one fragment a stream) and run
    // without a gap or an overlap.
    const std::size_t micStart = firstSound(mic), callStart = firstSound(callTrack);
    EXPECT_LE(std::abs(static_cast<double>(micStart) - static_cast<double>(callStart)), 1280)
        << "microphone from sample " << micStart << ", call from " << callStart;
    EXPECT_EQ(stopCounts(log.lines("audio")), (std::vector<int>{0, 0, 0, 0}));
    for (const PageReport& report : h.reports())
        EXPECT_NE(report.message, L::t("capture.audioGap"));
}

// How many clients of this process the server lists under an application name.
int ownClients(const std::string& applicationName) {
    std::FILE* out = popen("pactl list clients 2>/dev/null", "r");
    if (!out)
        return -1;
    const std::string name = "application.name = \"" + applicationName + "\"";
    const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    int count = 0;
    bool named = false, ours = false;
    char line[1024];
    auto endClient = [&] {
        count += named && ours;
        named = ours = false;
    };
    while (std::fgets(line, sizeof line, out)) {
        const std::string text(line);
        if (text.rfind("Client #", 0) == 0)
            endClient();
        named = named || text.find(name) != std::string::npos;
        ours = ours || text.find(pid) != std::string::npos;
    }
    endClient();
    return pclose(out) == 0 ? count : -1;
}

TEST(CaptureRealSoundServer, RecordingAndDictatingKeepOneDeviceListOnTheServer) {
    KORVU_NEEDS_SOUND_SERVER();
    TonePlayer call("call_sink", 440, 0.4f);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(waitForMonitors());

    CaptureHarness h;
    useRealCapturePorts(h);
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    ASSERT_TRUE(h.delegate->isRecording()) << (h.lastReport() ? h.lastReport()->message : "");

    // Dictation on this machine's microphone while the recording runs.
    dictation::DictationPorts dictating = AppDelegate::completedDictationPorts({});
    ASSERT_TRUE(dictating.audioInput);
    std::atomic<int> buffers{0};
    std::unique_ptr<platform::AudioInput::Engine> engine = dictating.audioInput->makeEngine();
    engine->installTap(2048, [&buffers](const platform::AudioInput::Buffer&) { ++buffers; });
    engine->start();
    h.pumpUntil([&buffers] { return buffers > 5; }, std::chrono::seconds(8));
    EXPECT_GT(buffers.load(), 5);

    // The capture, the route watch and the dictation all read one device list.
    EXPECT_EQ(ownClients("Korvu devices"), 1);
    engine->stop();
    EXPECT_TRUE(h.stop());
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

    LogCapture log;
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
    for (const std::string& line : log.lines("audio"))
        if (line.find("quieter while the call played") != std::string::npos)
            cancellerLine = line;
    std::printf("echo reduction %.1f dB; canceller: %s\n", reductionDb, cancellerLine.c_str());
    // Against a real server the reduction varied from 6 to 42 dB between runs (the loopback's
    // delay moves while the canceller learns): the bound says the canceller works, the printed
    // figure says how well.
    EXPECT_GT(reductionDb, 3) << cancellerLine;
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting->stopHealth.has_value());
    EXPECT_NE(meeting->stopHealth->find("canceller=on"), std::string::npos);
    EXPECT_NE(meeting->stopHealth->find(";attenuation="), std::string::npos)
        << *meeting->stopHealth;
}

std::string serverDefaultSource() {
    std::FILE* out = popen("pactl get-default-source 2>/dev/null", "r");
    if (!out)
        return {};
    char name[256] = {};
    const bool read = std::fgets(name, sizeof name, out) != nullptr;
    pclose(out);
    std::string text = read ? name : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

TEST(CaptureRealSoundServer, AChosenMicrophoneThatGoesIsReplacedByTheDefaultOne) {
    KORVU_NEEDS_SOUND_SERVER();
    const int usb = loadModule("module-remap-source source_name=usb_mic master=mic_sink.monitor "
                               "channels=1 source_properties=device.description=USB-microphone");
    ASSERT_GE(usb, 0);
    TonePlayer call("call_sink", 440, 0.4f);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(waitForMonitors());

    LogCapture log;
    CaptureHarness h;
    useRealCapturePorts(h);
    h.delegate->useMicrophone("usb_mic");
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    const auto* first = h.delegate->recording()->stream();
    ASSERT_TRUE(first);
    EXPECT_EQ(log.count("sound", "microphone from usb_mic"), 1u);
    h.pumpUntil([] { return false; }, std::chrono::seconds(2));

    ASSERT_EQ(pactl("unload-module " + std::to_string(usb)), 0);
    // No microphone for 3 s while the call plays: the stream is replaced, with the default input.
    ASSERT_TRUE(h.pumpUntil(
        [&] { return h.delegate->isRecording() && h.delegate->recording()->stream() != first; },
        std::chrono::seconds(8)));
    EXPECT_EQ(log.count("microphone", "no microphone in the recording for 3 seconds"), 1u);
    EXPECT_EQ(log.count("sound", "microphone from virtual_mic"), 1u);
    h.pumpUntil([] { return false; }, std::chrono::seconds(2));
    ASSERT_TRUE(h.stop());

    // Not an interruption: one recording, submitted, the microphone's tone back at its end.
    EXPECT_EQ(h.manifest(id).value().at("state"), "submitted");
    for (const PageReport& report : h.reports())
        EXPECT_NE(report.message, L::t("capture.interrupted"));
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting.has_value());
    const std::vector<float> mic = trackOf(meeting->audio(), 0);
    ASSERT_GT(mic.size(), 32000u);
    EXPECT_NEAR(zeroCrossingHertz(mic, mic.size() - 24000, mic.size() - 8000), 1000, 5);
}

TEST(CaptureRealSoundServer, ANewDefaultInputIsFollowedAndSeenByTheRouteWatch) {
    KORVU_NEEDS_SOUND_SERVER();
    const int other = loadModule("module-remap-source source_name=desk_mic master=mic_sink.monitor "
                                 "channels=1 source_properties=device.description=Desk-microphone");
    ASSERT_GE(other, 0);
    TonePlayer call("call_sink", 440, 0.4f);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(waitForMonitors());

    LogCapture log;
    CaptureHarness h;
    useRealCapturePorts(h);
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    ASSERT_TRUE(h.pumpUntil([&] { return log.count("audio", "audio route:") == 1u; }));
    h.pumpUntil([] { return false; }, std::chrono::seconds(1));
    ASSERT_EQ(pactl("set-default-source desk_mic"), 0);
    // The server's session manager takes its time under load; what counts is from its answer.
    ASSERT_TRUE(
        h.pumpUntil([] { return serverDefaultSource() == "desk_mic"; }, std::chrono::seconds(5)));
    const auto before = std::chrono::steady_clock::now();
    const auto& devices = *h.delegate->capturePorts->devices;
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            auto input = devices.defaultInputDevice();
            return input && devices.identity(*input) == "desk_mic";
        },
        std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // The route watch reads the new input at its next tick (every 2 s).
    EXPECT_TRUE(h.pumpUntil([&] { return log.count("audio", "audio route:") == 2u; },
                            std::chrono::seconds(4)));
    h.pumpUntil([] { return false; }, std::chrono::seconds(1));
    ASSERT_TRUE(h.stop());
    pactl("set-default-source virtual_mic");
    pactl("unload-module " + std::to_string(other));
    EXPECT_EQ(h.manifest(id).value().at("state"), "submitted");
    EXPECT_EQ(h.delegate->recording()->restartsLeft(), 3);
}

// The server ends mid-recording: the recording stops once and is kept; the housekeeping then
// finishes it from disk. Ends the server, so it runs alone.
TEST(CaptureRealSoundServer, AKilledServerStopsTheRecordingOnceAndItIsRecovered) {
    KORVU_NEEDS_SOUND_SERVER();
    const char* pid = std::getenv("KORVU_SOUND_SERVER_PID");
    ASSERT_NE(pid, nullptr);
    TonePlayer call("call_sink", 440, 0.4f);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(waitForMonitors());

    CaptureHarness h;
    useRealCapturePorts(h);
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    ASSERT_TRUE(h.delegate->isRecording());
    h.pumpUntil([] { return false; }, std::chrono::seconds(3));
    ASSERT_EQ(::kill(std::atoi(pid), SIGKILL), 0);

    ASSERT_TRUE(h.pumpUntil([&] { return !h.delegate->isRecording(); }, std::chrono::seconds(5)));
    h.pumpUntil([] { return false; }, std::chrono::seconds(1));
    int interruptions = 0;
    for (const PageReport& report : h.reports())
        interruptions += report.message == L::t("capture.interrupted");
    EXPECT_EQ(interruptions, 1);
    EXPECT_EQ(h.manifest(id).value().at("state"), "pending");

    // The next pass of the housekeeping finishes it from what is on disk.
    h.delegate->housekeeping().transport = &h.transport;
    h.delegate->housekeeping().audioTransport = h.delegate->capturePorts->uploadTransport;
    auto recovered = spawn(h.loop, h.delegate->processRecoveries());
    // Its waits run on the main loop's virtual time.
    for (int step = 0; step < 600 && !recovered.isDone(); ++step) {
        h.pumpUntil([&] { return recovered.isDone(); }, std::chrono::milliseconds(5));
        h.loop.advance(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(recovered.isDone());
    EXPECT_EQ(h.manifest(id).value().at("state"), "submitted");
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting.has_value());
    EXPECT_TRUE(meeting->stopped);
    EXPECT_EQ(meeting->duplicateBlocks, 0);
    EXPECT_GE(meeting->nextSequence(), 28);
    EXPECT_EQ(
        static_cast<std::int64_t>(std::filesystem::file_size(h.recordings() / id / "tracks.pcm")),
        meeting->nextSequence() * 6400);
}

} // namespace
} // namespace korvu::testing
