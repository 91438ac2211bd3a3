#pragma once

#include "core/text/Text.h"

#include <cstdint>
#include <string>
#include <variant>

namespace korvu::bar {

// What the screen-follow button shows: the screen context's status as the bar sees it. A new
// bar holds `Hidden`.
struct ScreenBarStatus {
    struct Following {
        std::int64_t slides = 0;
        bool diagrams = false;
        std::string target;
        bool operator==(const Following&) const = default;
    };
    struct Hidden {
        bool operator==(const Hidden&) const = default;
    };
    struct Available {
        bool operator==(const Available&) const = default;
    };
    struct Selecting {
        bool operator==(const Selecting&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    using Value = std::variant<Following, Hidden, Available, Selecting, Ended>;
    Value value = Hidden{};

    // The target is another application's text: it may not reorder what the pill shows.
    static ScreenBarStatus following(std::int64_t slides, bool diagrams, std::string target) {
        return {Following{slides, diagrams, Text::withoutBidiControls(target)}};
    }
    static ScreenBarStatus hidden() { return {Hidden{}}; }
    static ScreenBarStatus available() { return {Available{}}; }
    static ScreenBarStatus selecting() { return {Selecting{}}; }
    static ScreenBarStatus ended() { return {Ended{}}; }

    bool isFollowing() const { return std::holds_alternative<Following>(value); }
    template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }
    bool operator==(const ScreenBarStatus&) const = default;
};

} // namespace korvu::bar
