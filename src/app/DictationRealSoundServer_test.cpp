// Dictation's microphone on a real sound server, started for the test by
// scripts/with-sound-server: the default input is fed by a tone played into mic_sink. Skipped
// where no such server runs.
#include "app/testing/SoundServerTesting.h"
#include "core/Error.h"
#include "core/async/ManualLoop.h"
#include "dictation/testing/ControllerFixture.h"
#include "platform/linux/audio/LinuxAudioDeviceDirectory.h"
#include "platform/linux/sound/SoundServerAudioInput.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sstream>

namespace korvu::testing {
namespace {

namespace english = dictation::testing::english;

using namespace std::chrono_literals;
using platform::AudioInput;
using platform::sound::SoundServerAudioInput;
using platform::sound::SoundServerDeviceDirectory;

std::shared_ptr<SoundServerDeviceDirectory> serverDirectory() {
    return std::make_shared<SoundServerDeviceDirectory>(
        std::make_shared<platform::LinuxAudioDeviceDirectory>());
}

// What a tap heard: every channel's samples, the buffers' sizes and threads, and the calls
// that came after `closed` was set.
struct Heard {
    std::mutex mutex;
    std::vector<std::vector<float>> channels;
    std::vector<std::int64_t> sizes;
    std::set<std::thread::id> threads;
    std::optional<AudioInput::Format> format;
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
    std::atomic<bool> loud{false};

    AudioInput::Tap tap() {
        return [this](const AudioInput::Buffer& buffer) {
            if (closed)
                ++afterClose;
            const std::int64_t count = buffer.frames * buffer.format.channels;
            for (std::int64_t i = 0; i < count && !loud; ++i)
                loud = std::abs(buffer.samples[i]) > 0.05f;
            std::lock_guard lock(mutex);
            format = buffer.format;
            channels.resize(buffer.format.channels);
            for (std::uint32_t c = 0; c < buffer.format.channels; ++c)
                for (std::int64_t f = 0; f < buffer.frames; ++f)
                    channels[c].push_back(buffer.samples[f * buffer.format.channels + c]);
            sizes.push_back(buffer.frames);
            threads.insert(std::this_thread::get_id());
        };
    }
    std::size_t buffers() {
        std::lock_guard lock(mutex);
        return sizes.size();
    }
    // Waits for the first sound, then forgets what came before it: an idle server's source
    // may take seconds to wake (PulseAudio's virtual source does).
    bool awaitSound() {
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (!loud && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::lock_guard lock(mutex);
        channels.clear();
        sizes.clear();
        return loud;
    }
};

// Records from the default input until it sounds, so that a dictation's first second is heard.
bool wakeDefaultInput(AudioInput& input) {
    Heard heard;
    std::unique_ptr<AudioInput::Engine> engine = input.makeEngine();
    engine->installTap(2048, heard.tap());
    engine->start();
    const bool woke = heard.awaitSound();
    engine->stop();
    return woke;
}

// The rate and channels the server's own tool reports for a source.
std::optional<AudioInput::Format> reportedFormat(const std::string& source) {
    std::FILE* out = popen("pactl list short sources 2>/dev/null", "r");
    if (!out)
        return std::nullopt;
    std::optional<AudioInput::Format> found;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        std::istringstream fields(line);
        std::string index, name, driver, sampleFormat, channels, rate;
        fields >> index >> name >> driver >> sampleFormat >> channels >> rate;
        if (name == source && channels.ends_with("ch") && rate.ends_with("Hz"))
            found = AudioInput::Format{std::stod(rate),
                                       static_cast<std::uint32_t>(std::stoul(channels))};
    }
    pclose(out);
    return found;
}

// The number the directory gives an input, once it lists it.
std::optional<platform::AudioDeviceNumber> inputNumber(const SoundServerDeviceDirectory& devices,
                                                       const std::string& identity) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto number = devices.deviceForIdentity(identity))
            return number;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool granted(AudioInput& input) {
    ManualLoop loop;
    TaskHandle<bool> asking = spawn(loop, input.requestAccess());
    return loop.runUntil([&] { return asking.isDone(); }, 2s) && asking.result();
}

TEST(SoundServerAudioInput, TheDefaultInputReachesTheTapAtItsOwnFormatOffTheCallersThread) {
    KORVU_NEEDS_SOUND_SERVER();
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    SoundServerAudioInput input(serverDirectory());
    ASSERT_TRUE(granted(input));
    ASSERT_TRUE(input.devices());

    for (const std::uint32_t asked : {2048u, 480u}) {
        SCOPED_TRACE(asked);
        Heard heard;
        std::unique_ptr<AudioInput::Engine> engine = input.makeEngine();
        const std::optional<AudioInput::Format> format = engine->inputFormat();
        ASSERT_TRUE(format);
        EXPECT_EQ(format, reportedFormat("virtual_mic"));
        engine->installTap(asked, heard.tap());
        engine->start();
        ASSERT_TRUE(heard.awaitSound());
        std::this_thread::sleep_for(1500ms);
        engine->stop();
        heard.closed = true;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(heard.afterClose.load(), 0) << "a tap call after the stop";

        std::lock_guard lock(heard.mutex);
        ASSERT_EQ(heard.format, format);
        ASSERT_GT(heard.sizes.size(), 5u);
        for (std::int64_t size : heard.sizes)
            EXPECT_EQ(size, asked);
        // About the time that passed (the server hands over what it held at the start too).
        const double seconds = static_cast<double>(heard.channels[0].size()) / format->sampleRate;
        EXPECT_GT(seconds, 1.0);
        EXPECT_LT(seconds, 2.0);
        EXPECT_EQ(heard.threads.size(), 1u);
        EXPECT_EQ(heard.threads.count(std::this_thread::get_id()), 0u);
        EXPECT_NEAR(
            zeroCrossingHertz(heard.channels[0], 0, heard.channels[0].size(), format->sampleRate),
            1000, 10);
    }
}

TEST(SoundServerAudioInput, AChosenSourceIsRecordedAndOnlyAListedInputCanBeChosen) {
    KORVU_NEEDS_SOUND_SERVER();
    // A two-channel input fed by the call's sink, where another tone plays.
    const int module = loadModule("module-remap-source source_name=second_mic "
                                  "master=call_sink.monitor channels=2 "
                                  "source_properties=device.description=Second-microphone");
    ASSERT_GE(module, 0);
    TonePlayer call("call_sink", 440, 0.4f);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    auto devices = serverDirectory();
    SoundServerAudioInput input(devices);
    const std::optional<platform::AudioDeviceNumber> second = inputNumber(*devices, "second_mic");
    ASSERT_TRUE(second);

    Heard heard;
    std::unique_ptr<AudioInput::Engine> engine = input.makeEngine();
    const std::optional<platform::AudioDeviceNumber> output = devices->defaultOutputDevice();
    ASSERT_TRUE(output);
    EXPECT_FALSE(engine->setDevice(*output)) << "an output is no microphone";
    EXPECT_FALSE(engine->setDevice(0xfffff)) << "not a device";
    ASSERT_TRUE(engine->setDevice(*second));
    const std::optional<AudioInput::Format> format = engine->inputFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->channels, 2u);
    EXPECT_EQ(format, reportedFormat("second_mic"));
    engine->installTap(2048, heard.tap());
    engine->start();
    ASSERT_TRUE(heard.awaitSound());
    std::this_thread::sleep_for(1200ms);
    engine->removeTap();
    heard.closed = true;
    std::this_thread::sleep_for(200ms);
    engine->stop();
    EXPECT_EQ(heard.afterClose.load(), 0) << "a tap call after the tap's removal";
    pactl("unload-module " + std::to_string(module));

    std::lock_guard lock(heard.mutex);
    ASSERT_EQ(heard.channels.size(), 2u);
    for (const std::vector<float>& channel : heard.channels)
        EXPECT_NEAR(zeroCrossingHertz(channel, 0, channel.size(), format->sampleRate), 440, 10);
}

TEST(SoundServerAudioInput, AStartOnARemovedSourceFailsInTime) {
    KORVU_NEEDS_SOUND_SERVER();
    const int module = loadModule("module-remap-source source_name=going_mic "
                                  "master=mic_sink.monitor channels=1");
    ASSERT_GE(module, 0);
    auto devices = serverDirectory();
    SoundServerAudioInput input(devices, "Korvu dictation", 2s);
    const std::optional<platform::AudioDeviceNumber> going = inputNumber(*devices, "going_mic");
    ASSERT_TRUE(going);
    Heard heard;
    std::unique_ptr<AudioInput::Engine> engine = input.makeEngine();
    ASSERT_TRUE(engine->setDevice(*going));
    ASSERT_TRUE(engine->inputFormat());
    ASSERT_EQ(pactl("unload-module " + std::to_string(module)), 0);
    // PipeWire drops the source a moment after the unload's answer: until the server's own
    // tool lists it no more, a new look-up may still find it.
    const auto unloaded = std::chrono::steady_clock::now();
    while (reportedFormat("going_mic") && std::chrono::steady_clock::now() - unloaded < 5s)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(reportedFormat("going_mic"));

    engine->installTap(2048, heard.tap());
    const auto before = std::chrono::steady_clock::now();
    try {
        engine->start();
        ADD_FAILURE() << "a removed source started";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), SoundServerAudioInput::noSuchSource) << e.description();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
    EXPECT_EQ(heard.buffers(), 0u);
    // Once it is gone, its format is not known either; a fresh engine takes the default input.
    std::unique_ptr<AudioInput::Engine> again = input.makeEngine();
    EXPECT_TRUE(again->setDevice(*going) == false || !again->inputFormat());
    EXPECT_EQ(input.makeEngine()->inputFormat(), reportedFormat("virtual_mic"));
}

// A dictation on the real microphone, its service scripted.
class DictationRealSoundServer : public dictation::testing::ControllerFixture {
public:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (!soundServerRuns())
            return;
        devices = serverDirectory();
        real = std::make_shared<SoundServerAudioInput>(devices);
        audioInput = real;
    }
    // Lets real time pass with the main loop running.
    void pump(std::chrono::milliseconds time) {
        loop.runUntil([] { return false; }, time);
    }

    std::shared_ptr<SoundServerDeviceDirectory> devices;
    std::shared_ptr<SoundServerAudioInput> real;
};

TEST_F(DictationRealSoundServer, TheMicrophonesAudioIsStreamedAndTurnedIntoText) {
    KORVU_NEEDS_SOUND_SERVER();
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(wakeDefaultInput(*real));
    make();
    run(controller->begin(false));
    ASSERT_EQ(controller->phase(), Phase::listening) << ::testing::PrintToString(messages);
    pump(1500ms);
    // The local copy holds what was streamed: the tone, converted to 16 kHz.
    const std::optional<std::string> saved = controller->liveSavedId();
    ASSERT_TRUE(saved);
    const std::optional<http::Bytes> copy = store->audio(*saved);
    ASSERT_TRUE(copy);
    std::vector<float> converted;
    for (std::size_t at = 0; at + 1 < copy->size(); at += 2)
        converted.push_back(
            static_cast<float>(static_cast<std::int16_t>((*copy)[at] | ((*copy)[at + 1] << 8))) /
            32768.0f);
    EXPECT_GT(converted.size(), 16000u);
    EXPECT_NEAR(zeroCrossingHertz(converted, 0, converted.size()), 1000, 10);
    finish();
    EXPECT_EQ(messages, std::vector<std::string>{english::savedThree})
        << "a loud tone is no silence";
    // 16 kHz, 16-bit: about 32,000 bytes a second.
    EXPECT_GT(uploadedBytes(), 32000);
    EXPECT_LT(uploadedBytes(), 2 * 32000);
    EXPECT_EQ(clipboardText(), "one two three");
}

// The server ends mid-dictation: the engine's delivery ends and is reported once, off the
// main thread, and the dictation ends with what was heard. Ends the server, so it runs alone.
TEST_F(DictationRealSoundServer, AKilledServerEndsTheDictationWithWhatWasHeard) {
    KORVU_NEEDS_SOUND_SERVER();
    const char* pid = std::getenv("KORVU_SOUND_SERVER_PID");
    ASSERT_NE(pid, nullptr);
    // The tone's player ends with the server; its pipe must not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    TonePlayer microphone("mic_sink", 1000, 0.4f);
    ASSERT_TRUE(wakeDefaultInput(*real));
    make();
    run(controller->begin(false));
    ASSERT_EQ(controller->phase(), Phase::listening);

    // A second engine beside the dictation's, to watch the delivery's end.
    Heard heard;
    std::atomic<int> interruptions{0};
    std::atomic<bool> onMainThread{false};
    const std::thread::id main = std::this_thread::get_id();
    std::unique_ptr<AudioInput::Engine> engine = real->makeEngine();
    engine->installTap(2048, heard.tap());
    engine->setOnInterruption([&](std::exception_ptr error) {
        heard.closed = true;
        onMainThread = std::this_thread::get_id() == main;
        if (error)
            ++interruptions;
    });
    engine->start();
    pump(1000ms);
    ASSERT_GT(heard.buffers(), 5u);
    ASSERT_EQ(::kill(std::atoi(pid), SIGKILL), 0);

    ASSERT_TRUE(drive([&] { return controller->phase() == Phase::idle; }, 10s));
    EXPECT_EQ(messages, std::vector<std::string>{english::savedThree});
    EXPECT_GT(uploadedBytes(), 16000);
    pump(500ms);
    EXPECT_EQ(interruptions.load(), 1);
    EXPECT_FALSE(onMainThread.load());
    EXPECT_EQ(heard.afterClose.load(), 0);
    const auto before = std::chrono::steady_clock::now();
    engine->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // Without a server, nothing starts, and it says so in time.
    std::unique_ptr<AudioInput::Engine> after = real->makeEngine();
    EXPECT_FALSE(after->inputFormat());
    EXPECT_THROW(after->start(), Error);
}

} // namespace
} // namespace korvu::testing
