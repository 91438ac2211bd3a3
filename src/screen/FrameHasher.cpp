/*
 * Reduces a picture, or a part of it, to 64 bits that can be compared by counting the bits that
 * differ, and prints them as text.
 */
#include "screen/FrameHasher.h"

#include <bit>
#include <cstdio>

namespace korvu::screen::FrameHasher {

namespace {
// The hash's 72 cells are cheap, so each is read more densely than a grid cell.
constexpr int hashSamplesPerAxis = 16;
} // namespace

std::uint64_t hash(const image::Image& picture, const std::optional<image::PixelRect>& rect) {
    std::optional<image::Image> crop;
    if (rect)
        crop = picture.cropped(*rect);
    const image::Image& source = crop ? *crop : picture;
    if (source.isEmpty())
        return 0;
    // Nine columns give eight neighbour pairs in a row, so 8 × 8 pairs fill the 64 bits.
    const std::vector<double> grey = source.greyCellMeans(9, 8, hashSamplesPerAxis);
    std::uint64_t h = 0;
    // The first pair ends up in the highest bit. Equal neighbours give 0, so a picture of one even
    // colour also hashes to 0.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            h = (h << 1) | (grey[y * 9 + x] > grey[y * 9 + x + 1] ? 1u : 0u);
    return h;
}

int distance(std::uint64_t a, std::uint64_t b) {
    return std::popcount(a ^ b);
}

std::string hex(std::uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace korvu::screen::FrameHasher
