#pragma once

#include <chrono>
#include <string_view>

namespace korvu {

// Stream replacements allowed for a stalled microphone in one recording.
inline constexpr int captureMicrophoneRestarts = 3;
// The recording limit's tick, its ten-minute warning and the limit itself (wall-clock time since
// the start, so time asleep counts).
inline constexpr std::chrono::seconds captureLimitTick{1};
inline constexpr std::chrono::seconds captureLimitWarning{10200};
inline constexpr std::chrono::seconds captureLimit{10800};
// The text of a discard whose recording could not be removed from this machine.
inline constexpr std::string_view captureDiscardNotRemovedKey = "capture.discardNotRemoved";

} // namespace korvu
