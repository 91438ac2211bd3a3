#pragma once

namespace korvu::platform {

// A cubic Bézier timing curve from (0, 0) to (1, 1) with two control points: maps the elapsed
// fraction of an animation's time to the fraction of its change.
struct TimingCurve {
    double x1 = 0, y1 = 0, x2 = 1, y2 = 1;

    static TimingCurve linear() { return {0, 0, 1, 1}; }
    static TimingCurve easeInEaseOut() { return {0.42, 0, 0.58, 1}; }

    // The change fraction at time fraction `t`, clamped to 0 … 1.
    double valueAt(double t) const;
    bool operator==(const TimingCurve&) const = default;
};

} // namespace korvu::platform
