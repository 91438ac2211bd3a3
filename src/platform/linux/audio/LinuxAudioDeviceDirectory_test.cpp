/*
 * Checks the directory against made-up "cards" and "pcm" files in a temporary folder, so no sound
 * hardware is needed. The cases cover a full listing, the choice of defaults, and an absent
 * folder, "pcm" file or "cards" file. Much of what they pin down is the difference between none,
 * an empty list and 0.
 */
#include "platform/linux/audio/LinuxAudioDeviceDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace korvu::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, which starts empty; a test writes just the files it needs,
// and leaving one out is how a missing file is tried.
class LinuxAudioDeviceDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test runs that happen at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("korvu-asound-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const char* name, const std::string& text) {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }

    fs::path root_;
};

// Three cards with different drivers, each followed by an indented long-name line, which has no
// bracket and must not become a card.
constexpr const char* cards =
    " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
    "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
    " 1 [Device         ]: USB-Audio - USB Audio Device\n"
    "                      C-Media Electronics Inc. USB Audio Device at usb-0000:00:14.0-1\n"
    " 2 [Loopback       ]: Loopback - Loopback\n"
    "                      Loopback 1\n";

// The last two lines must be skipped: "garbage line" has no ": ", and "xx" is not a card number.
constexpr const char* pcm = "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1\n"
                            "00-03: HDMI 0 : HDMI 0 : playback 1\n"
                            "01-00: USB Audio : USB Audio : playback 1 : capture 2\n"
                            "02-01: Loopback PCM : Loopback PCM : playback 8 : capture 8\n"
                            "garbage line\n"
                            "xx-00: Broken : Broken : capture 1\n";

TEST_F(LinuxAudioDeviceDirectoryTest, ReadsCardsAndPcmDevices) {
    write("cards", cards);
    write("pcm", pcm);
    LinuxAudioDeviceDirectory directory(root_);
    // Expected numbers follow (card << 16 | device) + 1: device 3 of card 0 is 4, and device 1 of
    // card 2 is 131072 + 2.
    const AudioDeviceNumber analog = 1, hdmi = 4, usb = (1u << 16) + 1, loop = (2u << 16) + 2;
    EXPECT_EQ(directory.devices(), (std::vector<AudioDeviceNumber>{analog, hdmi, usb, loop}));

    EXPECT_EQ(directory.inputStreamChannels(analog), std::vector<std::uint32_t>{1});
    // A listed device without capture has an empty list, whereas the unlisted number 99 below is a
    // failed query.
    EXPECT_EQ(directory.inputStreamChannels(hdmi), std::vector<std::uint32_t>{});
    EXPECT_EQ(directory.inputStreamChannels(usb), (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(directory.inputStreamChannels(99), std::nullopt);

    EXPECT_EQ(directory.identity(analog), "hw:CARD=PCH,DEV=0");
    EXPECT_EQ(directory.identity(usb), "hw:CARD=Device,DEV=0");
    EXPECT_EQ(directory.name(analog), "HDA Intel PCH: ALC3246 Analog");
    EXPECT_EQ(directory.name(loop), "Loopback: Loopback PCM");
    EXPECT_EQ(directory.deviceForIdentity("hw:CARD=Loopback,DEV=1"), loop);
    // The card exists but has no device 2, so a matching card id alone is not enough.
    EXPECT_EQ(directory.deviceForIdentity("hw:CARD=Loopback,DEV=2"), std::nullopt);

    EXPECT_EQ(directory.transportType(analog), AudioTransportType::builtIn);
    // This output shares its "HDA-Intel" card with the analog device, so only its name sets it
    // apart.
    EXPECT_EQ(directory.transportType(hdmi), AudioTransportType::hdmi);
    EXPECT_EQ(directory.transportType(usb), AudioTransportType::usb);
    EXPECT_EQ(directory.transportType(loop), AudioTransportType::virtualDevice);
    EXPECT_EQ(directory.outputDataSource(analog), std::nullopt);

    EXPECT_EQ(directory.defaultInputDevice(), analog);
    EXPECT_EQ(directory.defaultOutputDevice(), analog);
}

TEST_F(LinuxAudioDeviceDirectoryTest, DefaultsNeedCardZeroDeviceZero) {
    write("cards", cards);
    write("pcm", "00-00: Out : Out : playback 1\n01-00: In : In : capture 1\n");
    LinuxAudioDeviceDirectory directory(root_);
    // Card 1 could capture, but the default does not move on to it: device 0 of card 0 is listed
    // without capture, which gives 0 rather than none.
    EXPECT_EQ(directory.defaultInputDevice(), 0u);
    EXPECT_EQ(directory.defaultOutputDevice(), 1u);
}

TEST_F(LinuxAudioDeviceDirectoryTest, NoSoundCardsIsAnEmptyDirectory) {
    LinuxAudioDeviceDirectory missing(root_ / "absent");
    EXPECT_EQ(missing.devices(), std::vector<AudioDeviceNumber>{});
    // devices() treats the absent folder as empty, but a single-device query has no listing to
    // search and gives none.
    EXPECT_EQ(missing.defaultInputDevice(), std::nullopt);
    EXPECT_EQ(missing.deviceForIdentity("hw:CARD=PCH,DEV=0"), std::nullopt);

    // A card folder whose listing cannot be read is a failed query, not an empty one.
    LinuxAudioDeviceDirectory unreadable(root_);
    EXPECT_EQ(unreadable.devices(), std::nullopt);
}

TEST_F(LinuxAudioDeviceDirectoryTest, PcmWithoutCardHasNoIdentity) {
    // Without a "cards" file the id and driver stay empty, so identity and transport are unknown
    // while the PCM's own name still answers.
    write("pcm", pcm);
    LinuxAudioDeviceDirectory directory(root_);
    EXPECT_EQ(directory.identity(1), std::nullopt);
    EXPECT_EQ(directory.name(1), "ALC3246 Analog");
    EXPECT_EQ(directory.transportType(1), std::nullopt);
}

} // namespace
} // namespace korvu::platform
