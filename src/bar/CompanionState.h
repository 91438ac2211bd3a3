#pragma once

#include "core/text/Text.h"
#include "platform/window/Geometry.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvu::bar {

using Date = std::chrono::system_clock::time_point;

// What the bar shows: a meeting offer, a running recording, a notice, nothing, a starting
// recording or a listening dictation.
struct CompanionState {
    struct Suggested {
        std::string title;
        bool operator==(const Suggested&) const = default;
    };
    struct Recording {
        Date start;
        bool operator==(const Recording&) const = default;
    };
    struct Attention {
        std::string text;
        bool operator==(const Attention&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Dictating {
        bool operator==(const Dictating&) const = default;
    };
    using Value = std::variant<Suggested, Recording, Attention, Idle, Connecting, Dictating>;
    Value value = Idle{};

    // The title comes from another application (a meeting window's): it may not reorder what
    // the offer card shows.
    static CompanionState suggested(std::string title) {
        return {Suggested{Text::withoutBidiControls(title)}};
    }
    static CompanionState recording(Date start) { return {Recording{start}}; }
    static CompanionState attention(std::string text) { return {Attention{std::move(text)}}; }
    static CompanionState idle() { return {Idle{}}; }
    static CompanionState connecting() { return {Connecting{}}; }
    static CompanionState dictating() { return {Dictating{}}; }

    template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <typename Case> const Case* as() const { return std::get_if<Case>(&value); }
    // The case name, with its payload in parentheses: "idle", "suggested(Weekly)".
    std::string description() const;
    bool operator==(const CompanionState&) const = default;
};

// The screen edge the bar docks to; the order is also the drop zones' building order.
enum class CompanionEdge { right, left, bottom, top };

constexpr bool isVertical(CompanionEdge edge) {
    return edge == CompanionEdge::right || edge == CompanionEdge::left;
}
std::string_view rawValue(CompanionEdge edge);
// Exactly the four raw values; none for anything else.
std::optional<CompanionEdge> parseEdge(std::string_view text);
// The edge nearest to `point` relative to the rectangle's size; ties go to the earlier of
// left, right, bottom, top. A rectangle without area has no nearest edge.
std::optional<CompanionEdge> nearestEdge(platform::Point point, const platform::Rect& in);

} // namespace korvu::bar
