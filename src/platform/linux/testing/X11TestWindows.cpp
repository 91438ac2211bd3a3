/*
 * Puts pictures into real X windows and proves it by reading a pixel back. show() creates a
 * window, sets its properties, maps it, and waits first until it is viewable and then, through
 * showsPicture(), until the painted corner can be read. The windows vector holds what is still to
 * be destroyed: show() adds to it, destroy() removes from it and the destructor takes the rest.
 * sync() is the round trip that makes painting and destroying complete before they return.
 */
#include "platform/linux/testing/X11TestWindows.h"

#include "platform/linux/testing/PrivateBus.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

namespace korvu::platform::testing {

X11TestWindows::~X11TestWindows() {
    for (xcb_window_t w : windows)
        xcb_destroy_window(x_->get(), w);
    sync();
}

void X11TestWindows::sync() {
    // The server handles one client's requests in order, so a reply to this small query means the
    // earlier ones are done. The answer itself is not used.
    Reply<xcb_get_input_focus_reply_t> done(
        xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
}

void X11TestWindows::destroy(xcb_window_t window) {
    xcb_destroy_window(x_->get(), window);
    // Forgotten here so that the destructor does not destroy the same id again.
    std::erase(windows, window);
    sync();
}

xcb_window_t X11TestWindows::show(int px, int py, const image::Image& picture,
                                  const Options& options) {
    xcb_connection_t* c = x_->get();
    const xcb_window_t w = xcb_generate_id(c);
    // The values must stand in the order of their mask bits: back pixel, override-redirect, event
    // mask.
    const std::uint32_t values[] = {x_->screen()->black_pixel, options.overrideRedirect ? 1u : 0u,
                                    XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x_->root(), static_cast<std::int16_t>(px),
                      static_cast<std::int16_t>(py), static_cast<std::uint16_t>(picture.width()),
                      static_cast<std::uint16_t>(picture.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // Recorded before the waits below, so the window is cleaned up even when an expectation fails.
    windows.push_back(w);
    if (!options.title.empty())
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x_->atom("_NET_WM_NAME"),
                            x_->atom("UTF8_STRING"), 8,
                            static_cast<std::uint32_t>(options.title.size()), options.title.data());
    if (!options.wmClass.empty())
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(options.wmClass.size()),
                            options.wmClass.data());
    const std::uint32_t pid = options.pid ? options.pid : static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    // WM_NORMAL_HINTS with the user's position: the window manager keeps it where it is.
    std::uint32_t hints[18] = {1 | 4 /* USPosition | PPosition */};
    hints[1] = static_cast<std::uint32_t>(px), hints[2] = static_cast<std::uint32_t>(py);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    // Mapped only after the properties are set, because a window manager reads them when it takes
    // the window on.
    xcb_map_window(c, w);
    xcb_flush(c);
    EXPECT_TRUE(spinUntil([&] {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }));
    EXPECT_TRUE(showsPicture(w, picture));
    return w;
}

bool X11TestWindows::showsPicture(xcb_window_t w, const image::Image& picture) {
    xcb_connection_t* c = x_->get();
    const image::Rgba corner = picture.pixel(0, 0);
    // Painted anew on each pass, as pixels drawn before an expose may be lost.
    return spinUntil([&] {
        paint(w, picture);
        Reply<xcb_get_image_reply_t> shown(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, 1, 1, ~0u), nullptr));
        if (!shown || xcb_get_image_data_length(shown.get()) < 4)
            return false;
        const std::uint8_t* p = xcb_get_image_data(shown.get());
        // Reads the bytes as blue, green, red: the pixel 0x00112233 lies in little-endian memory
        // as 33 22 11 00, so p[2] is the red 0x11. Alpha is not compared.
        return p[2] == corner.r && p[1] == corner.g && p[0] == corner.b;
    });
}

void X11TestWindows::paint(xcb_window_t w, const image::Image& picture) {
    xcb_connection_t* c = x_->get();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, w, 0, nullptr);
    // In bands that fit a request without the big-requests extension (256 KiB).
    const int rowsPerBand = std::max(1, 60000 / std::max(1, picture.width()));
    // For a picture 300 pixels wide a band has 60000 / 300 = 200 rows, or 240000 bytes of pixels,
    // which leaves room for the request header. The last band takes the rows that remain.
    for (int top = 0; top < picture.height(); top += rowsPerBand) {
        const int rows = std::min(rowsPerBand, picture.height() - top);
        std::vector<std::uint32_t> bgrx(static_cast<std::size_t>(picture.width()) * rows);
        for (int yy = 0; yy < rows; ++yy)
            for (int xx = 0; xx < picture.width(); ++xx) {
                const image::Rgba p = picture.pixel(xx, top + yy);
                bgrx[static_cast<std::size_t>(yy) * picture.width() + xx] =
                    (std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b;
            }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc,
                      static_cast<std::uint16_t>(picture.width()), static_cast<std::uint16_t>(rows),
                      0, static_cast<std::int16_t>(top), 0, x_->screen()->root_depth,
                      static_cast<std::uint32_t>(bgrx.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(bgrx.data()));
    }
    xcb_free_gc(c, gc);
    sync();
}

} // namespace korvu::platform::testing
