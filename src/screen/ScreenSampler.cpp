#include "screen/ScreenSampler.h"

#include "core/async/TaskHandle.h"
#include "core/image/ImageCodec.h"

#include <algorithm>
#include <cmath>

namespace korvu::screen {

std::shared_ptr<ScreenSampler>
ScreenSampler::make(ScreenConfig config, platform::ContentFilter source,
                    std::chrono::system_clock::time_point startedAt, Sink sink, OnFailure onFailure,
                    std::shared_ptr<platform::Screenshotter> screenshots, Executor& executor) {
    return std::make_shared<ScreenSampler>(Passkey{}, std::move(config), source, startedAt,
                                           std::move(sink), std::move(onFailure),
                                           std::move(screenshots), executor);
}

ScreenSampler::ScreenSampler(Passkey, ScreenConfig config, platform::ContentFilter source,
                             std::chrono::system_clock::time_point startedAt, Sink sink,
                             OnFailure onFailure,
                             std::shared_ptr<platform::Screenshotter> screenshots,
                             Executor& executor)
    : config_(std::move(config)), source_(source), startedAt_(startedAt), sink_(std::move(sink)),
      onFailure_(std::move(onFailure)), screenshots_(std::move(screenshots)), executor_(executor) {}

platform::ScreenshotConfiguration
ScreenSampler::configuration(const platform::ContentFilter& filter, const ScreenConfig& config) {
    platform::ScreenshotConfiguration out;
    out.width = static_cast<int>(config.captureWidth);
    std::int64_t h = config.captureHeight;
    if (filter.contentWidth > 0)
        h = std::llround(static_cast<double>(config.captureWidth) * filter.contentHeight /
                         filter.contentWidth);
    out.height = static_cast<int>(std::max<std::int64_t>(1, std::min(2 * config.captureHeight, h)));
    out.showsCursor = false;
    out.scalesToFit = true;
    return out;
}

std::optional<image::Image> ScreenSampler::loadImage(const std::filesystem::path& file) {
    try {
        return image::ImageCodec::decodeFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ScreenSampler::start() {
    if (timer_)
        return;
    running_ = true;
    ++generation_;
    tick();
    const auto interval = std::chrono::duration_cast<Executor::Duration>(
        std::chrono::duration<double>(config_.sampleInterval));
    timer_ = std::make_unique<RepeatingTimer>(
        executor_, RepeatingTimer::Options{interval}, weak_from_this(),
        std::function<void(ScreenSampler&)>([](ScreenSampler& self) { self.tick(); }));
}

void ScreenSampler::stop() {
    running_ = false;
    ++generation_;
    timer_.reset();
}

void ScreenSampler::tick() {
    // Stamped when the tick begins, not when the picture arrives.
    const auto elapsed = executor_.clock().wallNow() - startedAt_;
    const std::int64_t tMs =
        static_cast<std::int64_t>(std::chrono::duration<double>(elapsed).count() * 1000.0);
    if (capturing_)
        return;
    capturing_ = true;
    spawn(executor_, captureOnce(weak_from_this(), generation_, tMs, source_,
                                 configuration(source_, config_), screenshots_));
}

Task<void> ScreenSampler::captureOnce(std::weak_ptr<ScreenSampler> weak, std::uint64_t generation,
                                      std::int64_t tMs, platform::ContentFilter filter,
                                      platform::ScreenshotConfiguration configuration,
                                      std::shared_ptr<platform::Screenshotter> screenshots) {
    std::optional<image::Image> picture;
    std::exception_ptr failure;
    try {
        Task<image::Image> taking = screenshots->capture(filter, configuration);
        picture = co_await taking;
    } catch (...) {
        failure = std::current_exception();
    }
    const std::shared_ptr<ScreenSampler> self = weak.lock();
    if (!self)
        co_return;
    self->capturing_ = false;
    if (!self->running_ || self->generation_ != generation)
        co_return;
    if (picture) {
        if (self->sink_)
            self->sink_(std::move(*picture), tMs);
    } else if (self->onFailure_) {
        self->onFailure_(failure);
    }
}

} // namespace korvu::screen
