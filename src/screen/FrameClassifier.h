#pragma once

#include "screen/ScreenConfig.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvu::screen {

// A frame reduced for comparison: its difference hash and the grey means of its cell grid
// (row by row from the top).
struct FrameSignature {
    std::uint64_t hash = 0;
    std::vector<double> cells;
    friend bool operator==(const FrameSignature&, const FrameSignature&) = default;
};

// Decides whether a frame shows something new, the same picture as the last one kept, or a
// change that has not settled yet (a new picture must hold still for two samples).
struct FrameClassifier {
    struct Verdict {
        enum class Kind { newFrame, same, pending };
        Kind kind = Kind::pending;
        std::int64_t distance = 0;     // new only
        std::int64_t changedCells = 0; // new only

        static Verdict makeNew(std::int64_t distance, std::int64_t changedCells) {
            return {Kind::newFrame, distance, changedCells};
        }
        static Verdict same() { return {Kind::same}; }
        static Verdict pending() { return {Kind::pending}; }
        friend bool operator==(const Verdict& a, const Verdict& b) {
            return a.kind == b.kind &&
                   (a.kind != Kind::newFrame ||
                    (a.distance == b.distance && a.changedCells == b.changedCells));
        }
    };

    std::int64_t same = 5;
    std::int64_t pending = 12;
    std::int64_t sameCells = 2;
    double cellDelta = 12.0;
    std::optional<FrameSignature> lastKept;
    std::optional<FrameSignature> previousSample;

    explicit FrameClassifier(const ScreenConfig& config = ScreenConfig());

    Verdict classify(const FrameSignature& signature);

    // Cells whose means differ by at least `delta`; the second list's length when the lengths
    // differ (a changed grid is never the same picture).
    static std::int64_t changedCells(const std::vector<double>& a, const std::vector<double>& b,
                                     double delta);
};

} // namespace korvu::screen
