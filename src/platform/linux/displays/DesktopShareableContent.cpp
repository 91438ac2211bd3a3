/*
 * Lists the displays of an X screen for the sharing port. screens() asks RandR over an
 * XcbConnection: first for monitors, then for active outputs where the monitor query gives no
 * answer, and it falls back to the whole root window when neither yields anything. displays() runs
 * that read through blocking() and turns a failed one into a single virtual display. Each RandR
 * rectangle passes through one helper that flips it into global points.
 */
#include "platform/linux/displays/DesktopShareableContent.h"

#include "core/async/Await.h"
#include "platform/linux/desktop/XcbConnection.h"

#include <xcb/randr.h>

namespace korvu::platform {
namespace {

// Window bounds are in global points (y up from the screen's bottom): so are frames.
std::shared_ptr<Display> display(XcbConnection& x, std::uint32_t id, int left, int top, int width,
                                 int height) {
    // The flip needs the rectangle's height as well as its top: on a root 1080 pixels high, a
    // monitor at top 0 and 540 high gets y = 1080 - (0 + 540) = 540.
    const Rect frame = x.toPoints(left, top, width, height);
    return std::make_shared<Display>(id, width, height, static_cast<int>(frame.origin.x),
                                     static_cast<int>(frame.origin.y));
}

// RandR 1.5's monitors: the screens as the desktop arranges them, one per active output and
// any the session defines over parts of them. A monitor is known by its first output, else by
// its name.
std::optional<std::vector<std::shared_ptr<Display>>> monitors(XcbConnection& x) {
    xcb_connection_t* c = x.get();
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // None means that this way of asking is not available and sends screens() on to outputs(); an
    // empty list would not.
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 5))
        return std::nullopt;
    // The last argument, 1, asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> listed(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
    if (!listed)
        return std::nullopt;
    std::vector<std::shared_ptr<Display>> found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        if (m.width == 0 || m.height == 0)
            continue;
        const std::uint32_t id = xcb_randr_monitor_info_outputs_length(it.data) > 0
                                     ? xcb_randr_monitor_info_outputs(it.data)[0]
                                     : m.name;
        found.push_back(display(x, id, m.x, m.y, m.width, m.height));
    }
    return found;
}

// One display for each connected output that a CRTC drives. Two outputs that mirror one CRTC are
// both listed, with the same frame and different ids. A failed query for one output skips that
// output, not the rest.
std::vector<std::shared_ptr<Display>> outputs(XcbConnection& x) {
    std::vector<std::shared_ptr<Display>> found;
    xcb_connection_t* c = x.get();
    // The "current" request returns the configuration the server already holds, without making it
    // probe the hardware again.
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, x.root()), nullptr));
    if (!resources)
        return found;
    const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, ids[i], resources->config_timestamp), nullptr));
        if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED ||
            output->crtc == XCB_NONE)
            continue;
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr));
        if (!crtc || crtc->width == 0 || crtc->height == 0)
            continue;
        found.push_back(display(x, ids[i], crtc->x, crtc->y, crtc->width, crtc->height));
    }
    return found;
}

} // namespace

DesktopShareableContent::DesktopShareableContent(std::string display)
    : display_(std::move(display)) {}

DesktopShareableContent::DesktopShareableContent(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)), shared_(true) {}

std::optional<std::vector<std::shared_ptr<Display>>> DesktopShareableContent::screens() const {
    // shared_ tells a null connection that was handed in from none handed in at all: the first
    // means no display is reachable and must not open another one.
    std::shared_ptr<XcbConnection> x = shared_ ? connection_ : XcbConnection::open(display_);
    if (!x || xcb_connection_has_error(x->get()))
        return std::nullopt;
    std::vector<std::shared_ptr<Display>> found;
    // xcb caches this reply and keeps owning it, so it must not go into a Reply.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(x->get(), &xcb_randr_id);
    if (randr && randr->present) {
        std::optional<std::vector<std::shared_ptr<Display>>> arranged = monitors(*x);
        found = arranged ? std::move(*arranged) : outputs(*x);
    }
    // The list returned is never empty: without RandR, or when it lists nothing, the root window
    // stands in under its own window id.
    if (found.empty())
        found.push_back(std::make_shared<Display>(static_cast<std::uint32_t>(x->root()),
                                                  x->screen()->width_in_pixels,
                                                  x->screen()->height_in_pixels));
    return found;
}

Task<std::vector<std::shared_ptr<Display>>> DesktopShareableContent::displays() {
    // The lambda takes copies of the members, not this, so the read does not depend on this object
    // outliving it.
    auto read = [display = display_, connection = connection_, shared = shared_] {
        return shared ? DesktopShareableContent(connection).screens()
                      : DesktopShareableContent(display).screens();
    };
    auto listed = co_await blocking(std::move(read));
    if (listed && !listed->empty())
        co_return *listed;
    co_return std::vector<std::shared_ptr<Display>>{
        std::make_shared<Display>(virtualDisplayId, 0, 0)};
}

} // namespace korvu::platform
