#pragma once

#include "core/image/Image.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::image {

// Picture files: PNG through libpng, JPEG through libjpeg-turbo. Failures throw korvu::Error
// of `errorDomain`.
namespace ImageCodec {

inline constexpr const char* errorDomain = "KorvuImage";
enum class ErrorCode : std::int64_t {
    unknownFormat = 1, // neither a PNG nor a JPEG signature
    undecodable = 2,   // the signature is right but the data is broken or cut
    encodeFailed = 3,
};

enum class Format { png, jpeg };

// The format the data's first bytes announce; none for anything else.
std::optional<Format> sniff(std::string_view data);

// Decodes a PNG or JPEG, chosen by its signature. A PNG's transparency is flattened onto black,
// so the picture is opaque.
Image decode(std::string_view data);
// `decode` of a regular file (never through a symbolic link); throws the POSIX error when it
// cannot be read.
Image decodeFile(const std::filesystem::path& path);

// Baseline JPEG with 4:2:0 chroma; `quality` from 0 to 1 (0.72 is libjpeg's 72).
std::string encodeJPEG(const Image& image, double quality);
// libjpeg's quality step (1 to 100) of a 0-to-1 quality.
int jpegQuality(double quality);
// An 8-bit RGB PNG (alpha dropped: the picture is opaque).
std::string encodePNG(const Image& image);

} // namespace ImageCodec

} // namespace korvu::image
