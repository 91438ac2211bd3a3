/*
 * A press inside the strip's frame is claimed by hitTest, and mouseDown then zooms the owning
 * window at two clicks, else drags it.
 */
#include "app/WindowDragStrip.h"

#include "platform/window/Window.h"

namespace korvu {

platform::View* WindowDragStrip::hitTest(platform::Point point) {
    return frame().contains(point) ? this : nullptr;
}

void WindowDragStrip::mouseDown(const platform::PointerEvent& event) {
    std::shared_ptr<platform::Window> owner = window();
    if (!owner)
        return;
    if (event.clickCount == 2)
        owner->zoom();
    else
        owner->performDrag(event);
}

} // namespace korvu
