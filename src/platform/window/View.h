#pragma once

#include "platform/window/Geometry.h"

#include <memory>

namespace korvu::platform {

class Window;

// A pointer press as a view receives it, in its window's content coordinates.
struct PointerEvent {
    Point location;
    int clickCount = 1;
};

// A rectangle of a window's content that may take pointer presses. The window sets its frame
// when it lays out its views.
class View {
public:
    virtual ~View() = default;

    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }

    std::shared_ptr<Window> window() const { return window_.lock(); }
    void setWindow(std::weak_ptr<Window> window) { window_ = std::move(window); }

    // The view that takes a press at `point` (in its superview's coordinates), or none. A
    // plain view takes the presses inside its frame.
    virtual View* hitTest(Point point) { return frame_.contains(point) ? this : nullptr; }
    virtual void mouseDown(const PointerEvent& event) {}

private:
    Rect frame_;
    std::weak_ptr<Window> window_;
};

} // namespace korvu::platform
