#pragma once

#include "platform/window/View.h"

namespace korvu {

// A transparent strip over the top of the main window, whose content reaches under the
// transparent title bar: dragging there moves the window and a double click zooms it, as on a
// title bar. Presses outside the strip go to the views beneath it.
class WindowDragStrip final : public platform::View {
public:
    platform::View* hitTest(platform::Point point) override;
    void mouseDown(const platform::PointerEvent& event) override;
};

} // namespace korvu
