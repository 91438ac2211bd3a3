#pragma once

#include <cstdint>

namespace korvu::audio {

// The self-tests' seeded random numbers (SplitMix64): the same seed gives the same sequence on
// every thread and every run, so a case's result never depends on where it ran.
struct SeededGenerator {
    std::uint64_t state = 0;

    explicit SeededGenerator(std::uint64_t seed) : state(seed) {}

    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A value below `bound` (> 0) without bias (multiply and reject).
    std::uint64_t below(std::uint64_t bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        for (;;) {
            const unsigned __int128 product =
                static_cast<unsigned __int128>(next()) * static_cast<unsigned __int128>(bound);
            if (static_cast<std::uint64_t>(product) >= threshold)
                return static_cast<std::uint64_t>(product >> 64);
        }
    }

    // A uniform value in the closed range -width ... width.
    double uniform(double width) {
        constexpr std::uint64_t top = std::uint64_t{1} << 53;
        const std::uint64_t r = below(top + 1);
        if (r == top)
            return width;
        return 2 * width * (static_cast<double>(r) * 0x1p-53) - width;
    }
};

} // namespace korvu::audio
