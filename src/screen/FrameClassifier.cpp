/*
 * Compares each frame with the last kept picture and then with the sample before it. A frame close
 * to the kept one is the same; another replaces it only when it also matches the previous sample.
 * Calls must follow frame order, since every path stores the frame as the previous sample.
 */
#include "screen/FrameClassifier.h"

#include "screen/FrameHasher.h"

#include <algorithm>
#include <cmath>

namespace korvu::screen {

FrameClassifier::FrameClassifier(const ScreenConfig& config)
    : same(config.hammingSame), pending(config.hammingPending), sameCells(config.sameCellsMax),
      cellDelta(config.noisyCellDelta) {}

std::int64_t FrameClassifier::changedCells(const std::vector<double>& a,
                                           const std::vector<double>& b, double delta) {
    if (a.size() != b.size())
        return static_cast<std::int64_t>(b.size());
    std::int64_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) >= delta)
            ++n;
    return n;
}

FrameClassifier::Verdict FrameClassifier::classify(const FrameSignature& s) {
    const std::int64_t cellCount = static_cast<std::int64_t>(s.cells.size());
    if (!lastKept) {
        lastKept = s;
        previousSample = s;
        return Verdict::makeNew(64, cellCount);
    }
    const std::int64_t d = FrameHasher::distance(s.hash, lastKept->hash);
    const std::int64_t c = changedCells(lastKept->cells, s.cells, cellDelta);
    if (d <= same && c <= sameCells) {
        previousSample = s;
        return Verdict::same();
    }
    if (previousSample) {
        // A change of 30 bits from the kept picture may still move by 12 between samples, while
        // one of 8 bits must settle within 5.
        const std::int64_t threshold = d > pending ? pending : same;
        if (FrameHasher::distance(s.hash, previousSample->hash) <= threshold &&
            changedCells(previousSample->cells, s.cells, cellDelta) <= sameCells) {
            lastKept = s;
            previousSample = s;
            // Changed cells are scaled to the hash's 64 bits so the larger can win: 300 of 576
            // cells give 33.
            return Verdict::makeNew(std::max(d, (c * 64) / std::max<std::int64_t>(cellCount, 1)),
                                    c);
        }
    }
    previousSample = s;
    return Verdict::pending();
}

} // namespace korvu::screen
