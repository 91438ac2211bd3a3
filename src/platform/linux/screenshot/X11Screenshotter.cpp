/*
 * Takes still pictures of an X11 screen, one of its outputs or a window, as opaque RGBA images.
 * capture() runs take() through blocking(); take() checks the session and the connection, turns
 * the filter into a rectangle on the root with area(), and tries up to three sources in turn: the
 * window's own pixmap, the root through shared memory, the root through a plain request. The flags
 * set by the constructor decide which of them are open. convert() turns the raw pixels into an
 * image, the cursor is painted on at full size, and fitted() scales last. Steps with a fallback
 * return nothing on failure, the others throw.
 */
#include "platform/linux/screenshot/X11Screenshotter.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "platform/linux/desktop/XcbConnection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace korvu::platform {

namespace {

// Counts the zero bits below a mask: 0xFF0000 gives 16, 0xFF00 gives 8, 0xFF gives 0. Testing
// `mask` first ends the loop for an empty mask, which gives 0.
int shiftOf(std::uint32_t mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// An X server may answer inside a Wayland session too, but its root does not show the native
// Wayland windows, so a reachable display is not proof enough. Either variable suffices; an empty
// WAYLAND_DISPLAY counts as unset.
bool underWayland() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (session && std::string_view(session) == "wayland");
}

} // namespace

std::shared_ptr<X11Screenshotter> X11Screenshotter::open(const std::string& display) {
    auto connection = XcbConnection::open(display);
    if (!connection)
        return nullptr;
    return std::make_shared<X11Screenshotter>(std::move(connection));
}

// Finds out which optional paths the server offers; `connection` must not be null. An extension
// that is absent or does not answer leaves its flag unset, which closes that path without an
// error. The version requests are also needed in themselves, as a client has to negotiate
// Composite and XFixes before using them.
X11Screenshotter::X11Screenshotter(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)) {
    xcb_connection_t* c = connection_->get();
    if (const auto* ext = xcb_get_extension_data(c, &xcb_shm_id); ext && ext->present) {
        Reply<xcb_shm_query_version_reply_t> v(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        shm_ = v != nullptr;
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_composite_id); ext && ext->present) {
        Reply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Naming a window's pixmap came with Composite 0.2, so 0.1 is refused, while 0.4 or 1.0
        // passes.
        composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
        Reply<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        // Reading the cursor's image is part of XFixes from version 1 on.
        xfixes_ = v && v->major_version >= 1;
    }
}

X11Screenshotter::~X11Screenshotter() = default;

bool X11Screenshotter::permitted() {
    return !underWayland();
}

Task<image::Image> X11Screenshotter::capture(ContentFilter filter, ScreenshotConfiguration config) {
    // The filter and configuration are copied into the closure, but `this` is a plain pointer, so
    // the screenshotter must outlive the task.
    auto picture = [this, filter, config] { return take(filter, config); };
    co_return co_await blocking(std::move(picture));
}

// Gives the rectangle to read in root coordinates, clipped to the root and never empty; whatever
// cannot be shown throws contentMissing.
X11Screenshotter::Area X11Screenshotter::area(const ContentFilter& filter) const {
    XcbConnection& x = *connection_;
    xcb_connection_t* c = x.get();
    const int rootWidth = x.screen()->width_in_pixels, rootHeight = x.screen()->height_in_pixels;
    Area a;
    if (filter.kind == ContentFilter::Kind::display) {
        // A display filter holding the root window's id means the whole X screen; any other id is
        // taken as a RandR output.
        if (filter.id == x.root())
            return {0, 0, rootWidth, rootHeight};
        Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            c,
            xcb_randr_get_output_info(c, static_cast<xcb_randr_output_t>(filter.id),
                                      XCB_CURRENT_TIME),
            nullptr));
        // An output without a CRTC is not driven at the moment and so has no place on the root.
        if (!output || !output->crtc)
            throw Error(errorDomain, contentMissing, "the display is not connected");
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME), nullptr));
        if (!crtc || !crtc->width || !crtc->height)
            throw Error(errorDomain, contentMissing, "the display shows nothing");
        a = {crtc->x, crtc->y, crtc->width, crtc->height};
    } else {
        const auto w = static_cast<xcb_window_t>(filter.id);
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        const auto geometry = connection_->rootGeometry(w);
        // A window can be destroyed between being chosen and being captured; its replies are then
        // missing.
        if (!attributes || !geometry)
            throw Error(errorDomain, contentMissing, "the window is gone");
        // Viewable means that the window and all its ancestors are mapped. Otherwise its rectangle
        // on the root would show something else.
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            throw Error(errorDomain, contentMissing, "the window is not on screen");
        a = {geometry->x, geometry->y, geometry->width, geometry->height};
    }
    // Only what lies on the root can be read.
    const int x0 = std::max(0, a.x), y0 = std::max(0, a.y);
    const int x1 = std::min(rootWidth, a.x + a.width), y1 = std::min(rootHeight, a.y + a.height);
    if (x1 <= x0 || y1 <= y0)
        throw Error(errorDomain, contentMissing, "the content is off the screen");
    return {x0, y0, x1 - x0, y1 - y0};
}

// Turns 32-bit pixels laid out as the root's visual describes into RGBA. `data` must hold the rows
// from the top without gaps.
image::Image X11Screenshotter::convert(const std::uint8_t* data, std::size_t length, int width,
                                       int height) const {
    XcbConnection& x = *connection_;
    const xcb_setup_t* setup = xcb_get_setup(x.get());
    // Stays 0 when no format matches the root's depth, and is then refused below.
    int bitsPerPixel = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == x.screen()->root_depth)
            bitsPerPixel = f.data->bits_per_pixel;
    std::uint32_t red = 0xFF0000, green = 0xFF00, blue = 0xFF;
    for (auto d = xcb_screen_allowed_depths_iterator(x.screen()); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == x.screen()->root_visual) {
                red = v.data->red_mask, green = v.data->green_mask, blue = v.data->blue_mask;
            }
    // At 32 bits per pixel the rows need no padding, which lets the loop below treat the picture
    // as one run of pixels.
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        throw Error(errorDomain, notPermitted,
                    "the display's pixel format (" + std::to_string(bitsPerPixel) +
                        " bits) cannot be read");
    const std::size_t count = static_cast<std::size_t>(width) * height;
    // Keeps the loop from reading past the reply: 300 by 200 pixels need 240000 bytes.
    if (length < count * 4)
        throw Error(errorDomain, contentMissing, "the display sent too few pixels");
    const int rs = shiftOf(red), gs = shiftOf(green), bs = shiftOf(blue);
    std::vector<std::uint8_t> rgba(count * 4);
    // With the usual masks 0x00336699 becomes 0x33, 0x66, 0x99. The bits outside the masks are
    // ignored and alpha is set to 255, so the result is opaque.
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t p;
        std::memcpy(&p, data + i * 4, 4);
        rgba[i * 4] = static_cast<std::uint8_t>((p & red) >> rs);
        rgba[i * 4 + 1] = static_cast<std::uint8_t>((p & green) >> gs);
        rgba[i * 4 + 2] = static_cast<std::uint8_t>((p & blue) >> bs);
        rgba[i * 4 + 3] = 255;
    }
    return image::Image::fromRGBA(width, height, std::move(rgba));
}

// Lets the server write the pixels into memory both sides share, which spares sending them over
// the connection. A segment that cannot be made or attached, or a refused read, gives nothing, and
// take() then uses grabPlain().
std::optional<image::Image> X11Screenshotter::grabShared(const Area& a) const {
    xcb_connection_t* c = connection_->get();
    const std::size_t size = static_cast<std::size_t>(a.width) * a.height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return std::nullopt;
    void* memory = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null. The segment exists already and would outlast the
    // process, so it is removed here.
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return std::nullopt;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The checked request waits for the server's answer, so the server has attached, or refused,
    // before the segment is marked for removal.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0));
    // Gone from the system once both sides let go, also when this process ends early.
    shmctl(id, IPC_RMID, nullptr);
    std::optional<image::Image> picture;
    if (!error) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, connection_->root(), static_cast<std::int16_t>(a.x),
                              static_cast<std::int16_t>(a.y), static_cast<std::uint16_t>(a.width),
                              static_cast<std::uint16_t>(a.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              segment, 0),
            &error));
        // The reply has arrived, so the server has finished writing. The pixels stay readable
        // through this process's own mapping until shmdt.
        xcb_shm_detach(c, segment);
        // Detaching has no reply to wait for, so without a flush it could sit in the output
        // buffer.
        xcb_flush(c);
        if (reply)
            picture = convert(static_cast<const std::uint8_t*>(memory), size, a.width, a.height);
    }
    // Holds the error of the attach or of the read, or null, which free accepts.
    std::free(error);
    shmdt(memory);
    return picture;
}

// Reads a window from the pixmap kept for its top-level window, so windows covering it do not
// appear. Nothing is clipped to the root here, so the picture has the window's full size.
std::optional<image::Image> X11Screenshotter::grabRedirected(std::uint32_t window) const {
    XcbConnection& x = *connection_;
    xcb_connection_t* c = x.get();
    // The compositor redirects the top-level window (a window manager's frame, or the window
    // itself): its pixmap holds the window at the window's offset in it.
    xcb_window_t top = window;
    // Climbs until the parent is the root: for a client inside a frame, `top` ends as the frame. A
    // missing parent ends the climb too, which happens when `window` is itself a root.
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
        if (!tree)
            return std::nullopt;
        if (tree->parent == x.root() || tree->parent == XCB_WINDOW_NONE)
            break;
        top = tree->parent;
    }
    const auto inner = x.rootGeometry(window);
    const auto outer = x.rootGeometry(top);
    if (!inner || !outer || inner->width <= 0 || inner->height <= 0)
        return std::nullopt;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // Checked, because naming fails when the window is not redirected or is no longer viewable;
    // the caller then reads the root instead.
    if (xcb_generic_error_t* error =
            xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap))) {
        std::free(error);
        return std::nullopt;
    }
    // The offset is the window's place inside its top-level one: a frame at (100, 100) with the
    // client at (104, 130) is read from (4, 30).
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap,
                                          static_cast<std::int16_t>(inner->x - outer->x),
                                          static_cast<std::int16_t>(inner->y - outer->y),
                                          static_cast<std::uint16_t>(inner->width),
                                          static_cast<std::uint16_t>(inner->height), ~0u),
                            nullptr));
    // Freed before the reply is tested, so both outcomes release it. This drops only the name made
    // here, not the window's contents.
    xcb_free_pixmap(c, pixmap);
    xcb_flush(c);
    if (!reply)
        return std::nullopt;
    return convert(xcb_get_image_data(reply.get()),
                   static_cast<std::size_t>(xcb_get_image_data_length(reply.get())), inner->width,
                   inner->height);
}

// The last resort, with the pixels sent over the connection; having no fallback, it throws.
image::Image X11Screenshotter::grabPlain(const Area& a) const {
    xcb_connection_t* c = connection_->get();
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(),
                      static_cast<std::int16_t>(a.x), static_cast<std::int16_t>(a.y),
                      static_cast<std::uint16_t>(a.width), static_cast<std::uint16_t>(a.height),
                      ~0u),
        &error));
    if (!reply) {
        // A reply can be missing without an X error, as when the connection breaks; the message
        // then shows 0.
        const int code = error ? error->error_code : 0;
        std::free(error);
        throw Error(errorDomain, contentMissing,
                    "the display gave no picture (X error " + std::to_string(code) + ")");
    }
    return convert(xcb_get_image_data(reply.get()),
                   static_cast<std::size_t>(xcb_get_image_data_length(reply.get())), a.width,
                   a.height);
}

// Paints the pointer into a packed picture of exactly `a.width` by `a.height` pixels whose corner
// lies at (a.x, a.y) on the root. Without a cursor image the picture stays as it is.
void X11Screenshotter::drawCursor(std::vector<std::uint8_t>& rgba, const Area& a) const {
    xcb_connection_t* c = connection_->get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursor)
        return;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // The reported position is that of the hotspot. With the pointer at x = 500, a hotspot of 4
    // and an area starting at 400, the image begins at column 96. The result may be negative,
    // hence the bounds checks for each row and column.
    const int left = cursor->x - cursor->xhot - a.x, top = cursor->y - cursor->yhot - a.y;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= a.height)
            continue;
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= a.width)
                continue;
            // Premultiplied ARGB over the opaque picture.
            const std::uint32_t p = pixels[cy * cursor->width + cx];
            const std::uint32_t alpha = p >> 24;
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * a.width + x) * 4];
            const std::uint32_t channel[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            // The colour is already multiplied by its alpha, so only the background is weighted;
            // adding 127 rounds the division. A channel of 128 at alpha 128 over 200 gives 128 +
            // 100 = 228. The cap stops a channel larger than its alpha from wrapping round.
            for (int i = 0; i < 3; ++i)
                out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(
                    255, channel[i] + (out[i] * (255 - alpha) + 127) / 255));
        }
    }
}

// Brings a picture to the requested size, where zero or less means the picture's own width or
// height. Without `scalesToFit` it is stretched to that size; with it the proportions stay and
// black bars fill the rest.
image::Image X11Screenshotter::fitted(const image::Image& picture, int width, int height,
                                      bool scalesToFit) {
    if (width <= 0)
        width = picture.width();
    if (height <= 0)
        height = picture.height();
    if (width == picture.width() && height == picture.height())
        return picture;
    if (!scalesToFit)
        return picture.resampled(width, height);
    // The smaller ratio makes both sides fit: 1920 by 1080 into 800 by 800 gives 800 by 450.
    const double scale = std::min(static_cast<double>(width) / picture.width(),
                                  static_cast<double>(height) / picture.height());
    // A very thin picture could round to nothing: 3000 by 2 into 100 by 100 gives a height of
    // 0.07, raised to 1 here.
    const int w = std::clamp(static_cast<int>(std::lround(picture.width() * scale)), 1, width);
    const int h = std::clamp(static_cast<int>(std::lround(picture.height() * scale)), 1, height);
    const image::Image inner = picture.resampled(w, h);
    if (w == width && h == height)
        return inner;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 0);
    // The buffer starts as zeros, so setting alpha alone makes the bars opaque black.
    for (std::size_t i = 3; i < out.size(); i += 4)
        out[i] = 255;
    // Centres the picture, with 175 rows above it in the example of 450 in 800. An odd remainder
    // leaves the extra pixel at the right or bottom.
    const int left = (width - w) / 2, top = (height - h) / 2;
    for (int y = 0; y < h; ++y)
        std::memcpy(&out[(static_cast<std::size_t>(top + y) * width + left) * 4], inner.row(y),
                    static_cast<std::size_t>(w) * 4);
    return image::Image::fromRGBA(width, height, std::move(out));
}

image::Image X11Screenshotter::take(const ContentFilter& filter,
                                    const ScreenshotConfiguration& config) const {
    if (!permitted())
        throw Error(errorDomain, notPermitted,
                    "screenshots under Wayland need the screen-cast portal, which is not used");
    // On a broken connection the replies would be missing and look like a vanished window or
    // display, so this is told apart first.
    if (xcb_connection_has_error(connection_->get()))
        throw Error(errorDomain, notPermitted, "the connection to the X display broke");
    // Runs for the redirected path as well, which does not use the rectangle but relies on the
    // window having been found viewable and partly on the root.
    const Area a = area(filter);
    std::optional<image::Image> picture;
    // Reset for each picture, so it tells how the latest one was read and not an earlier one.
    usedShm_ = false;
    // Under a compositor a window has pixels of its own, also where others cover it.
    if (filter.kind == ContentFilter::Kind::window && composite_ && connection_->compositing())
        picture = grabRedirected(static_cast<xcb_window_t>(filter.id));
    if (picture) {
        // The rectangle from area() may be clipped while this picture is not: for a window at x =
        // -50 the picture starts at -50, not 0. The geometry is therefore read again, and if the
        // window has gone meanwhile the picture is kept without a cursor.
        if (config.showsCursor && xfixes_) {
            // The cursor where it is over the window, the window's whole area counted.
            const auto g = connection_->rootGeometry(static_cast<xcb_window_t>(filter.id));
            std::vector<std::uint8_t> rgba = picture->packedRGBA();
            if (g)
                drawCursor(rgba, {g->x, g->y, picture->width(), picture->height()});
            picture = image::Image::fromRGBA(picture->width(), picture->height(), std::move(rgba));
        }
        return fitted(*picture, config.width, config.height, config.scalesToFit);
    }
    if (shm_) {
        picture = grabShared(a);
        usedShm_ = picture.has_value();
    }
    // From here on a picture is present, since grabPlain() either returns one or throws.
    if (!picture)
        picture = grabPlain(a);
    // Drawn before scaling, while one picture pixel is still one root pixel; the cursor then
    // shrinks or grows with the picture.
    if (config.showsCursor && xfixes_) {
        std::vector<std::uint8_t> rgba = picture->packedRGBA();
        drawCursor(rgba, a);
        picture = image::Image::fromRGBA(a.width, a.height, std::move(rgba));
    }
    return fitted(*picture, config.width, config.height, config.scalesToFit);
}

} // namespace korvu::platform
