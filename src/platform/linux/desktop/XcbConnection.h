#pragma once

#include "platform/window/Geometry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace korvu::platform {

// One connection to an X display over xcb, with the atoms and property reads the desktop ports
// share, and the flip between X's pixels (origin top-left, y down) and the interface's global
// points (origin the root's bottom-left corner, y up; one pixel a point).
class XcbConnection {
public:
    // None when the display cannot be reached; `display` empty: $DISPLAY.
    static std::shared_ptr<XcbConnection> open(const std::string& display = {});
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int rootHeight() const { return screen_->height_in_pixels; }

    // Interned once and remembered; XCB_ATOM_NONE when the server refuses.
    xcb_atom_t atom(const std::string& name);
    // A property's 32-bit items (CARDINAL, WINDOW, ATOM); none when the window lacks it.
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property,
                                                        xcb_atom_t type);
    // A property's bytes of the given type (XCB_ATOM_ANY: any).
    std::optional<std::string> bytes(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    // A window's rectangle on the root in pixels; none when it is gone.
    struct PixelRect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const PixelRect&) const = default;
    };
    std::optional<PixelRect> rootGeometry(xcb_window_t window);
    // Whether a compositing manager owns the screen's _NET_WM_CM_S0 selection.
    bool compositing();

    // X's pixel rectangle of a rectangle in global points, and back.
    Rect toPoints(int x, int y, int width, int height) const;
    void toPixels(const Rect& r, int& x, int& y, int& width, int& height) const;

private:
    XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen);
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::mutex mutex_;
    std::map<std::string, xcb_atom_t> atoms_;
};

// Frees an xcb reply when it goes out of scope.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

} // namespace korvu::platform
