/*
 * Checks the codec by encoding small generated pictures and decoding them again. PNG results must
 * match pixel for pixel, while JPEG results are sampled at a few points with a tolerance, since
 * that format is lossy. `pattern` supplies the pictures, and `codeOf` turns a thrown `Error` into
 * its number so that a table of damaged inputs can be compared with the expected kinds. The file
 * test works inside a temporary folder.
 */
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/ImageCodec.h"

#include <cstring>
#include <gtest/gtest.h>
#include <png.h>

namespace korvu::image {
namespace {

// A blue rectangle on light grey with one red corner pixel, so a flipped or shifted result cannot
// equal the source. At 37 × 21 the integer divisions put the rectangle at (9, 5) with size 18 ×
// 10, exactly the crop the PNG test takes.
Image pattern(int width, int height) {
    Canvas canvas(width, height, {240, 240, 240, 255});
    canvas.fill({width / 4, height / 4, width / 2, height / 2}, {20, 60, 200, 255});
    canvas.set(0, 0, {255, 0, 0, 255});
    return std::move(canvas).image();
}

std::int64_t codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), ImageCodec::errorDomain);
        return e.code();
    }
    // Reached only when `f` returns normally. The 0 matches no `ErrorCode`, so the caller's
    // comparison fails as well.
    ADD_FAILURE() << "no error";
    return 0;
}

TEST(ImageCodec, PngRoundTripsExactlyAndFlattensTransparency) {
    const Image image = pattern(37, 21);
    const std::string png = ImageCodec::encodePNG(image);
    EXPECT_EQ(ImageCodec::sniff(png), ImageCodec::Format::png);
    EXPECT_TRUE(ImageCodec::decode(png).samePixels(image));
    // A crop encodes its own pixels only.
    const Image part = *image.cropped({9, 5, 18, 10});
    EXPECT_TRUE(ImageCodec::decode(ImageCodec::encodePNG(part)).samePixels(part));

    // A transparent PNG (written by libpng directly, alpha kept) comes back on black.
    const std::uint8_t rgba[] = {200, 100, 50, 255, 200, 100, 50, 0, 200, 100, 50, 128};
    png_image out;
    // libpng's simplified API needs the struct zeroed and its version set before the first call.
    std::memset(&out, 0, sizeof out);
    out.version = PNG_IMAGE_VERSION;
    out.width = 3;
    out.height = 1;
    out.format = PNG_FORMAT_RGBA;
    std::string bytes(1024, '\0');
    // Passed in as the buffer's capacity and set by libpng to the bytes written, which is why the
    // string is resized to it afterwards.
    png_alloc_size_t size = bytes.size();
    ASSERT_TRUE(png_image_write_to_memory(&out, bytes.data(), &size, 0, rgba, 0, nullptr));
    bytes.resize(size);
    const Image flat = ImageCodec::decode(bytes);
    EXPECT_EQ(flat.pixel(0, 0), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(flat.pixel(1, 0), (Rgba{0, 0, 0, 255}));
    // Half-covered colour over black: 200 × 128 / 255 is 100.4, giving 100, and likewise 50 and
    // 25.
    EXPECT_EQ(flat.pixel(2, 0), (Rgba{100, 50, 25, 255}));
}

TEST(ImageCodec, JpegKeepsThePictureAndShrinksWithQuality) {
    const Image image = pattern(64, 48);
    const std::string high = ImageCodec::encodeJPEG(image, 0.9);
    const std::string low = ImageCodec::encodeJPEG(image, 0.36);
    EXPECT_EQ(ImageCodec::sniff(high), ImageCodec::Format::jpeg);
    EXPECT_LT(low.size(), high.size());
    const Image back = ImageCodec::decode(high);
    ASSERT_EQ(back.width(), 64);
    ASSERT_EQ(back.height(), 48);
    // Both probes lie well away from the rectangle's edges, where chroma subsampling would mix
    // blue with grey.
    EXPECT_NEAR(back.pixel(32, 24).b, 200, 8);
    EXPECT_NEAR(back.pixel(60, 4).g, 240, 8);
    // A crop starts inside a larger buffer and has a stride beyond its width.
    const Image part =
        ImageCodec::decode(ImageCodec::encodeJPEG(*image.cropped({16, 12, 32, 24}), 0.9));
    // This crop is exactly the blue rectangle, so grey at its centre would mean rows were read
    // with the wrong offset or stride.
    EXPECT_EQ(part.width(), 32);
    EXPECT_NEAR(part.pixel(16, 12).b, 200, 8);

    EXPECT_EQ(ImageCodec::jpegQuality(0.72), 72);
    EXPECT_EQ(ImageCodec::jpegQuality(0.0), 1);
    EXPECT_EQ(ImageCodec::jpegQuality(1.5), 100);
}

TEST(ImageCodec, BrokenDataFailsWithItsKind) {
    using Code = ImageCodec::ErrorCode;
    const std::string png = ImageCodec::encodePNG(pattern(16, 16));
    const std::string jpeg = ImageCodec::encodeJPEG(pattern(16, 16), 0.8);
    struct Case {
        const char* name;
        std::string data;
        Code code;
    };
    // The prefixes of 8 and 3 bytes keep just the signature, which separates `undecodable` from
    // `unknownFormat`.
    const Case cases[] = {
        {"empty", "", Code::unknownFormat},
        {"text", "GIF89a....", Code::unknownFormat},
        {"PNG signature only", png.substr(0, 8), Code::undecodable},
        {"PNG cut short", png.substr(0, png.size() / 2), Code::undecodable},
        {"JPEG signature only", jpeg.substr(0, 3), Code::undecodable},
        {"JPEG header only", jpeg.substr(0, 40), Code::undecodable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf([&] { ImageCodec::decode(c.data); }), static_cast<std::int64_t>(c.code));
    }
}

TEST(ImageCodec, DecodesFilesButNotThroughLinks) {
    TemporaryFolder folder("korvu-image-");
    const auto file = folder.path() / "a.png";
    Files::writeAtomically(file, ImageCodec::encodePNG(pattern(8, 8)));
    EXPECT_EQ(ImageCodec::decodeFile(file).width(), 8);
    // The target has just decoded, so a failure here comes from the link itself.
    std::filesystem::create_symlink(file, folder.path() / "link.png");
    EXPECT_THROW(ImageCodec::decodeFile(folder.path() / "link.png"), Error);
    EXPECT_THROW(ImageCodec::decodeFile(folder.path() / "missing.png"), Error);
}

} // namespace
} // namespace korvu::image
