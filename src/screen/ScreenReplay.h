#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace korvu::screen {

// Replays a recording's screen log: each kept event's thumbnail, in time order, through a fresh
// frame classifier with the default settings, one line per event and a JSON summary. Reads
// only.
namespace ScreenReplay {

using Write = std::function<void(const std::string& line)>;

// 0 when the events file was read, 1 when it is missing or unreadable. `write` takes each line
// (none: standard output).
int run(const std::filesystem::path& directory, const Write& write = {});

} // namespace ScreenReplay
} // namespace korvu::screen
