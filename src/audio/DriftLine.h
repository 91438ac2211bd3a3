#pragma once

#include <optional>
#include <vector>

namespace korvu::audio {

// A least-squares line of timing error y (samples) over time x (seconds), kept as 100 ms bins
// over a sliding window of at least the last 8 seconds (and at least 64 points).
struct DriftLine {
    struct Line {
        double value = 0; // the line at the x given to fit
        double slope = 0; // samples per second
    };

    void add(double x, double y);
    // None with less than a second of data, fewer than 8 points or a degenerate spread of x.
    std::optional<Line> fit(double x) const;
    void clear();

    struct Bin {
        double start = 0;
        double count = 0;
        double x = 0, y = 0, xx = 0, xy = 0;
    };
    std::vector<Bin> bins; // oldest first
    double total = 0;
};

} // namespace korvu::audio
