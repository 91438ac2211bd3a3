#pragma once

#include "platform/window/Geometry.h"
#include "screen/ScreenConfig.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvu::screen {

// One on-screen window of a snapshot.
struct WindowRecord {
    std::uint32_t id = 0;
    std::string bundleId; // empty when none
    std::string title;    // empty when none
    std::int64_t layer = 0;
    platform::Rect frame; // global screen coordinates
    bool onScreen = true;
    bool operator==(const WindowRecord&) const = default;
};

struct DisplayRecord {
    std::uint32_t id = 0;
    platform::Rect frame;
    bool operator==(const DisplayRecord&) const = default;
};

// What the user shares.
struct ShareTarget {
    struct Window {
        std::uint32_t id = 0;
        bool operator==(const Window&) const = default;
    };
    struct Display {
        std::uint32_t id = 0;
        bool operator==(const Display&) const = default;
    };
    struct Ambiguous {
        bool operator==(const Ambiguous&) const = default;
    };
    std::variant<Window, Display, Ambiguous> value = Ambiguous{};

    static ShareTarget window(std::uint32_t id) { return {Window{id}}; }
    static ShareTarget display(std::uint32_t id) { return {Display{id}}; }
    static ShareTarget ambiguous() { return {Ambiguous{}}; }
    std::string label() const;
    bool operator==(const ShareTarget&) const = default;
};

// Who shares what in one snapshot.
struct ShareVerdict {
    struct MeetingWindow {
        std::uint32_t id = 0;
        bool operator==(const MeetingWindow&) const = default;
    };
    struct OtherParticipantSharing {
        std::uint32_t meetingWindow = 0;
        bool operator==(const OtherParticipantSharing&) const = default;
    };
    struct UserSharing {
        ShareTarget target;
        bool operator==(const UserSharing&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    std::variant<MeetingWindow, OtherParticipantSharing, UserSharing, None> value = None{};

    static ShareVerdict meetingWindow(std::uint32_t id) { return {MeetingWindow{id}}; }
    static ShareVerdict otherParticipantSharing(std::uint32_t id) {
        return {OtherParticipantSharing{id}};
    }
    static ShareVerdict userSharing(ShareTarget target) { return {UserSharing{target}}; }
    static ShareVerdict none() { return {None{}}; }
    std::string label() const;
    bool operator==(const ShareVerdict&) const = default;
};

// Decides from one snapshot of windows and displays who shares what: the system's sharing
// badge, the Zoom border and toolbar, the Chrome sharing bar and meeting titles are the
// evidence. Pure functions; the rules' patterns and sizes come from the configuration.
namespace ShareDetector {

ShareVerdict detect(const std::vector<WindowRecord>& windows,
                    const std::vector<DisplayRecord>& displays, const std::string& ownBundleId,
                    const ScreenConfig& config);
bool isBadge(const WindowRecord& window, const ScreenConfig::ShareSignals& signals);
bool framesMatch(const platform::Rect& a, const platform::Rect& b, double tolerance);

} // namespace ShareDetector
} // namespace korvu::screen
