/*
 * Collects the blocks a mixer emits and measures the result. Each block is mixed to 16-bit
 * samples, appended to one float vector and noted per source as a span of non-zero positions; the
 * query methods then search that vector for clicks, tone errors and single samples. An index into
 * the mix equals a timeline position only while blocks arrive in sequence from 0 without holes.
 */
#include "audio/MixRecording.h"

#include "audio/AudioSelfTests.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvu::audio {

namespace {

// Joins two bytes, low one first: 0x34, 0x12 gives 0x1234. The final cast restores the sign, so
// 0xFF, 0xFF is -1. `i` counts samples, not bytes.
std::int16_t sampleAt(const std::vector<std::uint8_t>& track, std::size_t i) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(track[2 * i] | (track[2 * i + 1] << 8)));
}

} // namespace

std::unique_ptr<TimelineMixer> MixRecording::mixer(bool echoCancellation) {
    // The emit callback holds `this`, so the recording must stay at its address while the mixer
    // lives.
    auto mixer =
        std::make_unique<TimelineMixer>(0.0, [this](TimelineMixer::Block block) { record(block); });
    mixer->echoCancellation = echoCancellation;
    return mixer;
}

void MixRecording::record(const TimelineMixer::Block& block) {
    const std::vector<std::uint8_t> mixed = TimelineMixer::mix(block.microphone, block.call);
    const std::size_t samples = mixed.size() / 2;
    for (std::size_t i = 0; i < samples; ++i)
        mix.push_back(static_cast<float>(sampleAt(mixed, i)) / 32767.0f);
    levels.push_back(block.levels);
    const std::int64_t position = block.sequence * TimelineMixer::blockSize;
    note(block.microphone, Source::microphone, position);
    note(block.call, Source::system, position);
}

void MixRecording::note(const std::vector<std::uint8_t>& track, Source source,
                        std::int64_t position) {
    const std::size_t samples = track.size() / 2;
    // `first == samples` stands for "no non-zero sample yet", a value no real index can take.
    std::size_t first = samples, last = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        if (sampleAt(track, i) != 0) {
            if (first == samples)
                first = i;
            last = i;
        }
    }
    if (first == samples)
        return;
    // One past the last non-zero sample: a block at 1600 whose last one is at index 99 ends at
    // 1700.
    const std::int64_t end = position + static_cast<std::int64_t>(last) + 1;
    auto found = spans.find(source);
    if (found == spans.end())
        spans.emplace(source, std::make_pair(position + static_cast<std::int64_t>(first), end));
    else
        found->second.second = end;
}

float MixRecording::at(std::int64_t k) const {
    if (k < 0 || k >= static_cast<std::int64_t>(mix.size()))
        audioSelfTestFailed("a read outside the recorded mix at " + std::to_string(k) + " of " +
                            std::to_string(mix.size()));
    return mix[static_cast<std::size_t>(k)];
}

// Zero on a straight line and large at a jump. The 300 Hz test tone at mix amplitude 0.3 bends by
// about 0.008, well under the click limit of 0.02. Both neighbours must exist, so `i` runs from 1
// to size - 2.
float MixRecording::bend(std::int64_t i) const {
    return 2 * std::abs(at(i - 1) - 2 * at(i) + at(i + 1));
}

MixRecording::Clicks MixRecording::clicks(std::int64_t lo, std::int64_t hi,
                                          std::vector<std::int64_t> skipping) const {
    if (hi < lo)
        audioSelfTestFailed("a click search range " + std::to_string(lo) + " ..< " +
                            std::to_string(hi) + " ends before it starts");
    std::sort(skipping.begin(), skipping.end());
    Clicks result;
    // Stops one short of the last sample because the bend reads i + 1. `lo` is not adjusted and
    // must be at least 1.
    const std::int64_t end = std::min(hi, static_cast<std::int64_t>(mix.size()) - 1);
    std::size_t next = 0; // the first skip position not yet wholly behind i
    for (std::int64_t i = lo; i < end; ++i) {
        // With the positions sorted and i rising, `next` never has to go back. A skip at 1000
        // leaves out 920 to 1080, both included.
        while (next < skipping.size() && skipping[next] + 80 < i)
            ++next;
        if (next < skipping.size() && skipping[next] - 80 <= i)
            continue;
        const float b = bend(i);
        result.worst = std::max(result.worst, b);
        if (b > 0.02f) {
            if (result.count == 0)
                result.first = i;
            ++result.count;
        }
    }
    return result;
}

std::int64_t MixRecording::click(std::int64_t near) const {
    const std::int64_t lo = std::max<std::int64_t>(near - 48, 1);
    const std::int64_t hi =
        std::min<std::int64_t>(near + 48, static_cast<std::int64_t>(mix.size()) - 2);
    // A mix of fewer than three samples, or a position too far outside it, leaves nothing to
    // search.
    if (hi < lo)
        audioSelfTestFailed("no mix around position " + std::to_string(near));
    std::int64_t best = lo;
    float sharpest = bend(lo);
    for (std::int64_t k = lo + 1; k <= hi; ++k) {
        const float b = bend(k);
        if (b > sharpest) {
            sharpest = b;
            best = k;
        }
    }
    return best;
}

// Compares against a sine whose phase is zero at position 0, so a shifted tone fails as surely as
// a wrong level. The factor 2 undoes the halving in the mix. An empty range returns 0, and a range
// past the mix fails through at().
double MixRecording::toneError(std::int64_t lo, std::int64_t hi) const {
    double worst = 0;
    for (std::int64_t k = lo; k < hi; ++k) {
        const double expected =
            0.6 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(k) / 16000);
        worst = std::max(worst, std::abs(2 * static_cast<double>(at(k)) - expected));
    }
    return worst;
}

std::int64_t MixRecording::spanLength(Source source) const {
    const auto found = spans.find(source);
    return found == spans.end() ? 0 : found->second.second - found->second.first;
}

} // namespace korvu::audio
