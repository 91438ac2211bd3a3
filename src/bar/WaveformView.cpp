#include "bar/WaveformView.h"

#include "platform/ui/Canvas.h"
#include "platform/ui/Desktop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace korvu::bar {

using namespace platform;

// The started views of one executor and the one timer that moves them; it lives while a view
// is started, and a view dropped while started simply stops being moved. The bars step thirty
// times a second, but the panel shows them ten times a second: each frame takes the three steps
// at once, and only a view that shows asks to be drawn.
struct WaveformView::FrameClock {
    static constexpr int framesPerSecond = 10;
    static constexpr int stepsPerFrame = 3;

    Executor* executor = nullptr;
    std::vector<std::weak_ptr<WaveformView>> views;
    std::unique_ptr<RepeatingTimer> timer;

    void tick() {
        const std::vector<std::weak_ptr<WaveformView>> now = views;
        for (const std::weak_ptr<WaveformView>& weak : now) {
            std::shared_ptr<WaveformView> view = weak.lock();
            if (!view || !view->clock_)
                continue;
            for (int i = 0; i < stepsPerFrame; ++i)
                view->step();
            if (!view->isHiddenOrHasHiddenAncestor())
                view->setNeedsDisplay();
        }
        std::erase_if(views, [](const std::weak_ptr<WaveformView>& v) { return v.expired(); });
    }
};

namespace {

std::weak_ptr<void>& currentClock() {
    static std::weak_ptr<void> clock;
    return clock;
}

} // namespace

WaveformView::WaveformView() {
    heights_.fill(restHeight);
}

void WaveformView::start() {
    if (clock_)
        return;
    clock_ = std::static_pointer_cast<FrameClock>(currentClock().lock());
    if (!clock_ || clock_->executor != &mainExecutor()) {
        using namespace std::chrono;
        clock_ = std::make_shared<FrameClock>();
        clock_->executor = &mainExecutor();
        const auto interval =
            duration_cast<Executor::Duration>(duration<double>(1.0 / FrameClock::framesPerSecond));
        clock_->timer = std::make_unique<RepeatingTimer>(
            mainExecutor(),
            // On the grid, so the call step and the other grid timers share its wake-ups.
            RepeatingTimer::Options{.interval = interval, .onGrid = true},
            std::weak_ptr<FrameClock>(clock_),
            std::function<void(FrameClock&)>([](FrameClock& clock) { clock.tick(); }));
        currentClock() = clock_;
    }
    clock_->views.push_back(weak_from_this());
}

void WaveformView::stop() {
    if (clock_) {
        std::erase_if(clock_->views, [this](const std::weak_ptr<WaveformView>& v) {
            const std::shared_ptr<WaveformView> view = v.lock();
            return !view || view.get() == this;
        });
        clock_.reset(); // the last view's stop ends the timer
    }
    heights_.fill(restHeight);
    setNeedsDisplay();
}

void WaveformView::tick() {
    step();
    setNeedsDisplay();
}

void WaveformView::step() {
    double level = 0;
    if (ownMotion)
        level = 0.45 + 0.35 * std::sin(0.7 * phase_);
    else if (provider)
        level = provider();
    // A level that is not a number (a broken meter) counts as silence rather than poisoning
    // the heights for good.
    if (!std::isfinite(level))
        level = 0;
    const bool still = desktop().reduceMotion();
    phase_ += 0.34;
    const double p = phase_;
    const double amp = 1.35 * std::pow(std::clamp(level, 0.0, 1.0), 0.6);
    for (std::size_t i = 0; i < heights_.size() && i < weights.size(); ++i) {
        const double k = 1.3 * static_cast<double>(i);
        double wiggle = 1, floor = restHeight;
        if (!still) {
            wiggle =
                0.62 + 0.38 * std::sin((1 + 0.41 * i) * p + k) + 0.12 * std::sin(1.7 * k + 2.3 * p);
            floor = restHeight + 0.05 * (0.5 + 0.5 * std::sin(0.55 * p + k));
        }
        const double target = std::max(floor, std::min(1.0, weights[i] * amp * wiggle + floor));
        const double rate = target > heights_[i] ? 0.72 : 0.16;
        heights_[i] += (target - heights_[i]) * rate;
    }
}

void WaveformView::draw(Canvas& canvas) {
    const Rect b = bounds();
    const double along = vertical_ ? b.height() : b.width();
    const double across = vertical_ ? b.width() : b.height();
    const auto n = static_cast<double>(heights_.size());
    if (heights_.empty())
        return;
    const double step = n > 1 ? (along - 3 * n) / (n - 1) + 3 : 0;
    for (std::size_t i = 0; i < heights_.size(); ++i) {
        const double length = std::max(3.0, heights_[i] * across);
        const Color fill = color_.withAlpha(0.7 + 0.3 * std::min(heights_[i], 1.0));
        const Rect bar =
            vertical_ ? makeRect((b.width() - length) / 2, b.height() - 3 - i * step, length, 3)
                      : makeRect(i * step, (b.height() - length) / 2, 3, length);
        canvas.fillRoundedRect(bar, 1.5, fill);
    }
}

} // namespace korvu::bar
