#pragma once

#include "platform/audio/AudioDeviceDirectory.h"

namespace korvu::audio {

// The devices self-test of "--audio-devices-self-test": checks the device queries on what
// `directory` reports and prints "audio devices ok: N input(s)". A check that does not hold
// aborts the process at once, without the line. Throws nothing.
void runAudioDevicesSelfTest(const platform::AudioDeviceDirectory& directory);

} // namespace korvu::audio
