#pragma once

#include "core/image/Image.h"
#include "platform/linux/desktop/XcbConnection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace korvu::platform::testing {

// A test's own windows on the private X display: each shows a picture, all are destroyed with
// this object.
class X11TestWindows {
public:
    struct Options {
        bool overrideRedirect = false;
        std::string title;     // _NET_WM_NAME; none when empty
        std::string wmClass;   // "instance\0class\0"; none when empty
        std::uint32_t pid = 0; // _NET_WM_PID; 0: this process's
    };

    explicit X11TestWindows(std::shared_ptr<XcbConnection> x) : x_(std::move(x)) {}
    ~X11TestWindows();
    X11TestWindows(const X11TestWindows&) = delete;
    X11TestWindows& operator=(const X11TestWindows&) = delete;

    // A window at root pixels (px, py), managed by the window manager unless override-redirect,
    // returned once it is viewable and shows `picture` (fails the test otherwise).
    xcb_window_t show(int px, int py, const image::Image& picture, const Options& options);
    // Puts `picture` into the window and waits until the server has done it.
    void paint(xcb_window_t window, const image::Image& picture);
    // Paints until the window shows the picture's corner pixel (an expose may clear it between).
    bool showsPicture(xcb_window_t window, const image::Image& picture);
    // Destroyed now, not with this object.
    void destroy(xcb_window_t window);
    // Returns once the server has done what was sent before.
    void sync();

    std::vector<xcb_window_t> windows;

private:
    std::shared_ptr<XcbConnection> x_;
};

} // namespace korvu::platform::testing
