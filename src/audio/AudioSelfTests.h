#pragma once

#include <string>

namespace korvu::audio {

// The checks of "--audio-self-test", run in this order. Each drives the real pipeline on
// synthetic audio and prints one JSON line on standard output. A check that does not hold
// writes what failed to standard error and aborts the process at once: nothing more is printed
// and nothing is cleaned up.
void checkAudioMixer();
void checkAudioTimeline();
void checkRecordingFiles();

// Three of the timeline's edge checks that drive the recording audio intake.
void checkReplacedStream();
std::string checkMicrophoneChanges(); // returns "microphoneChanges"
void checkFailingArchive();

// Ends the process as a failed audio self-test: the reason on standard error, then abort.
[[noreturn]] void audioSelfTestFailed(const std::string& what);

inline void audioSelfTestCheck(bool holds, const char* what) {
    if (!holds)
        audioSelfTestFailed(what);
}

} // namespace korvu::audio
