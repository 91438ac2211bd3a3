#pragma once

#include "call/CallReaderPorts.h"
#include "call/CallSample.h"
#include "core/async/Task.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::platform {
class OnScreenWindows;
class Permissions;
} // namespace korvu::platform

namespace korvu::call {

// Diagnostics of the call readers on a live desktop: a dump of a meeting window's tree and
// picture into a folder, a live read printing changed samples, and the ring test replayed on a
// dumped folder. Each answers its exit status; lines go to `print` (one call per line).
namespace CallProbe {

inline constexpr int depthLimit = 40;
inline constexpr std::size_t nodeLimit = 20000;
inline constexpr std::size_t valueLimit = 200;

using Print = std::function<void(std::string_view line)>;

// What the probes print when the desktop lacks what they need.
inline constexpr std::string_view noDisplayLine =
    "Windows can be listed only on an X11 display. Check that DISPLAY names a running X server, "
    "then run the probe again.";
inline constexpr std::string_view noAccessibilityLine =
    "The accessibility bus is needed to read the page. Check that the desktop's accessibility "
    "(at-spi) is running, then run the probe again.";
inline constexpr std::string_view readNeedsLine =
    "Reading a call needs an X11 display and the accessibility bus. Check that DISPLAY names a "
    "running X server and that the desktop's accessibility (at-spi) is running.";

struct Ports {
    platform::Permissions& permissions;
    platform::OnScreenWindows& windows;
    CallReaderPorts readers;
    // The user's downloads folder, where probe folders go when none is given.
    std::filesystem::path downloads;
};

// "--call-probe" / "--call-probe-any": the window's tree to "tree.json", its picture to
// "window.png" and the summary to "summary.json", all 0600; the summary is printed. Always 0.
Task<int> run(Ports ports, std::optional<std::string> folder, bool anyWindow, Print print);
// "--call-probe-read": ticks the window's reader for `seconds`, printing changed samples.
// Always 0.
Task<int> read(Ports ports, double seconds, Print print);
// "--call-probe-pixels": the ring test on a dumped folder; 0, or 1 when its files are missing.
int pixels(std::string_view folder, const Print& print);

// The folder given, or "call-probe-yyyyMMdd-HHmmss" (local time) in the downloads folder.
std::filesystem::path destination(const std::optional<std::string>& folder,
                                  const std::filesystem::path& downloads,
                                  std::chrono::system_clock::time_point now);
// The node records of a window's tree, depth-first, bounded by the limits above.
nlohmann::json dump(platform::AccessibilityElements& ax, const platform::AXElement& window);
// The sample as the live read prints it (keys sorted).
nlohmann::json sampleObject(const CallSample& sample);
// A text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);
// The user's downloads folder as the desktop names it, else ~/Downloads.
std::filesystem::path userDownloads();

} // namespace CallProbe
} // namespace korvu::call
