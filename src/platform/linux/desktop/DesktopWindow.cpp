/*
 * Wraps a GTK 4 application window whose content is an overlay of views, and turns GTK button
 * presses into view clicks and window moves. A primary press is recorded first by a capturing
 * controller on the overlay; for a view without its own widget, a click gesture then passes it
 * through areaPressed to pressed, which calls the view's mouseDown. performDrag reuses whichever
 * of these presses is still current. View frames are computed apart from GTK's own placement, so
 * they are laid out again before being used. Style and background share one stylesheet, rebuilt
 * whole on each change.
 */
#include "platform/linux/desktop/DesktopWindow.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace korvu::platform {
namespace {

// Data for one click gesture. The window holds its views strongly, so weak pointers here keep the
// gesture from extending the life of either; areaPressed drops a press once one of them is gone.
struct PressArea {
    std::weak_ptr<DesktopWindow> window;
    std::weak_ptr<View> view;
};

void areaPressed(GtkGestureClick* gesture, int clicks, double x, double y, gpointer data) {
    auto* area = static_cast<PressArea*>(data);
    // Locking keeps both objects alive until the call returns, even if the view's handler lets go
    // of them.
    auto window = area->window.lock();
    auto view = area->view.lock();
    if (!window || !view)
        return;
    GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
    GtkNative* native = gtk_widget_get_native(widget);
    double wx = x, wy = y;
    // The gesture reports widget coordinates, while a window move needs surface coordinates. Going
    // through the native widget and then adding the surface transform converts them: a press at
    // (10, 8) in an area at the window's origin, with a transform of (12, 12), becomes (22, 20).
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y, &wx, &wy);
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    DesktopWindow::Press press;
    press.device = gtk_gesture_get_device(GTK_GESTURE(gesture));
    press.button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
    press.x = wx + sx;
    press.y = wy + sy;
    press.time = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(gesture));
    window->pressed(*view, press, clicks);
}

int channel(double value) {
    // Clamping first keeps the result within 0 to 255, and the added 0.5 rounds to nearest: 0.5
    // gives 128, and 1.0 gives 255.5, cut to 255.
    return static_cast<int>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5);
}

} // namespace

DesktopWindow::DesktopWindow(GtkApplication* app) {
    // The stylesheet is registered for the whole display, so each window needs a class of its own
    // to keep its rules off the others. The first window gets korvu-window-1.
    static std::atomic<int> counter{0};
    cssClass_ = "korvu-window-" + std::to_string(++counter);
    window_ = gtk_application_window_new(app);
    // Kept past a close that destroys it, so that the calls after it stay safe.
    g_object_ref(window_);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    gtk_widget_add_css_class(window_, cssClass_.c_str());
    overlay_ = gtk_overlay_new();
    gtk_window_set_child(GTK_WINDOW(window_), overlay_);
    // Every primary press in the content is noted before any view sees it (and not taken).
    GtkEventController* presses = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(presses, GTK_PHASE_CAPTURE);
    g_signal_connect(
        presses, "event",
        G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer self) -> gboolean {
            static_cast<DesktopWindow*>(self)->noteEvent(event);
            return FALSE;
        }),
        this);
    gtk_widget_add_controller(overlay_, presses);
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(size_.width),
                                static_cast<int>(size_.height));
    // A centring asked for before the window has a surface is carried out here. The flag is not
    // cleared, so a window that is hidden and shown again is centred again.
    g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* me = static_cast<DesktopWindow*>(self);
                         if (me->centreWhenMapped_)
                             me->moveToCentre();
                     }),
                     this);
}

DesktopWindow::~DesktopWindow() {
    // Handlers go first, so that destroying the window cannot call back into this half-destroyed
    // object.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(GTK_WINDOW(window_));
    if (css_) {
        // The display holds its own reference to the provider, so without this removal the rules
        // would outlive the window. The unref below gives up the reference from its creation.
        gtk_style_context_remove_provider_for_display(gdk_display_get_default(),
                                                      GTK_STYLE_PROVIDER(css_));
        g_object_unref(css_);
    }
    g_object_unref(window_);
}

void DesktopWindow::setStyle(WindowStyle style) {
    // Stored before applyCss, which reads it to decide on the title bar rule.
    style_ = style;
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_resizable(w, style.resizable);
    gtk_window_set_deletable(w, style.closable);
    gtk_window_set_decorated(w, style.titled);
    if (style.titleHidden || style.fullSizeContentView) {
        // An empty title bar: the content reaches the window's top edge, no title is drawn.
        if (!gtk_widget_get_realized(window_))
            gtk_window_set_titlebar(w, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    }
    applyCss();
}

void DesktopWindow::setTitle(std::string title) {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void DesktopWindow::setContentSize(Size size) {
    int minWidth = 0, minHeight = 0;
    gtk_widget_get_size_request(overlay_, &minWidth, &minHeight);
    // Each axis is raised to the minimum on its own: with a minimum of 640 by 480, a request for
    // 500 by 600 becomes 640 by 600. An unset minimum reads as -1 and changes nothing.
    size_ = {std::max(size.width, double(minWidth)), std::max(size.height, double(minHeight))};
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(size_.width),
                                static_cast<int>(size_.height));
    layoutSubviews();
}

Size DesktopWindow::contentSize() const {
    // The user can resize a mapped window, so its real allocation counts; before that only the
    // requested size is known.
    if (gtk_widget_get_mapped(overlay_))
        return {double(gtk_widget_get_width(overlay_)), double(gtk_widget_get_height(overlay_))};
    return size_;
}

void DesktopWindow::setMinimumSize(Size size) {
    // The overlay's size request is the only record of the minimum. setContentSize reads it back,
    // so a minimum set later does not alter a size already stored.
    gtk_widget_set_size_request(overlay_, static_cast<int>(size.width),
                                static_cast<int>(size.height));
}

void DesktopWindow::center() {
    centreWhenMapped_ = true;
    if (gtk_widget_get_mapped(window_))
        moveToCentre();
}

void DesktopWindow::moveToCentre() {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    // On other backends, such as Wayland, there is no X window to move and the request is dropped.
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return;
    GdkDisplay* display = gdk_surface_get_display(surface);
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Right after the map the surface may not have its size yet: the default size stands in.
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
    width = std::max(width, gdk_surface_get_width(surface));
    height = std::max(height, gdk_surface_get_height(surface));
    // Monitor geometry lies in a space shared by all monitors, so its origin is added: an 800 wide
    // window on a 1920 wide monitor starting at 1920 goes to 1920 + 560 = 2480. The lower bound of
    // 0 keeps the top left corner on the monitor when the window is larger than it.
    const int x = area.x + std::max(0, (area.width - width) / 2);
    const int y = area.y + std::max(0, (area.height - height) / 2);
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), x, y);
}

void DesktopWindow::setBackgroundColor(Color color) {
    background_ = color;
    applyCss();
}

// Builds the full rule set from background_ and style_ each time, because loading replaces what
// the provider held. The setters can therefore run in any order without losing each other's rules.
void DesktopWindow::applyCss() {
    std::string rules;
    if (background_) {
        char rule[256];
        std::snprintf(rule, sizeof rule,
                      "window.%s { background-color: rgba(%d, %d, %d, %.3f); }\n",
                      cssClass_.c_str(), channel(background_->red), channel(background_->green),
                      channel(background_->blue), std::clamp(background_->alpha, 0.0, 1.0));
        rules += rule;
    }
    // The empty title bar of the hidden-title style takes no room and draws nothing.
    if (style_.titleHidden || style_.fullSizeContentView)
        rules +=
            "window." + cssClass_ +
            " > .titlebar { min-height: 0; padding: 0; margin: 0; border: none; background: none; "
            "box-shadow: none; }\n";
    // Created and registered once; later calls only reload its contents.
    if (!css_) {
        css_ = gtk_css_provider_new();
        gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                                   GTK_STYLE_PROVIDER(css_),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(css_, rules.c_str(), -1);
}

void DesktopWindow::setReleasedWhenClosed(bool released) {
    // When not released, closing merely hides the window and it can be presented again; otherwise
    // GTK destroys it, and the reference taken in the constructor keeps the pointer valid.
    gtk_window_set_hide_on_close(GTK_WINDOW(window_), !released);
}

void DesktopWindow::addSubview(std::shared_ptr<View> view, Anchors anchors) {
    // weak_from_this is empty unless a shared_ptr already owns the window, and a press area built
    // from an empty pointer would ignore its presses.
    view->setWindow(weak_from_this());
    GtkWidget* child = nullptr;
    if (auto* native = dynamic_cast<NativeView*>(view.get())) {
        child = native->nativeWidget();
    } else {
        child = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        GtkGesture* click = gtk_gesture_click_new();
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
        // The closure owns the PressArea and deletes it when the handler is disconnected or the
        // gesture goes away.
        g_signal_connect_data(
            click, "pressed", G_CALLBACK(areaPressed), new PressArea{weak_from_this(), view},
            [](gpointer data, GClosure*) { delete static_cast<PressArea*>(data); },
            GConnectFlags(0));
        gtk_widget_add_controller(child, GTK_EVENT_CONTROLLER(click));
    }
    // Only the first filling view becomes the overlay's main child; a second one is added as an
    // overlay like the anchored views.
    if (anchors == Anchors::fill() && !gtk_overlay_get_child(GTK_OVERLAY(overlay_))) {
        gtk_overlay_set_child(GTK_OVERLAY(overlay_), child);
    } else {
        gtk_widget_set_halign(child, GTK_ALIGN_FILL);
        if (anchors.height) {
            // A fixed height sticks to the bottom only when bottom is anchored and top is not;
            // with both or neither it sits at the top. The width request of -1 leaves the width to
            // the fill alignment.
            gtk_widget_set_valign(child,
                                  !anchors.top && anchors.bottom ? GTK_ALIGN_END : GTK_ALIGN_START);
            gtk_widget_set_size_request(child, -1, static_cast<int>(*anchors.height));
        } else {
            gtk_widget_set_valign(child, GTK_ALIGN_FILL);
        }
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), child);
    }
    subviews_.emplace_back(std::move(view), anchors);
    layoutSubviews();
}

View* DesktopWindow::hitTest(Point point) {
    // Nothing here follows window resizes, so frames are refreshed before the test. The search
    // then runs backwards, giving the view added last the first chance.
    layoutSubviews();
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = it->first->hitTest(point))
            return hit;
    return nullptr;
}

void DesktopWindow::layoutSubviews() {
    const Size size = contentSize();
    for (auto& [view, anchors] : subviews_)
        view->setFrame(layout(anchors, size));
}

void DesktopWindow::makeKeyAndOrderFront() {
    gtk_window_present(GTK_WINDOW(window_));
}

void DesktopWindow::close() {
    // Goes through GTK's close request, so setReleasedWhenClosed decides whether the window is
    // hidden or destroyed.
    gtk_window_close(GTK_WINDOW(window_));
}

bool DesktopWindow::isVisible() const {
    return gtk_widget_get_visible(window_);
}

bool DesktopWindow::isKey() const {
    return gtk_window_is_active(GTK_WINDOW(window_));
}

void DesktopWindow::zoom() {
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
        gtk_window_unmaximize(GTK_WINDOW(window_));
    else
        gtk_window_maximize(GTK_WINDOW(window_));
}

bool DesktopWindow::isZoomed() const {
    return gtk_window_is_maximized(GTK_WINDOW(window_));
}

void DesktopWindow::performDrag(const PointerEvent&) {
    // Only a press being handled or still held can start a move: the window manager takes the
    // pointer from it until the button is released.
    std::optional<Press> press = press_;
    if (!press && held_)
        press = held_->press;
    if (!press)
        return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!surface || !GDK_IS_TOPLEVEL(surface))
        return;
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press->device, int(press->button), press->x,
                            press->y, press->time);
}

void DesktopWindow::noteEvent(GdkEvent* event) {
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE)
        return;
    if (gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY)
        return;
    if (type == GDK_BUTTON_RELEASE) {
        // Only the held press ends here; lastPress_ stays, since the next press is compared with
        // it.
        held_.reset();
        return;
    }
    double x = 0, y = 0;
    gdk_event_get_position(event, &x, &y); // surface coordinates
    HeldPress held;
    held.press = {gdk_event_get_device(event), GDK_BUTTON_PRIMARY, x, y, gdk_event_get_time(event)};
    // Presses in quick succession at one place count up, as the toolkit's click gestures do.
    int interval = 400;
    g_object_get(gtk_widget_get_settings(window_), "gtk-double-click-time", &interval, nullptr);
    // Each press is compared with the one before, not with the first of the series. With an
    // interval of 400, presses at 1000, 1300 and 1650 in one place count 1, 2, 3, and one at 2100
    // starts again at 1. The unsigned difference stays right when the event time wraps around.
    held.clickCount =
        lastPress_ && held.press.time - lastPress_->press.time <= unsigned(interval) &&
                std::abs(x - lastPress_->press.x) < 5 && std::abs(y - lastPress_->press.y) < 5
            ? lastPress_->clickCount + 1
            : 1;
    GtkNative* native = gtk_widget_get_native(overlay_);
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    double cx = x, cy = y;
    // The reverse of the conversion in areaPressed: the surface transform is subtracted before
    // translating into the overlay.
    gtk_widget_translate_coordinates(GTK_WIDGET(native), overlay_, x - sx, y - sy, &cx, &cy);
    held.location = {cx, cy};
    held_ = held;
    lastPress_ = held;
}

void DesktopWindow::pressed(View& view, Press press, int clickCount) {
    layoutSubviews();
    // Set only while mouseDown runs, so that a view calling performDrag from it moves the window
    // with this very press. After the reset, performDrag depends on the button still being held.
    press_ = press;
    double cx = press.x, cy = press.y;
    GtkNative* native = gtk_widget_get_native(overlay_);
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    gtk_widget_translate_coordinates(GTK_WIDGET(native), overlay_, press.x - sx, press.y - sy, &cx,
                                     &cy);
    view.mouseDown({{cx, cy}, clickCount});
    press_.reset();
}

} // namespace korvu::platform
