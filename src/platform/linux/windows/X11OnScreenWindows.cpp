#include "platform/linux/windows/X11OnScreenWindows.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "platform/app/KnownApplications.h"
#include "platform/linux/desktop/XcbConnection.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvu::platform {

namespace {

bool contains(const std::optional<std::vector<std::uint32_t>>& list, xcb_atom_t atom) {
    return list && std::find(list->begin(), list->end(), atom) != list->end();
}

} // namespace

std::string_view X11OnScreenWindows::applicationId(std::string_view wmInstance,
                                                   std::string_view wmClass) {
    const std::string_view byClass = knownApplicationId(wmClass);
    return byClass.empty() ? knownApplicationId(wmInstance) : byClass;
}

std::shared_ptr<X11OnScreenWindows> X11OnScreenWindows::open(const std::string& display) {
    auto connection = XcbConnection::open(display);
    if (!connection)
        return nullptr;
    return std::make_shared<X11OnScreenWindows>(std::move(connection));
}

X11OnScreenWindows::X11OnScreenWindows(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)) {}

Task<std::vector<OnScreenWindow>> X11OnScreenWindows::onScreenWindows() {
    auto list = [self = this] { return self->read(); };
    co_return co_await blocking(std::move(list));
}

std::vector<OnScreenWindow> X11OnScreenWindows::read() const {
    XcbConnection& x = *connection_;
    xcb_connection_t* c = x.get();
    if (xcb_connection_has_error(c))
        throw Error("X11", xcb_connection_has_error(c), "the connection to the X display broke");

    // Bottom to top.
    std::vector<xcb_window_t> stacking;
    if (auto list = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW))
        stacking.assign(list->begin(), list->end());
    else if (auto list = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW))
        stacking.assign(list->begin(), list->end());
    else {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
        if (!tree)
            throw Error("X11", 1, "the X display's window tree cannot be read");
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        stacking.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }

    const xcb_atom_t typeAtom = x.atom("_NET_WM_WINDOW_TYPE"), stateAtom = x.atom("_NET_WM_STATE");
    const xcb_atom_t dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK"),
                     desktopType = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
                     notification = x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                     above = x.atom("_NET_WM_STATE_ABOVE"), hidden = x.atom("_NET_WM_STATE_HIDDEN");
    std::vector<OnScreenWindow> windows;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const xcb_window_t w = *it;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        // Gone meanwhile, or not on screen (minimized, withdrawn).
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        const auto geometry = x.rootGeometry(w);
        if (!geometry)
            continue;
        const auto states = x.cardinals(w, stateAtom, XCB_ATOM_ATOM);
        if (contains(states, hidden))
            continue;

        OnScreenWindow window;
        window.id = w;
        window.bounds = x.toPoints(geometry->x, geometry->y, geometry->width, geometry->height);
        if (auto pid = x.cardinals(w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            pid && !pid->empty())
            window.pid = static_cast<std::int32_t>(pid->front());
        if (auto name = x.bytes(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING")))
            window.title = std::move(*name);
        else if (auto legacy = x.bytes(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY))
            window.title = std::move(*legacy);

        if (auto wmClass = x.bytes(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            // "instance\0class\0"
            const std::string_view all(*wmClass);
            const std::size_t cut = all.find('\0');
            const std::string_view instance = all.substr(0, cut);
            std::string_view klass =
                cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);
            klass = klass.substr(0, klass.find('\0'));
            if (!klass.empty())
                window.applicationName = std::string(klass);
            if (auto id = applicationId(instance, klass); !id.empty())
                window.owner = std::string(id);
            else if (auto gtk = x.bytes(w, x.atom("_GTK_APPLICATION_ID"), XCB_ATOM_ANY);
                     gtk && !gtk->empty())
                window.owner = std::move(*gtk);
            else if (!klass.empty())
                window.owner = std::string(klass);
            else if (!instance.empty())
                window.owner = std::string(instance);
        }

        const auto types = x.cardinals(w, typeAtom, XCB_ATOM_ATOM);
        if (contains(types, desktopType))
            window.layer = desktopLayer;
        else if (contains(types, dock))
            window.layer = dockLayer;
        else if (contains(types, notification) || contains(states, above) ||
                 attributes->override_redirect)
            window.layer = aboveLayer;
        windows.push_back(std::move(window));
    }
    return windows;
}

} // namespace korvu::platform
