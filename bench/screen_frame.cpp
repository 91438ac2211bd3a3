// One frame (1920×1080 unless a width and height are given) through the screen pipeline:
// content rectangle, crop, hash, grid and classification, and for a new frame the store's
// picture grid, the downscale to 1280 wide and the one JPEG (quality 0.72, 480 KiB bound) that
// serves thumbnail and candidate, and its atomic write. The reference makes the same picture
// with well-made libraries in the same run: libyuv's ARGBScale to the same size with its box
// filter asked, then libjpeg-turbo at the same quality. libyuv keeps the box filter for ARGB
// only at even factors: at 3:1 (3840 wide) it takes one pixel of nine, at 3:2 (1920) it
// filters bilinearly, so it reads fewer pixels than the pipeline's area average, which reads
// them all. Slides (text lines, a chart, a title bar) rather than noise, so the JPEGs cost what
// real slides cost.
//
// The last line of stdout: {"msPerFrame":…,"referenceMs":…,"ratio":…,"unchangedToNew":…}, the
// median milliseconds of a new frame, of the reference, their ratio, and an unchanged frame's
// (the common case) share of a new one. The earlier reference (libjpeg-turbo on the full frame
// plus the thumbnail) goes to stderr. Pictures are written to /dev/shm when it exists, so the
// figures measure the work, not the disk.

#include "Median.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/Image.h"
#include "core/image/ImageCodec.h"
#include "screen/ScreenPipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <libyuv/scale_argb.h>
#include <memory>
#include <turbojpeg.h>
#include <vector>

using korvu::bench::median;

namespace {

using namespace korvu;
using Steady = std::chrono::steady_clock;

// The slide laid out on 1920×1080 and stretched to the asked size.
image::Image slide(int variant, int width, int height) {
    const double sx = width / 1920.0, sy = height / 1080.0;
    image::Canvas canvas(width, height, {250, 250, 248, 255});
    const auto fill = [&](int x, int y, int w, int h, image::Rgba colour) {
        const int left = static_cast<int>(x * sx), top = static_cast<int>(y * sy);
        canvas.fill({left, top, std::max(1, static_cast<int>((x + w) * sx) - left),
                     std::max(1, static_cast<int>((y + h) * sy) - top)},
                    colour);
    };
    const image::Rgba accent =
        variant == 0 ? image::Rgba{20, 70, 160, 255} : image::Rgba{170, 40, 60, 255};
    fill(0, 0, 1920, 120, accent);
    fill(80, 30, 900 + 200 * variant, 60, {255, 255, 255, 255});
    // Lines of "words".
    std::uint32_t seed = 12345u + 977u * static_cast<std::uint32_t>(variant);
    for (int line = 0; line < 22; ++line) {
        int x = 80;
        const int y = 180 + line * 38;
        while (x < 1000) {
            seed = seed * 1664525u + 1013904223u;
            const int word = 20 + static_cast<int>(seed >> 26) * 3;
            fill(x, y, word, 18, {40, 40, 45, 255});
            x += word + 12;
        }
    }
    // A bar chart with shaded bars.
    for (int bar = 0; bar < 8; ++bar) {
        const int barHeight = 120 + ((bar * 53 + variant * 131) % 500);
        for (int i = 0; i < 60; ++i) {
            const auto shade = static_cast<std::uint8_t>(90 + i * 2 + bar * 10);
            fill(1150 + bar * 85 + i, 900 - barHeight, 1, barHeight,
                 {shade, static_cast<std::uint8_t>(180 - i), accent.b, 255});
        }
    }
    return std::move(canvas).image();
}

// libyuv's box filter to the JPEG's size, then libjpeg-turbo as the store encodes (4:2:0, the
// same quality); the bytes' length, 0 on a failure. Channel order does not matter to a scaler
// that treats the four bytes alike.
std::size_t referenceJPEG(tjhandle encoder, const image::Image& frame, int width, int height,
                          std::vector<std::uint8_t>& scaled) {
    scaled.resize(static_cast<std::size_t>(width) * height * 4);
    if (libyuv::ARGBScale(frame.row(0), static_cast<int>(frame.stride()), frame.width(),
                          frame.height(), scaled.data(), width * 4, width, height,
                          libyuv::kFilterBox) != 0)
        return 0;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder, scaled.data(), width, width * 4, height, TJPF_RGBX,
                                   &out, &size, TJSAMP_420, 72, 0);
    tjFree(out);
    return failed ? 0 : size;
}

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int width = argc > 2 ? std::max(16, std::atoi(argv[1])) : 1920;
    const int height = argc > 2 ? std::max(16, std::atoi(argv[2])) : 1080;
    constexpr int newFrames = 30;
    const image::Image slides[2] = {slide(0, width, height), slide(1, width, height)};
    const int jpegWidth = std::min(width, 1280);
    const int jpegHeight =
        std::max(1, static_cast<int>(std::lround(height * static_cast<double>(jpegWidth) / width)));

    // The references, taken between the pipeline's frames so all see the same load.
    tjhandle encoder = tjInitCompress();
    std::vector<std::uint8_t> scaled;
    std::vector<double> referenceTimes, fullFrameTimes;
    const image::Image thumbnail = slides[0].resampled(jpegWidth, jpegHeight);
    const auto reference = [&](int i) {
        auto start = Steady::now();
        const std::size_t bytes =
            referenceJPEG(encoder, slides[i % 2], jpegWidth, jpegHeight, scaled);
        referenceTimes.push_back(millisecondsSince(start));
        start = Steady::now();
        const std::string frame = image::ImageCodec::encodeJPEG(slides[i % 2], 0.72);
        const std::string thumb = image::ImageCodec::encodeJPEG(thumbnail, 0.72);
        fullFrameTimes.push_back(millisecondsSince(start));
        return bytes > 0 && !frame.empty() && !thumb.empty();
    };

    const std::filesystem::path root = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : TemporaryFolder::systemTemporaryDirectory();
    const std::filesystem::path folder = root / "korvu-bench-screen-frame";
    std::filesystem::remove_all(folder);
    screen::ScreenConfig config;
    config.describeDiagrams = true; // both pictures for each new frame
    config.thumbnailCap = 1 << 30;
    config.candidateCap = 1 << 30;
    std::vector<double> fresh, unchanged;
    {
        auto store = std::make_shared<screen::ScreenEventStore>(folder, "bench", config);
        screen::ScreenPipeline pipeline(config, store, std::nullopt);
        // Each slide shows for six samples: pending, new, then unchanged frames.
        std::int64_t t = 0;
        std::size_t traced = 0;
        for (int shown = 0; static_cast<int>(fresh.size()) < newFrames; ++shown) {
            for (int sample = 0; sample < 6; ++sample, t += 5000) {
                const auto start = Steady::now();
                pipeline.submit(slides[shown % 2], t);
                pipeline.drain();
                const double ms = millisecondsSince(start);
                const std::vector<screen::ScreenPipeline::FrameTrace> trace = pipeline.trace();
                if (trace.size() == traced)
                    continue;
                traced = trace.size();
                if (trace.back().verdict == "new") {
                    fresh.push_back(ms);
                    if (!reference(shown))
                        return 1;
                } else if (trace.back().verdict == "same") {
                    unchanged.push_back(ms);
                }
            }
        }
        pipeline.stop(t);
    }
    std::filesystem::remove_all(folder);
    tjDestroy(encoder);

    const double frameMs = median(fresh);
    const double referenceMs = median(referenceTimes);
    const double fullFrameMs = median(fullFrameTimes);
    const double unchangedMs = median(unchanged);
    std::fprintf(stderr,
                 "%dx%d; earlier reference, libjpeg-turbo on the full frame plus the thumbnail: "
                 "%.3f ms, ratio %.3f; unchanged frame %.3f ms\n",
                 width, height, fullFrameMs, frameMs / fullFrameMs, unchangedMs);
    std::printf(
        "{\"msPerFrame\":%.3f,\"referenceMs\":%.3f,\"ratio\":%.3f,\"unchangedToNew\":%.3f}\n",
        frameMs, referenceMs, frameMs / referenceMs, unchangedMs / frameMs);
    return 0;
}
