/*
 * Checks SoundServerDeviceDirectory at two levels: its static classifiers against fixed tables,
 * and whole directories with and without a sound server. KORVU_SOUND_SERVER in the environment
 * chooses between the two directory tests, so a run skips one of them. The test with a server is
 * one long sequence in which each step builds on the last: pactl and parecord change the server
 * from outside, and eventually() polls until the directory has followed.
 */
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/sound/SoundServerDeviceDirectory.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <string>
#include <thread>

namespace korvu::platform::sound {
namespace {

using Traits = SoundServerDeviceDirectory::Traits;

TEST(SoundServerDeviceTraits, TransportAndDataSourceTable) {
    // Takes the traits by value, so each row gets its own copy with a port and the shared `pci`
    // base stays without one.
    auto port = [](Traits t, std::string name, int type, int available) {
        t.hasPort = true;
        t.portName = std::move(name);
        t.portType = type;
        t.portAvailable = available;
        return t;
    };
    const Traits pci{"pci", "alsa", "internal", "sound", true};
    struct Case {
        const char* name;
        Traits traits;
        AudioTransportType transport;
        std::optional<AudioOutputDataSource> source;
    };
    // The port can overrule the bus: the same `pci` traits give builtIn with a speaker or
    // headphones port but hdmi with an HDMI port. Headphones count as such when plugged in and
    // become `other` when unplugged. Rows without a port expect no data source at all, which
    // differs from `other`. A bus that is named but has no type of its own gives `other`, while
    // hardware that says nothing gives `unknown`.
    const Case cases[] = {
        {"speakers",
         port(pci, "analog-output-speaker", PA_DEVICE_PORT_TYPE_SPEAKER, PA_PORT_AVAILABLE_UNKNOWN),
         AudioTransportType::builtIn, AudioOutputDataSource::internalSpeaker},
        {"headphones plugged",
         port(pci, "analog-output-headphones", PA_DEVICE_PORT_TYPE_HEADPHONES,
              PA_PORT_AVAILABLE_YES),
         AudioTransportType::builtIn, AudioOutputDataSource::headphones},
        {"headphones unplugged",
         port(pci, "analog-output-headphones", PA_DEVICE_PORT_TYPE_HEADPHONES,
              PA_PORT_AVAILABLE_NO),
         AudioTransportType::builtIn, AudioOutputDataSource::other},
        {"hdmi", port(pci, "hdmi-output-0", PA_DEVICE_PORT_TYPE_HDMI, PA_PORT_AVAILABLE_YES),
         AudioTransportType::hdmi, AudioOutputDataSource::other},
        {"usb headset", Traits{"usb", "alsa", "headset", "sound", true}, AudioTransportType::usb,
         std::nullopt},
        {"bluetooth", Traits{"", "bluez5", "headset", "sound", true}, AudioTransportType::bluetooth,
         std::nullopt},
        {"null sink", Traits{"", "", "", "abstract", false}, AudioTransportType::virtualDevice,
         std::nullopt},
        {"firewire", Traits{"firewire", "alsa", "", "sound", true}, AudioTransportType::other,
         std::nullopt},
        {"hardware, nothing said", Traits{"", "", "", "", true}, AudioTransportType::unknown,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SoundServerDeviceDirectory::transportOf(c.traits), c.transport);
        EXPECT_EQ(SoundServerDeviceDirectory::dataSourceOf(c.traits), c.source);
    }
}

// Who records from a microphone, as the meeting finder knows them: the browsers and meeting
// applications by their ids whichever of their names shows it, others by their first name.
TEST(SoundServerDeviceTraits, MicrophoneHoldersAreNamedAsTheMeetingFinderKnowsThem) {
    // The rows fix which name wins. Zoom is recognised although its id is org.example.recorder,
    // while the unrecognised recorder with that same id keeps it. arecord has no id, so its binary
    // is used and not its longer display name. With all three empty the answer is empty too.
    struct Case {
        const char* id;
        const char* binary;
        const char* name;
        const char* expected;
    } cases[] = {
        {"", "chrome", "Google Chrome", "com.google.Chrome"},
        {"", "chromium", "Chromium", "com.google.Chrome"},
        {"", "firefox-bin", "Firefox", "org.mozilla.firefox"},
        {"org.example.recorder", "zoom", "ZOOM VoiceEngine", "us.zoom.xos"},
        {"", "teams-for-linux", "", "com.microsoft.teams2"},
        {"org.example.recorder", "recorder", "Recorder", "org.example.recorder"},
        {"", "arecord", "ALSA plug-in [arecord]", "arecord"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary);
        EXPECT_EQ(SoundServerDeviceDirectory::holderApplication(c.id, c.binary, c.name),
                  c.expected);
    }
}

TEST(SoundServerDeviceDirectory, WithoutAServerTheFallbackAnswers) {
    if (std::getenv("KORVU_SOUND_SERVER"))
        GTEST_SKIP() << "a sound server runs";
    FakeAudioDeviceDirectory::Table table;
    table.devices.push_back({7, std::vector<std::uint32_t>{1}, "hw:CARD=PCH,DEV=0", "PCH"});
    table.defaultInput = 7;
    // The address leads to no server. It is in force only while the directory is constructed and
    // is then removed, so that later tests in this process do not inherit it.
    setenv("PULSE_SERVER", "unix:/nonexistent/korvu-no-server", 1);
    SoundServerDeviceDirectory directory(std::make_shared<FakeAudioDeviceDirectory>(table));
    unsetenv("PULSE_SERVER");
    EXPECT_FALSE(directory.connected());
    // Device 7 exists only in the fallback's table, so these answers show that the queries are
    // passed on to it.
    EXPECT_EQ(directory.devices(), (std::vector<AudioDeviceNumber>{7}));
    EXPECT_EQ(directory.defaultInputDevice(), 7u);
    EXPECT_EQ(directory.identity(7), "hw:CARD=PCH,DEV=0");
}

// Looks before it sleeps, so a condition that already holds passes at once and `done` is tried at
// least once even with a zero limit. The steady clock keeps changes of the system time out of the
// deadline. The limit is checked between calls, so a slow `done` can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives the status of std::system, which is 0 when pactl succeeded. The arguments pass through the
// shell unquoted, and the output is thrown away.
int pactl(const std::string& arguments) {
    return std::system(("pactl " + arguments + " >/dev/null 2>&1").c_str());
}

// Against the private server of scripts/with-sound-server.
TEST(SoundServerDeviceDirectory, FollowsTheServerWithinASecond) {
    if (!std::getenv("KORVU_SOUND_SERVER"))
        GTEST_SKIP() << "no private sound server (run under scripts/with-sound-server)";
    // Without a fallback, the answers below can come only from the server.
    SoundServerDeviceDirectory directory(nullptr);
    ASSERT_TRUE(directory.connected());
    // The test cannot know the device numbers in advance, so defaults are compared by identity; a
    // missing default stays nullopt and fails the comparison.
    const auto identityOf = [&](std::optional<AudioDeviceNumber> n) {
        return n ? directory.identity(*n) : std::nullopt;
    };
    EXPECT_EQ(identityOf(directory.defaultInputDevice()), "virtual_mic");
    EXPECT_EQ(identityOf(directory.defaultOutputDevice()), "call_sink");
    const auto mic = directory.deviceForIdentity("virtual_mic");
    ASSERT_TRUE(mic);
    // One entry for each stream, holding its channel count: {1} is a single mono stream, and the
    // sink further down has no input stream at all.
    EXPECT_EQ(directory.inputStreamChannels(*mic), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(directory.name(*mic), "Virtual-microphone");
    EXPECT_EQ(directory.transportType(*mic), AudioTransportType::virtualDevice);
    const auto sink = directory.deviceForIdentity("call_sink");
    ASSERT_TRUE(sink);
    EXPECT_EQ(directory.inputStreamChannels(*sink), std::vector<std::uint32_t>{});
    // A sink's monitor is no microphone.
    EXPECT_FALSE(directory.deviceForIdentity("call_sink.monitor"));

    const auto second = std::chrono::seconds(1);
    // Remapping the sink's monitor gives the server a second microphone without any hardware. The
    // steps after this one need it, so a failure ends the test here.
    ASSERT_EQ(pactl("load-module module-remap-source source_name=usb_mic "
                    "master=call_sink.monitor channels=2"),
              0);
    ASSERT_TRUE(
        eventually([&] { return directory.deviceForIdentity("usb_mic").has_value(); }, second));
    ASSERT_EQ(pactl("set-default-source usb_mic"), 0);
    // Timed from the server's own answer: its session manager may take a while under load.
    ASSERT_TRUE(eventually(
        [] { return std::system("pactl get-default-source 2>/dev/null | grep -qx usb_mic") == 0; },
        std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return identityOf(directory.defaultInputDevice()) == "usb_mic"; },
                           second));

    // A client recording from it holds the microphone; one recording a monitor does not.
    const std::string record = "timeout 3 parecord --raw -d usb_mic >/dev/null 2>&1 &";
    // The trailing & lets the shell return at once, so 0 says only that the recorder was launched.
    // Its timeout of 3 seconds outlasts the 2 seconds the poll below may take, so the recording
    // does not end on its own while the holder is looked for.
    ASSERT_EQ(std::system(record.c_str()), 0);
    EXPECT_TRUE(eventually(
        [&] {
            // The snapshot can be absent, or have no holder yet, until the new recording is
            // noticed; both are ruled out before the first holder is read.
            auto s = directory.snapshot();
            return s && !s->holders.empty() && s->holders[0].pid > 0;
        },
        std::chrono::seconds(2)));

    // Unloading by name removes every instance of the module, not just the one loaded above, and
    // virtual_mic is expected to go along with usb_mic. The server is not restored afterwards, so
    // this step has to stay last.
    ASSERT_EQ(pactl("unload-module module-remap-source"), 0);
    EXPECT_TRUE(eventually([&] { return !directory.deviceForIdentity("usb_mic"); }, second));
    EXPECT_TRUE(eventually([&] { return !directory.deviceForIdentity("virtual_mic"); }, second));
}

} // namespace
} // namespace korvu::platform::sound
