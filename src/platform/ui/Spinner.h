#pragma once

#include "platform/window/View.h"

namespace korvu::platform {

// An indeterminate spinning progress indicator: twelve spokes turning once a second on the
// media clock while it animates; hidden while stopped unless shown when stopped.
class Spinner : public View {
public:
    enum class ControlSize { small, regular };

    explicit Spinner(ControlSize size = ControlSize::small);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    // How often an animation began (a start while spinning does not count).
    int starts() const { return starts_; }
    bool displayedWhenStopped() const { return displayedWhenStopped_; }
    void setDisplayedWhenStopped(bool shown) { displayedWhenStopped_ = shown; }
    const Color& color() const { return color_; }
    void setColor(Color c) { color_ = c, setNeedsDisplay(); }

    std::optional<Size> intrinsicContentSize() const override;
    void draw(Canvas& canvas) override;
    bool drawsOverTime() const override { return animating_; }

private:
    ControlSize size_;
    bool animating_ = false;
    int starts_ = 0;
    bool displayedWhenStopped_ = false;
    Color color_ = Color::white(1, 0.9);
};

} // namespace korvu::platform
