/*
 * Opens an XCB connection to one screen and answers questions about its windows: atoms, property
 * values, positions and whether a compositor runs. The queries send a request and wait for its
 * reply, and a missing reply becomes an empty result, not an error. The last two methods convert
 * between X pixels, counted down from the top of the root window, and points, counted up from its
 * bottom.
 */
#include "platform/linux/desktop/XcbConnection.h"

#include <cmath>
#include <cstdlib>

namespace korvu::platform {

std::shared_ptr<XcbConnection> XcbConnection::open(const std::string& display) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name)
        return nullptr;
    int number = 0;
    // Stores the screen number from the display name: ":0.1" gives 1, and ":0" gives 0.
    xcb_connection_t* c = xcb_connect(name, &number);
    // A failed xcb_connect still returns a connection object, which has to be disconnected to free
    // it.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    // No screen has the requested number. With one screen and number 1, the single step above
    // brings rem to 0.
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::shared_ptr<XcbConnection>(new XcbConnection(c, it.data));
}

XcbConnection::XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen)
    : connection_(connection), screen_(screen) {}

XcbConnection::~XcbConnection() {
    xcb_disconnect(connection_);
}

// Names already looked up are answered from atoms_ without a round trip. The lock is held while
// waiting for the server, so concurrent callers wait too.
xcb_atom_t XcbConnection::atom(const std::string& name) {
    std::lock_guard guard(mutex_);
    if (auto found = atoms_.find(name); found != atoms_.end())
        return found->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    // The request creates atoms that do not exist yet, so XCB_ATOM_NONE here means the request
    // failed. It is not cached, and the next call asks again.
    if (a != XCB_ATOM_NONE)
        atoms_.emplace(name, a);
    return a;
}

namespace {
// Properties longer than this are not ours to read (a title, a short list of windows).
constexpr std::uint32_t maxPropertyWords = 1 << 20;
} // namespace

namespace {
// The property's value when it has items of `format` bits; none when the window lacks it.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type, std::uint8_t format) {
    if (name == XCB_ATOM_NONE)
        return nullptr;
    // The length is counted in 32-bit units, so this asks for at most 4 MiB.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, name, type, 0, maxPropertyWords), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != format)
        return nullptr;
    return reply;
}
} // namespace

std::optional<std::string> XcbConnection::bytes(xcb_window_t window, xcb_atom_t name,
                                                xcb_atom_t type) {
    auto reply = property(connection_, window, name, type, 8);
    if (!reply)
        return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    // The value carries no terminating zero, so the length must come from the reply.
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::optional<std::vector<std::uint32_t>>
XcbConnection::cardinals(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto reply = property(connection_, window, name, type, 32);
    if (!reply)
        return std::nullopt;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes make 3 items. XCB packs 32-bit items in 4 bytes each,
    // unlike Xlib, which hands them out as longs.
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<XcbConnection::PixelRect> XcbConnection::rootGeometry(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    // The geometry reply gives a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own corner (0, 0) gives its place on the root window
    // instead.
    Reply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0), nullptr));
    // Either reply may be missing, for instance when the window is destroyed between the two
    // requests.
    if (!g || !o)
        return std::nullopt;
    return PixelRect{o->dst_x, o->dst_y, g->width, g->height};
}

bool XcbConnection::compositing() {
    const xcb_atom_t selection = atom("_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE)
        return false;
    Reply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection), nullptr));
    // A running compositing manager owns this selection, so an owner is the sign of one.
    return reply && reply->owner != XCB_WINDOW_NONE;
}

// The lower edge in pixels becomes the origin. On a root 1080 high, y 100 with height 200 gives
// 1080 - 300 = 780.
Rect XcbConnection::toPoints(int x, int y, int width, int height) const {
    return makeRect(x, rootHeight() - (y + height), width, height);
}

void XcbConnection::toPixels(const Rect& r, int& x, int& y, int& width, int& height) const {
    // Whole pixels covering the rectangle's edges as rounded.
    const long left = std::lround(r.minX()), right = std::lround(r.maxX());
    const long bottom = std::lround(r.minY()), top = std::lround(r.maxY());
    // The size comes from the rounded edges, not from rounding the width itself, so rectangles
    // that share an edge still meet. Edges 10.4 and 20.6 become 10 and 21, a width of 11.
    x = static_cast<int>(left);
    // The top edge becomes y, undoing toPoints: with a root 1080 high, a top of 980 gives 100.
    y = static_cast<int>(rootHeight() - top);
    width = static_cast<int>(right - left);
    height = static_cast<int>(top - bottom);
}

} // namespace korvu::platform
