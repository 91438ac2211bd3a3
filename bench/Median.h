#pragma once

#include <algorithm>
#include <vector>

namespace korvu::bench {

// The middle of a benchmark's runs (the upper one of an even count): one slow run, a page
// fault or a preemption, does not move it.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace korvu::bench
