/*
 * Fits a straight line to points as they arrive, using running sums per bin, so old points leave a
 * whole bin at a time. `add` expects `x` to rise from call to call.
 */
#include "audio/DriftLine.h"

namespace korvu::audio {

void DriftLine::add(double x, double y) {
    if (bins.empty() || x - bins.back().start >= 0.1)
        bins.push_back(Bin{x});
    Bin& last = bins.back();
    last.count += 1;
    last.x += x;
    last.y += y;
    last.xx += x * x;
    last.xy += x * y;
    total += 1;
    std::size_t drop = 0;
    // The oldest bin goes only once the next one starts at least 8 s back and 64 points remain
    // without it: a next bin starting at 0.1 lets the first go at `x` = 8.2.
    while (bins.size() - drop >= 2 && x - bins[drop + 1].start >= 8 &&
           total - bins[drop].count >= 64) {
        total -= bins[drop].count;
        ++drop;
    }
    if (drop > 0)
        bins.erase(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::optional<DriftLine::Line> DriftLine::fit(double x) const {
    if (bins.empty() || x - bins.front().start < 1 || total < 8)
        return std::nullopt;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Bin& b : bins) {
        sx += b.x;
        sy += b.y;
        sxx += b.xx;
        sxy += b.xy;
    }
    const double n = total;
    const double d = sxx - sx * (sx / n);
    if (!(d > 0))
        return std::nullopt;
    const double slope = (sxy - sx * (sy / n)) / d;
    const double value = (x - sx / n) * slope + sy / n;
    return Line{value, slope};
}

void DriftLine::clear() {
    bins.clear();
    total = 0;
}

} // namespace korvu::audio
