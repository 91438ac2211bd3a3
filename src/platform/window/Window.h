#pragma once

#include "platform/window/Geometry.h"
#include "platform/window/View.h"

#include <memory>
#include <string>

namespace korvu::platform {

struct WindowStyle {
    bool titled = true;
    bool closable = true;
    bool miniaturizable = true;
    bool resizable = true;
    // The content reaches under the title bar, which is transparent and shows no title.
    bool fullSizeContentView = false;
    bool transparentTitlebar = false;
    bool titleHidden = false;
    bool operator==(const WindowStyle&) const = default;
};

// A top-level window. Main thread only. Views added later lie above those added earlier.
class Window {
public:
    virtual ~Window() = default;

    virtual void setStyle(WindowStyle style) = 0;
    virtual void setTitle(std::string title) = 0;
    virtual void setContentSize(Size size) = 0;
    virtual Size contentSize() const = 0;
    virtual void setMinimumSize(Size size) = 0;
    virtual void center() = 0;
    virtual void setBackgroundColor(Color color) = 0;
    // False: closing only hides the window, which can be shown again.
    virtual void setReleasedWhenClosed(bool released) = 0;

    virtual void addSubview(std::shared_ptr<View> view, Anchors anchors) = 0;
    // The topmost view that takes a press at `point`, or none.
    virtual View* hitTest(Point point) = 0;

    // Shows the window in front of the others and gives it the keyboard.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKey() const = 0;

    // The title bar's double-click: zooms the window, or restores it when zoomed.
    virtual void zoom() = 0;
    virtual bool isZoomed() const = 0;
    // Moves the window with the pointer from `event` until the button is released.
    virtual void performDrag(const PointerEvent& event) = 0;
};

} // namespace korvu::platform
