#pragma once

#include "audio/TimelineMixer.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace korvu::audio {

// What a self-test mixer emitted: the mix of every block as floats, the level bytes and, per
// source, the span of timeline positions holding non-zero samples. Reading outside the mix
// fails the self-test.
class MixRecording final {
public:
    using Source = TimelineMixer::Source;

    struct Clicks {
        std::int64_t count = 0;
        float worst = 0;
        std::optional<std::int64_t> first;
    };

    MixRecording() = default;
    MixRecording(const MixRecording&) = delete;
    MixRecording& operator=(const MixRecording&) = delete;

    // A mixer with epoch 0 whose blocks land here; it must not outlive this recording.
    std::unique_ptr<TimelineMixer> mixer(bool echoCancellation);
    // Records one emitted block (what the mixer's emit does).
    void record(const TimelineMixer::Block& block);
    // Widens the source's span by the non-zero samples of a block track at `position`.
    void note(const std::vector<std::uint8_t>& track, Source source, std::int64_t position);

    // Bends 2 × |m[i-1] - 2 m[i] + m[i+1]| over lo ..< hi (cut to the mix), skipping positions
    // within 80 samples of a skip position; a click is a bend above 0.02.
    Clicks clicks(std::int64_t lo, std::int64_t hi, std::vector<std::int64_t> skipping = {}) const;
    // The position of the sharpest bend within 48 samples of n (the first on ties).
    std::int64_t click(std::int64_t near) const;
    // The largest |2 m[k] - 0.6 sin(2π 300 k / 16000)| over lo ..< hi.
    double toneError(std::int64_t lo, std::int64_t hi) const;
    // The mix sample at k.
    float at(std::int64_t k) const;
    // Length of a source's span, 0 when it has none.
    std::int64_t spanLength(Source source) const;

    std::vector<float> mix;
    std::vector<std::array<std::uint8_t, 2>> levels;
    std::map<Source, std::pair<std::int64_t, std::int64_t>> spans;

private:
    float bend(std::int64_t i) const;
};

} // namespace korvu::audio
