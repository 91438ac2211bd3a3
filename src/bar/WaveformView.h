#pragma once

#include "core/async/RepeatingTimer.h"
#include "platform/window/View.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

namespace korvu::bar {

// A level shown as five short rounded bars that rise fast and fall slowly, stepping 30 times a
// second on the main executor while started; every started waveform moves on one shared frame
// clock at the rate the bars are drawn, so two of them wake the loop once a frame, not twice. With
// `ownMotion` the bars move by themselves; otherwise they follow the provider's level (none: 0).
// Make it with std::make_shared: the clock holds it weakly.
class WaveformView : public platform::View, public std::enable_shared_from_this<WaveformView> {
public:
    static constexpr std::size_t barCount = 5;
    static constexpr double restHeight = 0.14;
    static constexpr std::array<double, barCount> weights{0.55, 0.85, 1.0, 0.8, 0.6};

    WaveformView();

    const platform::Color& color() const { return color_; }
    void setColor(platform::Color c) { color_ = c, setNeedsDisplay(); }
    bool isVertical() const { return vertical_; }
    void setVertical(bool v) { vertical_ = v, setNeedsDisplay(); }
    bool ownMotion = false;
    std::function<float()> provider;

    const std::array<double, barCount>& heights() const { return heights_; }
    double phase() const { return phase_; }
    bool isRunning() const { return clock_ != nullptr; }

    void start();
    void stop();
    // One step of the bars, drawn.
    void tick();

    std::optional<platform::Size> intrinsicContentSize() const override {
        return platform::Size{24, 20};
    }
    void draw(platform::Canvas& canvas) override;
    // The bars keep inside the bounds, but for a view thinner than a bar.
    double drawingOverhang() const override {
        return std::max(0.0, 3 - std::min(bounds().width(), bounds().height()));
    }

private:
    void step();

    platform::Color color_ = platform::Color::white(1);
    bool vertical_ = false;
    std::array<double, barCount> heights_;
    double phase_ = 0;
    struct FrameClock;
    std::shared_ptr<FrameClock> clock_; // while started
};

} // namespace korvu::bar
