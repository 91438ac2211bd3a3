#pragma once

#include <chrono>
#include <string>

namespace korvu::screen {

// "2026-09-20T00:00:00Z": UTC, whole seconds.
std::string isoSecondsUtc(std::chrono::system_clock::time_point at);

} // namespace korvu::screen
