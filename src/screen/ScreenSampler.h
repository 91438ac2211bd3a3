#pragma once

#include "core/async/Executor.h"
#include "core/async/RepeatingTimer.h"
#include "core/image/Image.h"
#include "platform/screenshot/Screenshotter.h"
#include "screen/ScreenConfig.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvu::screen {

// Takes one screenshot of the followed content every `sampleInterval` while started and hands
// each picture, stamped with its recording time, to its owner. At most one screenshot is in
// flight: a tick that finds one still running is skipped, so a slow capture lowers the rate
// instead of queuing captures. Lives on the main executor; owned by shared_ptr.
class ScreenSampler : public std::enable_shared_from_this<ScreenSampler> {
    struct Passkey {};

public:
    using Sink = std::function<void(image::Image picture, std::int64_t tMs)>;
    using OnFailure = std::function<void(std::exception_ptr error)>;

    // `startedAt` is the recording's start on the executor's wall clock.
    static std::shared_ptr<ScreenSampler> make(ScreenConfig config, platform::ContentFilter source,
                                               std::chrono::system_clock::time_point startedAt,
                                               Sink sink, OnFailure onFailure,
                                               std::shared_ptr<platform::Screenshotter> screenshots,
                                               Executor& executor = mainExecutor());

    ScreenSampler(Passkey, ScreenConfig config, platform::ContentFilter source,
                  std::chrono::system_clock::time_point startedAt, Sink sink, OnFailure onFailure,
                  std::shared_ptr<platform::Screenshotter> screenshots, Executor& executor);

    // Ticks at once, then every interval; nothing when already started.
    void start();
    // A capture in flight completes unseen.
    void stop();
    bool isRunning() const { return running_; }

    // The screenshot of a filter: `captureWidth` wide, the height in the content's proportion
    // (`captureHeight` without a usable size), at most twice `captureHeight`; no cursor.
    static platform::ScreenshotConfiguration configuration(const platform::ContentFilter& filter,
                                                           const ScreenConfig& config);
    // The picture of a PNG or JPEG file; none when it cannot be read as one.
    static std::optional<image::Image> loadImage(const std::filesystem::path& file);

private:
    void tick();
    static Task<void> captureOnce(std::weak_ptr<ScreenSampler> weak, std::uint64_t generation,
                                  std::int64_t tMs, platform::ContentFilter filter,
                                  platform::ScreenshotConfiguration configuration,
                                  std::shared_ptr<platform::Screenshotter> screenshots);

    const ScreenConfig config_;
    const platform::ContentFilter source_;
    const std::chrono::system_clock::time_point startedAt_;
    const Sink sink_;
    const OnFailure onFailure_;
    const std::shared_ptr<platform::Screenshotter> screenshots_;
    Executor& executor_;
    std::unique_ptr<RepeatingTimer> timer_;
    bool capturing_ = false;
    bool running_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace korvu::screen
