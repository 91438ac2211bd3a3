#pragma once

#include "platform/window/View.h"

#include <functional>

namespace korvu::bar {

// The bar's root view: reports the pointer entering and leaving, and drags in screen
// coordinates (the pointer's location, not the event's). It swallows the clicks.
class HoverView : public platform::View {
public:
    enum class DragPhase { began, moved, ended };

    HoverView() { setCursor(platform::Cursor::openHand); }

    std::function<void(bool inside)> onHover;
    std::function<void(DragPhase, platform::Point screen)> onDrag;
    bool isHovered() const { return hovered_; }

    void mouseEntered() override;
    void mouseExited() override;
    void mouseDown(const platform::PointerEvent& event) override { drag(DragPhase::began); }
    void mouseDragged(const platform::PointerEvent& event) override { drag(DragPhase::moved); }
    void mouseUp(const platform::PointerEvent& event) override { drag(DragPhase::ended); }

private:
    void drag(DragPhase phase);
    bool hovered_ = false;
};

} // namespace korvu::bar
