/*
 * Turns the bar's state and docking edge into text and back, and picks an edge from a point. The
 * description visits the variant with one overload for each case, so a new case without an
 * overload does not compile. Edge names have rawValue as their one source, which parseEdge
 * searches, so reading and writing cannot drift apart.
 */
#include "bar/CompanionState.h"

#include <array>
#include <utility>

namespace korvu::bar {

std::string CompanionState::description() const {
    struct Describe {
        std::string operator()(const Suggested& s) const { return "suggested(" + s.title + ")"; }
        // The start is written as whole seconds since the epoch; the cast drops any fraction.
        std::string operator()(const Recording& r) const {
            auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(r.start.time_since_epoch());
            return "recording(" + std::to_string(seconds.count()) + ")";
        }
        std::string operator()(const Attention& a) const { return "attention(" + a.text + ")"; }
        std::string operator()(const Idle&) const { return "idle"; }
        std::string operator()(const Connecting&) const { return "connecting"; }
        std::string operator()(const Dictating&) const { return "dictating"; }
    };
    return std::visit(Describe{}, value);
}

std::string_view rawValue(CompanionEdge edge) {
    switch (edge) {
    case CompanionEdge::right:
        return "right";
    case CompanionEdge::left:
        return "left";
    case CompanionEdge::bottom:
        return "bottom";
    case CompanionEdge::top:
        return "top";
    }
    // Reached only by a value outside the four enumerators, which then reads as right.
    return "right";
}

std::optional<CompanionEdge> parseEdge(std::string_view text) {
    for (CompanionEdge edge :
         {CompanionEdge::right, CompanionEdge::left, CompanionEdge::bottom, CompanionEdge::top})
        if (rawValue(edge) == text)
            return edge;
    return std::nullopt;
}

std::optional<CompanionEdge> nearestEdge(platform::Point p, const platform::Rect& r) {
    // A zero-size (or inverted, or non-finite) frame gives no fractions to compare.
    if (!(r.size.width > 0) || !(r.size.height > 0))
        return std::nullopt;
    // Distances are fractions of the rectangle's own width or height. In a 1000 by 500 frame at
    // the origin, the point (90, 50) gives left 0.09 and bottom 0.1, so left wins although the
    // bottom is fewer points away.
    const std::array<std::pair<CompanionEdge, double>, 4> distances{{
        {CompanionEdge::left, (p.x - r.minX()) / r.size.width},
        {CompanionEdge::right, (r.maxX() - p.x) / r.size.width},
        {CompanionEdge::bottom, (p.y - r.minY()) / r.size.height},
        {CompanionEdge::top, (r.maxY() - p.y) / r.size.height},
    }};
    std::optional<std::pair<CompanionEdge, double>> best;
    // The strict comparison keeps the earlier entry on a tie, so the array order is the tie rule.
    // The first entry is taken unconditionally, so best is set after the loop.
    for (const auto& d : distances)
        if (!best || d.second < best->second)
            best = d;
    return best->first;
}

} // namespace korvu::bar
