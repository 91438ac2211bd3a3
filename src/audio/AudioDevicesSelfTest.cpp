/*
 * Checks that the device queries agree with each other on a given directory, real or fake, and
 * prints the number of inputs when they do. The list is read once and then compared with the
 * identity lookup, the connection query and the default input, which read the directory again. The
 * devices must therefore stay the same for the length of the run.
 */
#include "audio/AudioDevicesSelfTest.h"

#include "audio/AudioDevices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace korvu::audio {
namespace {

void check(bool holds, const char* what) {
    if (holds)
        return;
    std::fprintf(stderr, "audio devices self-test: check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace

void runAudioDevicesSelfTest(const platform::AudioDeviceDirectory& directory) {
    const auto devices = AudioDevices::inputs(directory);
    for (const auto& device : devices) {
        check(!device.id.empty(), "an input device has an identity");
        check(!device.name.empty(), "an input device has a name");
        check(AudioDevices::number(directory, device.id).has_value(),
              "an input device's identity translates back to a device");
    }
    // Relies on no device having this literal identity.
    check(!AudioDevices::connected(directory, std::string("not-a-device")),
          "an unknown identity is not connected");
    if (!devices.empty())
        check(AudioDevices::connected(directory, devices.front().id) == devices.front().id,
              "the first input device is connected");
    if (auto defaultInput = AudioDevices::systemDefault(directory)) {
        // systemDefault does not look at input channels itself, so this catches a default that is
        // an output-only device.
        check(std::any_of(devices.begin(), devices.end(),
                          [&](const AudioDevices::Device& d) { return d.id == defaultInput->id; }),
              "the default input device is among the input devices");
    }
    check(AudioDevices::json(directory).find("\"devices\"") != std::string::npos,
          "the summary has its devices");
    std::cout << "audio devices ok: " + std::to_string(devices.size()) + " input(s)" << std::endl;
}

} // namespace korvu::audio
