#pragma once

#include "platform/ui/Control.h"

namespace korvu::bar {

// The small circle with a drawn cross that closes a meeting offer. The owner gives it its
// frame.
class DismissButton : public platform::Control {
public:
    DismissButton(double diameter, std::string label);

    const platform::Color& crossColor() const { return crossColor_; }

    // Colours and scale of a state (hovered or pressed counts as lit).
    struct Look {
        platform::Color background;
        platform::Color border;
        platform::Color cross;
    };
    static Look look(bool lit);
    static double scale(bool pressed, bool hovered);

    void layout() override;
    void draw(platform::Canvas& canvas) override;
    void refresh(bool animated);

protected:
    void highlightChanged() override { refresh(true); }
    void hoverChanged() override { refresh(true); }

private:
    platform::Color crossColor_ = platform::Color::white(1);
};

} // namespace korvu::bar
