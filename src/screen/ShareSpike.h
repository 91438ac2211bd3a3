#pragma once

#include "core/async/Task.h"
#include "screen/ShareDetector.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvu::screen {

// "--share-spike": samples the on-screen windows and displays once a second for a minute, runs
// the share detector on each sample and prints one JSON line per sample, to see on a real
// machine in a real meeting what the detector sees.
namespace ShareSpike {

struct Snapshot {
    std::vector<WindowRecord> windows; // in the system's order
    std::vector<DisplayRecord> displays;
};

struct Probe {
    bool permitted = false;                 // the screen-capture pre-flight
    std::function<Task<Snapshot>()> sample; // throws when the content cannot be read
    int samples = 60;
    std::chrono::milliseconds interval{1000};
    std::string ownBundleId = "example.korvu.local";
    std::function<void(const std::string& line)> write; // none: standard output, flushed
};

inline constexpr const char* permissionLine =
    "{\"shareSpike\":\"permission_missing\",\"hint\":\"Screen capture needs an X11 display: "
    "check that DISPLAY names a running X server, then run again.\"}";

// The process's status: 2 without permission, else 0 after the last sample.
Task<int> run(Probe probe);
// One sample's line, the time as given.
std::string sampleLine(const Snapshot& snapshot, std::chrono::system_clock::time_point at,
                       const std::string& ownBundleId);

} // namespace ShareSpike
} // namespace korvu::screen
