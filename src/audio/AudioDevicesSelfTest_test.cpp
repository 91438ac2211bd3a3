/*
 * Runs the devices self-test on this machine's directory and on fake ones, comparing the printed
 * line on success and the message on an abort. The failing directories are built so that the run
 * gets past the earlier checks and stops at the intended one, which the expected message
 * identifies.
 */
#include "audio/AudioDevices.h"
#include "audio/AudioDevicesSelfTest.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/linux/audio/LinuxAudioDeviceDirectory.h"

#include <gtest/gtest.h>

namespace korvu::audio {
namespace {

using platform::AudioTransportType;
using platform::FakeAudioDevice;
using platform::FakeAudioDeviceDirectory;

// A failed check would abort the whole test process, so this helper is for directories that pass;
// the others go through EXPECT_DEATH.
std::string run(const platform::AudioDeviceDirectory& directory) {
    testing::internal::CaptureStdout();
    runAudioDevicesSelfTest(directory);
    return testing::internal::GetCapturedStdout();
}

FakeAudioDevice input(platform::AudioDeviceNumber n, std::string id) {
    return {n, std::vector<std::uint32_t>{2}, std::move(id), "Mic", AudioTransportType::usb, {}};
}

TEST(AudioDevicesSelfTest, ThisMachine) {
    platform::LinuxAudioDeviceDirectory directory;
    // The count is taken from the same directory rather than fixed, so the test holds on a machine
    // with no inputs as well.
    auto count = AudioDevices::inputs(directory).size();
    EXPECT_EQ(run(directory), "audio devices ok: " + std::to_string(count) + " input(s)\n");
}

TEST(AudioDevicesSelfTest, CountsWhatTheDirectoryHas) {
    EXPECT_EQ(run(FakeAudioDeviceDirectory()), "audio devices ok: 0 input(s)\n");
    FakeAudioDevice outputOnly{3,          std::vector<std::uint32_t>{}, "spk",
                               "Speakers", AudioTransportType::builtIn,  {}};
    // Devices 1 and 2 have input channels and the speakers have none, so two of the three count.
    EXPECT_EQ(run(FakeAudioDeviceDirectory({{input(1, "a"), outputOnly, input(2, "b")}, 2, 3})),
              "audio devices ok: 2 input(s)\n");
    // A default output without inputs, and no default input, are fine.
    EXPECT_EQ(run(FakeAudioDeviceDirectory({{outputOnly}, std::nullopt, 3})),
              "audio devices ok: 0 input(s)\n");
}

using AudioDevicesSelfTestDeathTest = testing::Test;

TEST_F(AudioDevicesSelfTestDeathTest, AbortsWithoutTheLineWhenACheckFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A default input that is not an input device (no input channels).
    FakeAudioDevice speakers{3,          std::vector<std::uint32_t>{}, "spk",
                             "Speakers", AudioTransportType::builtIn,  {}};
    // Device 3 has an identity and a name, so systemDefault returns it, but inputs leaves it out.
    FakeAudioDeviceDirectory defaultMissing({{input(1, "a"), speakers}, 3, 3});
    EXPECT_DEATH(runAudioDevicesSelfTest(defaultMissing), "default input device");
    // With no inputs the first-device check is skipped, and the default check must still fail.
    FakeAudioDeviceDirectory defaultAlone({{speakers}, 3, 3});
    EXPECT_DEATH(runAudioDevicesSelfTest(defaultAlone), "default input device");

    // An input whose identity does not translate back.
    auto stray = input(1, "a");
    // The device is still listed, so the loop over the inputs reaches the lookup, which finds no
    // number.
    stray.translatable = false;
    FakeAudioDeviceDirectory untranslatable({{stray}, std::nullopt, std::nullopt});
    EXPECT_DEATH(runAudioDevicesSelfTest(untranslatable), "translates back");

    // An input that answers to "not-a-device".
    FakeAudioDeviceDirectory impostor({{input(1, "not-a-device")}, std::nullopt, std::nullopt});
    // This identity does translate back, so the run passes the loop and stops at the check after
    // it.
    EXPECT_DEATH(runAudioDevicesSelfTest(impostor), "unknown identity");
}

} // namespace
} // namespace korvu::audio
