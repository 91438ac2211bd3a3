/*
 * Turns PNG and JPEG bytes into opaque pictures and back. Decoding picks the library from the
 * leading bytes, reads the header, refuses a side over 32768 pixels, then decodes into a packed
 * RGBA buffer that the picture takes over. Encoding reads the picture row by row and drops its
 * alpha byte. The JPEG side keeps its handles and output buffer in thread-local storage, so
 * threads share none of that state, while the PNG side sets up a new png_image on each call.
 */
#include "core/image/ImageCodec.h"

#include "core/Error.h"
#include "core/files/Files.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <png.h>
#include <turbojpeg.h>
#include <vector>

namespace korvu::image::ImageCodec {

namespace {

Error failure(ErrorCode code, const std::string& what) {
    return Error(errorDomain, static_cast<std::int64_t>(code), what);
}

// One libjpeg-turbo handle per thread and kind: making one costs more than a small picture.
struct TurboHandle {
    tjhandle handle;
    explicit TurboHandle(tjhandle h) : handle(h) {}
    ~TurboHandle() {
        if (handle)
            tjDestroy(handle);
    }
    // A copy would destroy the same handle a second time.
    TurboHandle(const TurboHandle&) = delete;
    TurboHandle& operator=(const TurboHandle&) = delete;
};

// The handle is borrowed: it belongs to the calling thread and is destroyed when that thread ends,
// so callers must neither destroy it nor pass it to another thread.
tjhandle compressor() {
    thread_local TurboHandle h(tjInitCompress());
    if (!h.handle)
        throw failure(ErrorCode::encodeFailed, "libjpeg-turbo could not start an encoder");
    return h.handle;
}

// The compressor's output buffer, kept per thread and grown to the largest picture's bound: a
// fresh one each time maps megabytes and faults in pages for a picture of a hundred kilobytes.
struct TurboBuffer {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    TurboBuffer() = default;
    ~TurboBuffer() { tjFree(data); }
    TurboBuffer(const TurboBuffer&) = delete;
    TurboBuffer& operator=(const TurboBuffer&) = delete;
};

// The buffer only grows, and its contents last until the same thread encodes again. The bound is
// for 4:2:0 subsampling, so it must change together with the subsampling given to tjCompress2.
TurboBuffer& outputFor(int width, int height) {
    thread_local TurboBuffer buffer;
    const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    // tjBufSize reports failure as -1 in an unsigned type, and tjAlloc takes an int, hence both
    // tests before the cast below.
    if (bound == static_cast<unsigned long>(-1) || bound > static_cast<unsigned long>(INT_MAX))
        throw failure(ErrorCode::encodeFailed, "JPEG: a picture too large");
    if (bound > buffer.size) {
        tjFree(buffer.data);
        // Zeroed before allocating, so that after a failed allocation the next call tries again
        // instead of trusting a size with no memory behind it.
        buffer.size = 0;
        buffer.data = tjAlloc(static_cast<int>(bound));
        if (!buffer.data)
            throw failure(ErrorCode::encodeFailed, "JPEG: no memory for the output");
        buffer.size = bound;
    }
    return buffer;
}

tjhandle decompressor() {
    thread_local TurboHandle h(tjInitDecompress());
    if (!h.handle)
        throw failure(ErrorCode::undecodable, "libjpeg-turbo could not start a decoder");
    return h.handle;
}

Image decodePNG(std::string_view data) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
        throw failure(ErrorCode::undecodable, std::string("PNG: ") + png.message);
    // Set before PNG_IMAGE_SIZE, which works out the bytes per pixel from the format.
    png.format = PNG_FORMAT_RGBA;
    if (png.width == 0 || png.height == 0 || png.width > 1u << 15 || png.height > 1u << 15) {
        // A successful begin leaves libpng's read state attached to png, which has no destructor,
        // so it is released by hand before throwing.
        png_image_free(&png);
        throw failure(ErrorCode::undecodable, "PNG: unusable size");
    }
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        const std::string message = png.message;
        png_image_free(&png);
        throw failure(ErrorCode::undecodable, "PNG: " + message);
    }
    // Flatten onto black, as drawing into an opaque bitmap does.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const unsigned a = pixels[i + 3];
        if (a != 255) {
            // Adding 127 rounds to the nearest level: 201 at alpha 128 gives (25728 + 127) / 255 =
            // 101, where plain division would give 100.
            for (int c = 0; c < 3; ++c)
                pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * a + 127) / 255);
            pixels[i + 3] = 255;
        }
    }
    return Image::fromRGBA(static_cast<int>(png.width), static_cast<int>(png.height),
                           std::move(pixels));
}

Image decodeJPEG(std::string_view data) {
    tjhandle h = decompressor();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (tjDecompressHeader3(h, bytes, data.size(), &width, &height, &subsampling, &colourspace) !=
            0 ||
        width <= 0 || height <= 0 || width > 1 << 15 || height > 1 << 15)
        throw failure(ErrorCode::undecodable, std::string("JPEG: ") + tjGetErrorStr2(h));
    // Widened before multiplying, since 32768 × 32768 × 4 does not fit in 32 bits.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    // Only a fatal error rejects the picture; after a mere warning the decoded pixels are kept.
    // The pitch of 0 means tightly packed rows, as fromRGBA expects.
    if (tjDecompress2(h, bytes, data.size(), pixels.data(), width, 0, height, TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(h) == TJERR_FATAL)
        throw failure(ErrorCode::undecodable, std::string("JPEG: ") + tjGetErrorStr2(h));
    return Image::fromRGBA(width, height, std::move(pixels));
}

} // namespace

std::optional<Format> sniff(std::string_view data) {
    static constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
    if (data.starts_with(pngSignature))
        return Format::png;
    // The casts matter where char is signed: there the byte 0xFF reads as -1 and would never equal
    // 0xFF.
    if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
        static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF)
        return Format::jpeg;
    return std::nullopt;
}

Image decode(std::string_view data) {
    const std::optional<Format> format = sniff(data);
    if (!format)
        throw failure(ErrorCode::unknownFormat, "neither a PNG nor a JPEG picture");
    return *format == Format::png ? decodePNG(data) : decodeJPEG(data);
}

Image decodeFile(const std::filesystem::path& path) {
    return decode(Files::readRegularFile(path));
}

// Maps a 0 to 1 quality onto libjpeg-turbo's 1 to 100: 0.85 gives 85, while 0.004 rounds to 0 and
// is raised to 1.
int jpegQuality(double quality) {
    return std::clamp(static_cast<int>(std::lround(quality * 100.0)), 1, 100);
}

std::string encodeJPEG(const Image& image, double quality) {
    if (image.isEmpty())
        throw failure(ErrorCode::encodeFailed, "JPEG: an empty picture");
    tjhandle h = compressor();
    TurboBuffer& buffer = outputFor(image.width(), image.height());
    // Local copies, because tjCompress2 writes through both pointers: size comes back as the
    // JPEG's length, and buffer.size must go on holding the capacity.
    unsigned char* out = buffer.data;
    unsigned long size = buffer.size;
    // The stride is passed because a crop shares its parent's buffer, so its rows may lie further
    // apart than width × 4. TJFLAG_NOREALLOC keeps the library from replacing the thread's buffer,
    // and relies on it holding the full bound.
    if (tjCompress2(h, image.row(0), image.width(), static_cast<int>(image.stride()),
                    image.height(), TJPF_RGBX, &out, &size, TJSAMP_420, jpegQuality(quality),
                    TJFLAG_NOREALLOC) != 0)
        throw failure(ErrorCode::encodeFailed, std::string("JPEG: ") + tjGetErrorStr2(h));
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string encodePNG(const Image& image) {
    if (image.isEmpty())
        throw failure(ErrorCode::encodeFailed, "PNG: an empty picture");
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width());
    png.height = static_cast<png_uint_32>(image.height());
    png.format = PNG_FORMAT_RGB;
    // Rows are repacked to three bytes a pixel without gaps, which the row stride of 0 in the
    // write calls below stands for.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width()) * image.height() * 3);
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* src = image.row(y);
        std::uint8_t* dst = rgb.data() + static_cast<std::size_t>(y) * image.width() * 3;
        for (int x = 0; x < image.width(); ++x)
            std::memcpy(dst + x * 3, src + x * 4, 3);
    }
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed; the second call does the writing and
    // sets size to the bytes written.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr))
        throw failure(ErrorCode::encodeFailed, std::string("PNG: ") + png.message);
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, rgb.data(), 0, nullptr))
        throw failure(ErrorCode::encodeFailed, std::string("PNG: ") + png.message);
    bytes.resize(size);
    return bytes;
}

} // namespace korvu::image::ImageCodec
