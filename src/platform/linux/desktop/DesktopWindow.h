#pragma once

#include "platform/window/Window.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _GdkDevice GdkDevice;
typedef struct _GdkEvent GdkEvent;

namespace korvu::platform {

// A view drawn by a GTK widget of its own (the web view); other views are press areas the
// window makes for them.
class NativeView {
public:
    virtual ~NativeView() = default;
    virtual GtkWidget* nativeWidget() = 0;
};

// A top-level GTK window of the application. Its content is an overlay: the first filling
// view is the content, later views lie above it where their anchors put them. A view without
// a widget of its own gets a transparent press area that hands it the presses (with the click
// count), so a drag strip can move the window and zoom it on a double click. The style's
// hidden title takes away the title bar (the content reaches the top edge). GTK 4 cannot place
// a window, so centring moves the X11 window once it is mapped. Make it with std::make_shared.
class DesktopWindow final : public Window, public std::enable_shared_from_this<DesktopWindow> {
public:
    explicit DesktopWindow(GtkApplication* app);
    ~DesktopWindow() override;

    void setStyle(WindowStyle style) override;
    void setTitle(std::string title) override;
    void setContentSize(Size size) override;
    Size contentSize() const override;
    void setMinimumSize(Size size) override;
    void center() override;
    void setBackgroundColor(Color color) override;
    void setReleasedWhenClosed(bool released) override;

    void addSubview(std::shared_ptr<View> view, Anchors anchors) override;
    View* hitTest(Point point) override;

    void makeKeyAndOrderFront() override;
    void close() override;
    bool isVisible() const override;
    bool isKey() const override;

    void zoom() override;
    bool isZoomed() const override;
    void performDrag(const PointerEvent& event) override;

    GtkWidget* widget() const { return window_; }

    // The press a press area is handling, for performDrag.
    struct Press {
        GdkDevice* device = nullptr;
        unsigned button = 0;
        double x = 0; // surface coordinates
        double y = 0;
        unsigned time = 0;
    };
    void pressed(View& view, Press press, int clickCount);

    // The primary button's press anywhere in the content while the button is still down (the
    // page's own title area asks to move the window after the press), with its click count and
    // its place in content coordinates.
    struct HeldPress {
        Press press;
        int clickCount = 1;
        Point location;
    };
    std::optional<HeldPress> heldPress() const { return held_; }

private:
    void layoutSubviews();
    void moveToCentre();
    void applyCss();
    void noteEvent(GdkEvent* event);

    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    std::string cssClass_;
    WindowStyle style_;
    std::optional<Color> background_;
    Size size_{800, 600};
    bool centreWhenMapped_ = false;
    std::optional<Press> press_;
    std::optional<HeldPress> held_;
    std::optional<HeldPress> lastPress_;
    std::vector<std::pair<std::shared_ptr<View>, Anchors>> subviews_;
};

} // namespace korvu::platform
