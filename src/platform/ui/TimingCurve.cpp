/*
 * Finds the curve's parameter whose x equals the given time, then returns y at that parameter.
 */
#include "platform/ui/TimingCurve.h"

#include <cmath>

namespace korvu::platform {

namespace {
// The ends 0 and 1 are built in: p1 = 0.42, p2 = 0.58 and s = 0.5 give 0.1575 + 0.2175 + 0.125 =
// 0.5.
double bezier(double p1, double p2, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}
double bezierSlope(double p1, double p2, double s) {
    const double u = 1 - s;
    return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}
} // namespace

double TimingCurve::valueAt(double t) const {
    // Negated so that NaN also gives 0.
    if (!(t > 0))
        return 0;
    if (t >= 1)
        return 1;
    // Solve x(s) = t: Newton's steps from a good start, bisection when the slope is flat.
    double s = t;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(x1, x2, s) - t;
        if (std::fabs(error) < 1e-7)
            return bezier(y1, y2, s);
        const double slope = bezierSlope(x1, x2, s);
        if (std::fabs(slope) < 1e-6)
            break;
        s -= error / slope;
    }
    // Starts over from t, since Newton's steps may have left 0 … 1. Halving relies on x rising
    // with s.
    double lo = 0, hi = 1;
    s = t;
    for (int i = 0; i < 60; ++i) {
        const double x = bezier(x1, x2, s);
        if (std::fabs(x - t) < 1e-9)
            break;
        (x < t ? lo : hi) = s;
        s = (lo + hi) / 2;
    }
    return bezier(y1, y2, s);
}

} // namespace korvu::platform
