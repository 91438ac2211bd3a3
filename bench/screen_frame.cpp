// One 1920×1080 frame through the screen pipeline: content rectangle, crop, hash, grid and
// classification, and for a new frame the store's picture grid, thumbnail and candidate JPEGs
// (quality 0.72, 480 KiB bound) and their atomic writes; against libjpeg-turbo encoding the
// same frame and its 1280×720 thumbnail alone, in the same run. Slides (text lines, a chart,
// a title bar) rather than noise, so the JPEGs cost what real slides cost.
//
// Prints {"msPerFrame":…,"jpegOnlyMs":…,"ratio":…}: the median milliseconds of a new frame,
// of the JPEG-only reference and their ratio; then {"unchangedMs":…,"unchangedToNew":…}: the
// median of an unchanged frame (the common case) and its share of a new one. Pictures are
// written to /dev/shm when it exists, so the figures measure the work, not the disk.

#include "core/files/TemporaryFolder.h"
#include "core/image/Image.h"
#include "core/image/ImageCodec.h"
#include "screen/ScreenPipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace korvu;
using Steady = std::chrono::steady_clock;

image::Image slide(int variant) {
    constexpr int width = 1920, height = 1080;
    image::Canvas canvas(width, height, {250, 250, 248, 255});
    const image::Rgba accent =
        variant == 0 ? image::Rgba{20, 70, 160, 255} : image::Rgba{170, 40, 60, 255};
    canvas.fill({0, 0, width, 120}, accent);
    canvas.fill({80, 30, 900 + 200 * variant, 60}, {255, 255, 255, 255});
    // Lines of "words".
    std::uint32_t seed = 12345u + 977u * static_cast<std::uint32_t>(variant);
    for (int line = 0; line < 22; ++line) {
        int x = 80;
        const int y = 180 + line * 38;
        while (x < 1000) {
            seed = seed * 1664525u + 1013904223u;
            const int word = 20 + static_cast<int>(seed >> 26) * 3;
            canvas.fill({x, y, word, 18}, {40, 40, 45, 255});
            x += word + 12;
        }
    }
    // A bar chart with shaded bars.
    for (int bar = 0; bar < 8; ++bar) {
        const int barHeight = 120 + ((bar * 53 + variant * 131) % 500);
        for (int i = 0; i < 60; ++i) {
            const auto shade = static_cast<std::uint8_t>(90 + i * 2 + bar * 10);
            canvas.fill({1150 + bar * 85 + i, 900 - barHeight, 1, barHeight},
                        {shade, static_cast<std::uint8_t>(180 - i), accent.b, 255});
        }
    }
    return std::move(canvas).image();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int newFrames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const image::Image slides[2] = {slide(0), slide(1)};

    // The reference: libjpeg-turbo alone on the frame and on its thumbnail. Taken between the
    // pipeline's frames, so both see the same load on the machine.
    const image::Image thumbnail = slides[0].resampled(1280, 720);
    std::vector<double> jpegOnly;
    const auto reference = [&](int i) {
        const auto start = Steady::now();
        const std::string frame = image::ImageCodec::encodeJPEG(slides[i % 2], 0.72);
        const std::string thumb = image::ImageCodec::encodeJPEG(thumbnail, 0.72);
        jpegOnly.push_back(millisecondsSince(start));
        return !frame.empty() && !thumb.empty();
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

    const double frameMs = median(fresh);
    const double jpegMs = median(jpegOnly);
    const double unchangedMs = median(unchanged);
    std::printf("{\"msPerFrame\":%.3f,\"jpegOnlyMs\":%.3f,\"ratio\":%.3f}\n", frameMs, jpegMs,
                frameMs / jpegMs);
    std::printf("{\"unchangedMs\":%.3f,\"unchangedToNew\":%.3f}\n", unchangedMs,
                unchangedMs / frameMs);
    return 0;
}
