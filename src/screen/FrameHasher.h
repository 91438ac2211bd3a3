#pragma once

#include "core/image/Image.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvu::screen {

// The 64-bit difference hash of a picture: its grey 9 × 8 reduction, one bit per pair of
// neighbours in a row (1 when the left one is brighter), rows from the top.
namespace FrameHasher {

// Of `rect` of the picture when given and inside it, else of the whole picture; 0 for an empty
// picture.
std::uint64_t hash(const image::Image& picture,
                   const std::optional<image::PixelRect>& rect = std::nullopt);
// Number of bits in which two hashes differ (0 to 64).
int distance(std::uint64_t a, std::uint64_t b);
// Exactly 16 lower-case hexadecimal digits.
std::string hex(std::uint64_t hash);

} // namespace FrameHasher

} // namespace korvu::screen
