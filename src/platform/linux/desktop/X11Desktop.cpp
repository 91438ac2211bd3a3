/*
 * Shows panels as override-redirect X windows: pixels are drawn on the client side and sent as
 * images, and the server's events come back as calls on views. A panel's change goes through sync,
 * which makes, moves, maps or unmaps its window, and schedule, whose tick calls draw and then send
 * for the changed pixels; a change in a view tree enters at treeChanged and takes the same tick.
 * Events arrive through a GLib source that calls dispatch, which hands them to handle. The
 * surfaces_ map joins both paths with a panel's window, picture, hover chain and click state. Work
 * posted to the main executor carries a copy of alive_ and checks it before touching the object.
 */
#include "platform/linux/desktop/X11Desktop.h"

#include "platform/linux/desktop/XcbConnection.h"
#include "platform/ui/DrawingChanges.h"
#include "platform/window/View.h"

#include <X11/extensions/XI2.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <utility>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcbext.h>

namespace korvu::platform {

namespace {

// The shortest time between two scheduled frames of one panel, about 62 a second. treeChanged
// counts it from the last frame, the tick of a running animation from the tick itself.
constexpr auto frameInterval = std::chrono::milliseconds(16);
// Drawing that follows the clock by itself (a spinner's spokes) moves at this pace.
constexpr auto overTimeInterval = std::chrono::milliseconds(100);
// Two presses this close in time and place are one double click.
constexpr std::uint32_t doubleClickMs = 400;
// In pixels and on each axis by itself, so the second press may land anywhere in a 9 by 9 square
// around the first.
constexpr int doubleClickSlop = 4;
// Where pixels are this opaque, a window without a compositor is cut to them.
constexpr std::uint32_t shapeAlpha = 0x80;

// How a tree's picture moves with the clock: not at all, by drawing that follows it, or by
// running layer animations (every frame).
enum class Motion { still, overTime, animated };

// Relies on the order of the enumerators: still < overTime < animated, so std::max keeps the
// liveliest answer of a subtree. A hidden view hides its whole subtree, so nothing below it is
// asked.
Motion motionOf(const View& view) {
    if (view.isHidden())
        return Motion::still;
    if (view.layer().isMoving())
        return Motion::animated;
    Motion m = view.drawsOverTime() ? Motion::overTime : Motion::still;
    // A view that only draws over time may still hold an animated child, so the children are
    // searched in that case too; the search ends early at animated, since nothing ranks above it.
    for (const auto& child : view.subviews()) {
        m = std::max(m, motionOf(*child));
        if (m == Motion::animated)
            break;
    }
    return m;
}

// The chain of views from `content` down to `leaf`, as owners.
std::vector<std::shared_ptr<View>> chain(const std::shared_ptr<View>& content, View* leaf) {
    // Climbs by raw superview pointers, leaf first, and leaves `content` out. The way down then
    // finds each one's shared pointer in its parent's subviews, as a raw pointer alone gives no
    // ownership.
    std::vector<View*> up;
    for (View* v = leaf; v && v != content.get(); v = v->superview())
        up.push_back(v);
    // Starts with the content view, so the result is never empty and callers may use back(). For
    // content > a > b and leaf b the climb gives {b, a} and the result is {content, a, b}.
    std::vector<std::shared_ptr<View>> down{content};
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
        const auto& siblings = down.back()->subviews();
        auto found = std::find_if(siblings.begin(), siblings.end(),
                                  [&](const auto& s) { return s.get() == *it; });
        // A leaf that does not hang under `content` ends the walk here, and the views found so far
        // are the answer: only the content view if the first step already fails.
        if (found == siblings.end())
            break;
        down.push_back(*found);
    }
    return down;
}

// Runs of shaped rows, merged into rectangles where rows repeat.
std::vector<xcb_rectangle_t> opaqueRectangles(const std::vector<std::uint32_t>& pixels, int width,
                                              int height) {
    std::vector<xcb_rectangle_t> done;
    std::vector<xcb_rectangle_t> open; // the previous row's runs, still growing
    std::vector<xcb_rectangle_t> row;
    // Goes one row past the last on purpose: that row stays empty, takes the closing branch below
    // and so moves the rectangles still open into `done`.
    for (int y = 0; y <= height; ++y) {
        row.clear();
        if (y < height) {
            const std::uint32_t* p = pixels.data() + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < width;) {
                // Alpha is the top byte of a pixel. With width 4 and alphas 00, FF, FF, 00 the
                // first loop stops at x = 1 and the second at x = 3, which gives a run at 1 of
                // width 2.
                while (x < width && (p[x] >> 24) < shapeAlpha)
                    ++x;
                const int begin = x;
                while (x < width && (p[x] >> 24) >= shapeAlpha)
                    ++x;
                // When the transparent pixels reach the row's end, begin equals width and there is
                // no run to add.
                if (x > begin)
                    row.push_back({static_cast<std::int16_t>(begin), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(x - begin), 1});
            }
        }
        // Rows match when their runs have the same places and widths; y is left out, since it
        // always differs. The sizes are compared first because std::equal reads as many entries of
        // `open` as `row` has.
        const bool same = row.size() == open.size() &&
                          std::equal(row.begin(), row.end(), open.begin(), [](auto& a, auto& b) {
                              return a.x == b.x && a.width == b.width;
                          });
        if (same && y < height) {
            for (auto& r : open)
                ++r.height;
            continue;
        }
        // One differing run closes all open rectangles, even those that would go on. Three rows
        // with a run {x 0, width 4} and then one row of width 2 give {0, 0, 4, 3} and {0, 3, 2,
        // 1}.
        done.insert(done.end(), open.begin(), open.end());
        open = row;
    }
    return done;
}

// XInput 2 through xcb's plain requests (its requests are few and fixed): the version this
// client speaks, then the root's raw motion of the master devices.
xcb_extension_t xinputExtension = {"XInputExtension", 0};
constexpr std::uint8_t xiSelectEvents = 46, xiQueryVersion = 47;

// Sends one XInput request and returns its sequence number. The body must begin with four bytes
// left for the header, as xcb writes the major opcode, the minor opcode and the length there.
unsigned xiRequest(xcb_connection_t* c, std::uint8_t opcode, void* body, std::size_t size,
                   bool reply) {
    // The 1 counts the body parts handed over, and the last field marks a request that has no
    // reply.
    const xcb_protocol_request_t request = {1, &xinputExtension, opcode,
                                            static_cast<std::uint8_t>(!reply)};
    iovec parts[3]; // xcb's own two, then the request (a multiple of four bytes)
    parts[2].iov_base = body;
    parts[2].iov_len = size;
    // xcb uses the two entries in front of the pointer it is given, hence the array of three and
    // the `parts + 2`. The checked flag makes an error come back from the wait for the reply;
    // without it an error arrives among the events, where handle ignores it.
    return xcb_send_request(c, reply ? XCB_REQUEST_CHECKED : 0, parts + 2, &request);
}

// Blocks until the server has answered. It has to run before raw motion is selected, since XInput
// 2 wants the client to announce its version first.
bool speakXInput2(xcb_connection_t* c) {
    struct {
        std::uint8_t major, minor;
        std::uint16_t length;
        std::uint16_t majorVersion, minorVersion;
    } query{};
    query.majorVersion = 2;
    const unsigned sequence = xiRequest(c, xiQueryVersion, &query, sizeof query, true);
    xcb_generic_error_t* error = nullptr;
    // Either the reply or the error is set, and both are the caller's to free; freeing a null
    // error does nothing.
    auto* reply = static_cast<std::uint8_t*>(xcb_wait_for_reply(c, sequence, &error));
    std::free(error);
    if (!reply)
        return false;
    // The first eight bytes of a reply are its type, a pad byte, the sequence number and the
    // length; the major version follows them. It is copied out so that no misaligned or wrongly
    // typed read takes place.
    std::uint16_t major = 0;
    std::memcpy(&major, reply + 8, sizeof major);
    std::free(reply);
    return major >= 2;
}

// One request with one mask for one device group. The fields are laid out as the protocol wants
// them, so their order and sizes must stay; they add up to 20 bytes, a multiple of four.
void selectRootRawMotion(xcb_connection_t* c, xcb_window_t root, bool on) {
    struct {
        std::uint8_t major, minor;
        std::uint16_t length;
        std::uint32_t window;
        std::uint16_t masks, pad;
        std::uint16_t device, maskLength;
        std::uint32_t mask;
    } select{};
    select.window = root;
    select.masks = 1;
    select.device = XIAllMasterDevices;
    // Counted in four-byte units: the raw motion bit fits in the first 32-bit word.
    select.maskLength = 1;
    // An empty mask takes the selection back, so the server stops sending raw motion to this
    // client.
    select.mask = on ? XI_RawMotionMask : 0;
    xiRequest(c, xiSelectEvents, &select, sizeof select, false);
    xcb_flush(c);
}

// The connection's source on the main context. Replies read for a request (the pointer, the
// screens) take any events that came before them off the socket into xcb's queue, where a
// watch of the socket alone would leave them until something else woke the loop: the source
// is also ready while that queue holds one.
struct XcbSource {
    // Must stay the first member: GLib allocates and passes a GSource pointer, which the callbacks
    // cast back to XcbSource.
    GSource base;
    X11Desktop* desktop;
    // The tag that g_source_add_unix_fd returned for the watched descriptor, not the descriptor
    // itself.
    gpointer fd;
};

} // namespace

// Hooks the connection into GLib's loop with three callbacks: prepare, asked before the loop
// sleeps, check, asked after it wakes, and dispatch. The source sets no time limit of its own (-1)
// and is ready at once when an event is already queued.
unsigned X11Desktop::attachWatch(int fd) {
    static GSourceFuncs funcs = {
        [](GSource* source, gint* timeout) -> gboolean {
            *timeout = -1;
            return reinterpret_cast<XcbSource*>(source)->desktop->eventQueued();
        },
        [](GSource* source) -> gboolean {
            auto* x = reinterpret_cast<XcbSource*>(source);
            // Readable socket or queued event, either is enough: another source may have waited
            // for a reply and moved events into the queue while the socket now looks idle.
            return (g_source_query_unix_fd(source, x->fd) & G_IO_IN) || x->desktop->eventQueued();
        },
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
            reinterpret_cast<XcbSource*>(source)->desktop->dispatch();
            // Keeps the source attached. When the connection breaks, it is dispatch() that removes
            // it.
            return G_SOURCE_CONTINUE;
        },
        nullptr,
        nullptr,
        nullptr};
    // GLib allocates the whole XcbSource from the given size and runs no constructor, so its
    // members must be plain ones that are filled in by hand.
    GSource* source = g_source_new(&funcs, sizeof(XcbSource));
    auto* x = reinterpret_cast<XcbSource*>(source);
    x->desktop = this;
    x->fd = g_source_add_unix_fd(source, fd, G_IO_IN);
    // Attached to the default context, which then holds its own reference; ours is dropped right
    // after. The id is what g_source_remove needs later.
    const unsigned id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return id;
}

// xcb can only take an event out of its queue, not look at it, so the event taken is kept in held_
// and dispatch handles it before the others to keep the order. This call does not read the socket,
// and repeated calls keep the same event.
bool X11Desktop::eventQueued() {
    if (!held_)
        held_ = xcb_poll_for_queued_event(connection_->get());
    return held_ != nullptr;
}

// Returns null when no connection can be opened, so the constructor can count on a working one.
std::shared_ptr<X11Desktop> X11Desktop::open(const std::string& display) {
    auto connection = XcbConnection::open(display);
    if (!connection)
        return nullptr;
    return std::make_shared<X11Desktop>(std::move(connection));
}

// Settles the visual, depth and colormap all later windows share, then the extensions, and
// attaches the event source and the change observer last, when the fields they lead to are set.
X11Desktop::X11Desktop(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)) {
    xcb_connection_t* c = connection_->get();
    xcb_screen_t* screen = connection_->screen();
    depth_ = screen->root_depth;
    visual_ = screen->root_visual;
    colormap_ = screen->default_colormap;
    argb_ = connection_->compositing();
    if (argb_) {
        // A 32-bit TrueColor visual with a colormap of its own.
        argb_ = false;
        // The loop ends at the first fitting visual, because argb_ turns true. If there is none,
        // argb_ stays false and the root's visual, depth and colormap from above remain in use.
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !argb_;
             xcb_depth_next(&d)) {
            if (d.data->depth != 32)
                continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    visual_ = v.data->visual_id;
                    depth_ = 32;
                    // A window whose visual differs from its parent's needs a colormap made for
                    // that visual; with the root's one the server would refuse to create it.
                    colormap_ = xcb_generate_id(c);
                    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, screen->root,
                                        visual_);
                    argb_ = true;
                    break;
                }
        }
    }
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
    shape_ = shape && shape->present;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        // Zero stands for "no RandR" in the rest of the code; otherwise it is the number the
        // extension's event types are counted from.
        randrEvent_ = randr->first_event;
        xcb_randr_select_input(c, screen->root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    // The opcode is stored only when the server speaks XInput 2. Zero makes watchPointer return
    // null; any other value is compared with the extension field of generic events.
    if (const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xinputExtension);
        xi && xi->present && speakXInput2(c))
        xinputOpcode_ = xi->major_opcode;
    // The work area's changes, the root's size, and other windows coming over the panels.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE |
                                     XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &rootEvents);
    xcb_flush(c);
    watch_ = attachWatch(xcb_get_file_descriptor(c));
    changes_ = DrawingChanges::observe([this] { treeChanged(); });
}

// Clears the shared flag first, so work already posted to the executor returns without using the
// object. Then the callbacks that could still call in are cut off, and the server's objects are
// released after that.
X11Desktop::~X11Desktop() {
    *alive_ = false;
    DrawingChanges::remove(changes_);
    pointerPause_.cancel();
    if (animationsHandler_ != 0)
        g_signal_handler_disconnect(settings_, animationsHandler_);
    if (watch_)
        g_source_remove(watch_);
    // An event that eventQueued took but dispatch never reached; freeing null is fine.
    std::free(held_);
    xcb_connection_t* c = connection_->get();
    // The connection is shared and may live on after this object, so windows, graphics contexts,
    // cursors and the font are freed one by one instead of being left to the disconnect.
    for (auto& [panel, s] : surfaces_) {
        s.tick.cancel();
        if (s.gc)
            xcb_free_gc(c, s.gc);
        if (s.window)
            xcb_destroy_window(c, s.window);
    }
    for (auto& [cursor, id] : glyphs_)
        xcb_free_cursor(c, id);
    if (cursorFont_)
        xcb_close_font(c, cursorFont_);
    xcb_flush(c);
}

// --- screens

std::vector<Screen> X11Desktop::readScreens() const {
    // Asks the server anew each time and blocks for the replies; screens() and the change notice
    // keep the result. Screens come with the primary first, and the list is never empty.
    XcbConnection& x = *connection_;
    xcb_connection_t* c = x.get();
    std::vector<Screen> found;
    if (randrEvent_) {
        Reply<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
        if (monitors) {
            for (auto m = xcb_randr_get_monitors_monitors_iterator(monitors.get()); m.rem;
                 xcb_randr_monitor_info_next(&m)) {
                const auto* info = m.data;
                Screen screen;
                screen.frame = x.toPoints(info->x, info->y, info->width, info->height);
                // Putting the primary at the front is what lets mainScreen fall back to the first
                // entry.
                if (info->primary)
                    found.insert(found.begin(), screen);
                else
                    found.push_back(screen);
            }
        }
    }
    // Without RandR, or when it names no monitor, the whole root window counts as one screen.
    if (found.empty())
        found.push_back(
            {x.toPoints(0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels), {}, 1});

    // The work area of the current desktop, where the window manager publishes one.
    std::optional<Rect> area;
    // The property holds four numbers for each desktop: x, y, width and height. Desktop 1
    // therefore reads entries 4 to 7 and needs a list of at least 8.
    if (auto areas = x.cardinals(x.root(), x.atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL)) {
        std::size_t desk = 0;
        if (auto current = x.cardinals(x.root(), x.atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
            current && !current->empty())
            desk = current->front();
        // A list too short for the current desktop falls back to the first one. The size is tested
        // again afterwards because even that one may be missing.
        if (areas->size() < 4 * (desk + 1))
            desk = 0;
        if (areas->size() >= 4 * (desk + 1))
            area = x.toPoints(
                static_cast<int>((*areas)[4 * desk]), static_cast<int>((*areas)[4 * desk + 1]),
                static_cast<int>((*areas)[4 * desk + 2]), static_cast<int>((*areas)[4 * desk + 3]));
    }
    // There is one work area for the whole desktop, so each screen gets its overlap with it. A
    // screen at x 1920 to 3840 beside an area from 0 to 1920 overlaps by nothing (x0 and x1 are
    // both 1920) and keeps its full frame.
    for (Screen& screen : found) {
        screen.visibleFrame = screen.frame;
        if (area && !area->isEmpty()) {
            const double x0 = std::max(screen.frame.minX(), area->minX());
            const double y0 = std::max(screen.frame.minY(), area->minY());
            const double x1 = std::min(screen.frame.maxX(), area->maxX());
            const double y1 = std::min(screen.frame.maxY(), area->maxY());
            if (x1 > x0 && y1 > y0)
                screen.visibleFrame = makeRect(x0, y0, x1 - x0, y1 - y0);
        }
    }
    return found;
}

// Reads the screens on the first call only; from then on screensMayHaveChanged replaces the stored
// list.
std::vector<Screen> X11Desktop::screens() const {
    if (!screens_)
        screens_ = readScreens();
    return *screens_;
}

std::optional<Screen> X11Desktop::mainScreen() const {
    const std::vector<Screen> all = screens();
    if (all.empty())
        return std::nullopt;
    // The screen of the focused window, else of the pointer, else the primary.
    XcbConnection& x = *connection_;
    std::optional<Point> at;
    // A window id of zero means that no window has the focus, so the pointer decides.
    if (auto active = x.cardinals(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        active && !active->empty() && active->front()) {
        // The middle of the window decides, so one that spans two screens belongs to the one
        // holding its centre. If the window has gone meanwhile, there is no geometry and the
        // pointer is asked.
        if (auto g = x.rootGeometry(active->front())) {
            const Rect r = x.toPoints(g->x, g->y, g->width, g->height);
            at = Point{r.midX(), r.midY()};
        }
    }
    if (!at)
        at = pointerLocation();
    for (const Screen& s : all)
        if (s.frame.contains(*at))
            return s;
    // The point may lie on no screen, for instance in a gap between monitors of different heights.
    return all.front();
}

// The id goes up with each call and is what removeScreensObserver takes.
int X11Desktop::observeScreens(std::function<void()> changed) {
    observers_.emplace(++nextObserver_, std::move(changed));
    return nextObserver_;
}

void X11Desktop::removeScreensObserver(int id) {
    observers_.erase(id);
}

void X11Desktop::screensMayHaveChanged() {
    if (screensNoticePending_)
        return;
    // Set until the posted task runs; further events in the meantime add nothing, since that task
    // reads the final state anyway.
    screensNoticePending_ = true;
    // One notice for a burst of events, once the server has said all of it.
    mainExecutor().post([this, alive = alive_] {
        if (!*alive)
            return;
        screensNoticePending_ = false;
        // Without an earlier list there is nothing to compare with, so the observers are told in
        // that case as well.
        const auto before = screens_;
        screens_ = readScreens();
        if (before && *before == *screens_)
            return;
        // Walks a copy, since an observer may add or remove observers while it is called. The look
        // into the real map skips one that was removed by an observer called before it.
        const auto observers = observers_;
        for (const auto& [id, changed] : observers)
            if (observers_.count(id))
                changed();
    });
}

// --- pointer and cursor

Point X11Desktop::pointerLocation() const {
    // A round trip to the server. With a root 1080 pixels high, the top row (root_y 0) gives y
    // 1079 and the bottom row (1079) gives 0. Without a reply the point is a default one.
    xcb_connection_t* c = connection_->get();
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
    if (!p)
        return {};
    // The pixel's point: its lower-left corner in y-up points is one row further down.
    return {static_cast<double>(p->root_x),
            static_cast<double>(connection_->rootHeight() - p->root_y - 1)};
}

// The returned pointer is the watch: the desktop keeps only a weak reference, so the watch ends
// when the caller lets go of it. Null means that the server offers no XInput 2 motion.
std::shared_ptr<void> X11Desktop::watchPointer(std::chrono::milliseconds interval,
                                               std::function<void()> moved) {
    if (!xinputOpcode_)
        return nullptr;
    auto watch = std::make_shared<PointerWatch>(PointerWatch{interval, std::move(moved)});
    pointerWatches_.push_back(watch);
    // During a pause the motion stays off; the end of the pause finds the new watch and turns it
    // on again.
    if (!rawMotion_ && !pointerPaused_)
        selectRawMotion(true);
    return watch;
}

// The flag and the server's selection change together, so pointerMovedSomewhere can tell an event
// sent before the switch from a current one.
void X11Desktop::selectRawMotion(bool on) {
    rawMotion_ = on;
    selectRootRawMotion(connection_->get(), connection_->root(), on);
}

// Tells the watches; false when none is left.
bool X11Desktop::tellPointerWatches() {
    // Owners are gathered before any callback runs. A callback may then drop its own watch or add
    // another without pulling the list or the running function away.
    std::erase_if(pointerWatches_, [](const auto& w) { return w.expired(); });
    std::vector<std::shared_ptr<PointerWatch>> alive;
    for (const auto& w : pointerWatches_)
        if (auto watch = w.lock())
            alive.push_back(watch);
    for (const auto& watch : alive)
        if (watch->moved)
            watch->moved();
    // Speaks of the watches alive before the calls, even if a callback has let its own go since.
    return !alive.empty();
}

// A move is told at once; then the motion is left unread for the watch's interval, after which
// the watches are told again (the pointer may have gone on meanwhile) and it is read again.
void X11Desktop::pointerMovedSomewhere() {
    if (!rawMotion_)
        return; // sent before the pause began
    // Turned off before the watches are told. If none is left it simply stays off until
    // watchPointer is called again, which costs the server and this client nothing.
    selectRawMotion(false);
    if (!tellPointerWatches())
        return;
    // The shortest interval wins: watches of 50 ms and 200 ms give a pause of 50 ms, and both are
    // told when it ends.
    auto interval = std::chrono::milliseconds::max();
    for (const auto& w : pointerWatches_)
        if (auto watch = w.lock())
            interval = std::min(interval, watch->interval);
    pointerPaused_ = true;
    pointerPause_ = mainExecutor().postAfter(interval, [this, alive = alive_] {
        if (!*alive)
            return;
        // Cleared before the watches are told. The motion is selected again only if one of them
        // was still alive.
        pointerPaused_ = false;
        if (tellPointerWatches())
            selectRawMotion(true);
    });
}

// Makes each cursor once and keeps it in glyphs_ until the destructor; the cursor font is opened
// at the first need.
std::uint32_t X11Desktop::cursorGlyph(Cursor cursor) {
    if (auto found = glyphs_.find(cursor); found != glyphs_.end())
        return found->second;
    xcb_connection_t* c = connection_->get();
    if (!cursorFont_) {
        cursorFont_ = xcb_generate_id(c);
        xcb_open_font(c, cursorFont_, 6, "cursor");
    }
    // The core cursor font's shapes (X11/cursorfont.h numbering).
    std::uint16_t glyph = 68; // left_ptr
    switch (cursor) {
    case Cursor::arrow:
        glyph = 68;
        break;
    case Cursor::pointingHand:
        glyph = 60;
        break; // hand2
    case Cursor::openHand:
        glyph = 58;
        break; // hand1
    case Cursor::closedHand:
        glyph = 52;
        break; // fleur
    }
    const std::uint32_t id = xcb_generate_id(c);
    // In the cursor font a shape's mask is the glyph right after it, hence `glyph + 1`. The
    // colours are black for the shape and white for its outline.
    xcb_create_glyph_cursor(c, id, cursorFont_, cursorFont_, glyph, glyph + 1, 0, 0, 0, 0xffff,
                            0xffff, 0xffff);
    glyphs_.emplace(cursor, id);
    return id;
}

// A pushed cursor beats whatever the views want. Otherwise the innermost hovered view that names a
// cursor decides, which is why the chain, stored outermost first, is walked backwards.
void X11Desktop::updateCursor(Surface& s) {
    std::optional<Cursor> wanted;
    if (!cursors_.empty())
        wanted = cursors_.back();
    else
        for (auto it = s.hovered.rbegin(); it != s.hovered.rend() && !wanted; ++it)
            if (auto v = it->lock(); v && v->cursor())
                wanted = v->cursor();
    const std::uint32_t id = cursorGlyph(wanted.value_or(Cursor::arrow));
    // Skips the request when the window already has this cursor. A surface without a window is
    // left alone; create calls this again once there is one.
    if (id == s.cursor || !s.window)
        return;
    s.cursor = id;
    xcb_change_window_attributes(connection_->get(), s.window, XCB_CW_CURSOR, &id);
    xcb_flush(connection_->get());
}

// Pushed cursors stack up and hold for all panels, so each surface is brought up to date;
// popCursor uncovers the one below, or the views' own choice. Popping an empty stack changes
// nothing.
void X11Desktop::pushCursor(Cursor cursor) {
    cursors_.push_back(cursor);
    for (auto& [panel, s] : surfaces_)
        updateCursor(s);
}

void X11Desktop::popCursor() {
    if (!cursors_.empty())
        cursors_.pop_back();
    for (auto& [panel, s] : surfaces_)
        updateCursor(s);
}

namespace {

// Starts from TRUE, so animations count as enabled unless the setting says otherwise.
bool animationsOff(GtkSettings* settings) {
    gboolean animations = TRUE;
    g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

} // namespace

// Before GTK is initialised, or without settings, the answer is false and is not stored, so a
// later call still gets to read the real setting.
bool X11Desktop::reduceMotion() const {
    if (reduceMotion_)
        return *reduceMotion_;
    if (!gtk_is_initialized())
        return false;
    // Read once, then followed by the setting's change notice: the waveforms ask on every
    // frame, and reading a GTK setting is not free.
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    reduceMotion_ = animationsOff(settings);
    settings_ = settings;
    // The handler refreshes the stored answer and carries a raw pointer to this object, so the
    // destructor has to disconnect it. The const_cast is there because the method is const while
    // the signal wants a plain pointer.
    animationsHandler_ =
        g_signal_connect(settings, "notify::gtk-enable-animations",
                         G_CALLBACK(+[](GtkSettings* changed, GParamSpec*, gpointer self) {
                             static_cast<const X11Desktop*>(self)->reduceMotion_ =
                                 animationsOff(changed);
                         }),
                         const_cast<X11Desktop*>(this));
    return *reduceMotion_;
}

// --- panels

X11Desktop::Surface& X11Desktop::surfaceFor(Panel& panel) {
    // Creates the entry at the first mention of the panel. The key is the panel's address, so
    // panelGone has to be called before that address can belong to another panel.
    Surface& s = surfaces_[&panel];
    // The panel must be owned by a shared_ptr; otherwise this weak pointer stays empty and the
    // ticks, which lock it, do nothing.
    if (s.panel.expired())
        s.panel = panel.weak_from_this();
    if (!s.shown)
        s.shown = std::make_unique<RetainedPicture>(renderer_);
    return s;
}

// Null for a window that is no panel's, which is how handle and restack tell other clients'
// windows from their own.
X11Desktop::Surface* X11Desktop::surfaceOf(std::uint32_t window) {
    for (auto& [panel, s] : surfaces_)
        if (s.window == window)
            return &s;
    return nullptr;
}

// Zero both for an unknown panel and for one that has not been shown yet, as sync makes the window
// only when it is first needed.
std::uint32_t X11Desktop::windowOf(const Panel& panel) const {
    auto found = surfaces_.find(&panel);
    return found == surfaces_.end() ? 0 : found->second.window;
}

// Called by sync once the surface has its position and size. The window is made unmapped; sync
// maps it and puts it in its place.
void X11Desktop::create(Surface& s) {
    XcbConnection& x = *connection_;
    xcb_connection_t* c = x.get();
    s.window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                 XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                 XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
    // In value-mask order: back pixmap, border pixel, override redirect, event mask, colormap.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, 1, events, colormap_};
    xcb_create_window(c, depth_, s.window, x.root(), static_cast<std::int16_t>(s.x),
                      static_cast<std::int16_t>(s.y),
                      static_cast<std::uint16_t>(std::max(1, s.width)),
                      static_cast<std::uint16_t>(std::max(1, s.height)), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                      XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                          XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                      values);
    // Atom lists are stored as 32-bit items, and the length counts items, not bytes.
    auto setAtoms = [&](const char* property, std::vector<xcb_atom_t> atoms) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, x.atom(property), XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    };
    // For window managers and compositors that look: a notification kept above everything, on
    // every desktop, in no task bar or pager, never given the focus, without decoration.
    setAtoms("_NET_WM_WINDOW_TYPE", {x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")});
    setAtoms("_NET_WM_STATE",
             {x.atom("_NET_WM_STATE_ABOVE"), x.atom("_NET_WM_STATE_STICKY"),
              x.atom("_NET_WM_STATE_SKIP_TASKBAR"), x.atom("_NET_WM_STATE_SKIP_PAGER")});
    const std::uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, x.atom("_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    // The flag says that only the input field is meant, and that field is zero; the other seven
    // words stay zero.
    const std::uint32_t hints[9] = {1 /* InputHint */, 0 /* no input */};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                        32, 9, hints);
    const std::uint32_t motif[5] = {2 /* decorations */, 0, 0, 0, 0};
    const xcb_atom_t motifAtom = x.atom("_MOTIF_WM_HINTS");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, motifAtom, motifAtom, 32, 5, motif);
    const std::string name = "Korvu";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, x.atom("_NET_WM_NAME"),
                        x.atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(name.size()),
                        name.data());
    // Two strings, instance and class, each with its own terminating zero. sizeof counts both
    // zeros, which makes 12 bytes.
    const char wmClass[] = "korvu\0Korvu";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.window, x.atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    // One graphics context for the window's life: the frames only put images through it.
    s.gc = xcb_generate_id(c);
    xcb_create_gc(c, s.gc, s.window, 0, nullptr);
    // Zero is no cursor's id, so updateCursor sees a difference and sets one on the new window.
    s.cursor = 0;
    updateCursor(s);
}

// Geometry, level and visibility go to the server at once, while the drawing is left to a tick
// with no delay. A panel that is neither on screen nor animating gets no tick.
void X11Desktop::panelChanged(Panel& panel) {
    Surface& s = surfaceFor(panel);
    sync(s, panel);
    // A panel fading in from nothing has no window yet: the ticks bring it up.
    if (s.mapped || panel.isAnimating())
        schedule(s, Executor::Duration::zero());
}

void X11Desktop::sync(Surface& s, Panel& panel) {
    xcb_connection_t* c = connection_->get();
    int x = 0, y = 0, w = 0, h = 0;
    connection_->toPixels(panel.frame(), x, y, w, h);
    // A window of no area, or faded out wholly where nothing blends it, shows nothing.
    const bool show = panel.isVisible() && w > 0 && h > 0 && panel.alpha() > 0.004;
    // The window is made only when there is something to show, and is kept when the panel is
    // hidden later.
    if (!s.window) {
        if (!show)
            return;
        s.x = x, s.y = y, s.width = w, s.height = h;
        create(s);
    }
    // While the panel is hidden the stored geometry is left as it was, so the difference is still
    // seen, and sent, when the panel is next shown.
    if (x != s.x || y != s.y || w != s.width || h != s.height) {
        if (show) {
            const std::uint32_t geometry[] = {
                static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
            xcb_configure_window(c, s.window,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                     XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                 geometry);
            // A move keeps the window's pixels. A new size loses them on the server, so the whole
            // picture has to be sent again.
            if (w != s.width || h != s.height)
                s.shown->invalidate();
            s.x = x, s.y = y, s.width = w, s.height = h;
        }
    }
    const bool relevelled = s.level != panel.level();
    s.level = panel.level();
    if (s.ignoresMouse != panel.ignoresMouseEvents()) {
        s.ignoresMouse = panel.ignoresMouseEvents();
        s.shown->invalidate(); // the input shape follows with the next drawing
    }
    // The flag is set before restack, which only looks at mapped surfaces. The picture is
    // invalidated because the server keeps no pixels for an unmapped window.
    if (show && !s.mapped) {
        s.mapped = true;
        s.shown->invalidate();
        xcb_map_window(c, s.window);
        restack();
    } else if (show && relevelled) {
        restack();
    } else if (!show && s.mapped) {
        // The hover chain and the press belong to a window on screen; they are forgotten here
        // without calls to the views.
        s.mapped = false;
        s.hovered.clear();
        s.pressed.reset();
        xcb_unmap_window(c, s.window);
    }
    xcb_flush(c);
}

void X11Desktop::treeChanged() {
    // The next frame draws whatever changed until then, once.
    for (auto& [panel, s] : surfaces_) {
        // An unmapped panel is drawn when it is mapped again, and a tick already due will pick up
        // this change with the others.
        if (!s.mapped || s.tickDue)
            continue;
        // Keeps the pace of the last frame: 5 ms after it the wait is 11 ms; 40 ms after it the
        // result is -24 ms, which becomes zero.
        const auto wait = s.lastFrame + frameInterval - mainExecutor().clock().monotonicNow();
        schedule(s, std::max(Executor::Duration::zero(),
                             std::chrono::duration_cast<Executor::Duration>(wait)));
    }
}

// A surface has one tick at most, and the earlier one wins: one due in 5 ms stays when 16 ms is
// asked for, while one due in 100 ms is cancelled and replaced when zero is asked for.
void X11Desktop::schedule(Surface& s, Executor::Duration after) {
    const auto due = mainExecutor().clock().monotonicNow() + after;
    if (s.tickDue && s.dueAt <= due)
        return;
    s.tick.cancel();
    s.tickDue = true;
    s.dueAt = due;
    // Only a weak reference goes along, so a waiting tick does not keep a closed panel alive.
    std::weak_ptr<Panel> weak = s.panel;
    s.tick = mainExecutor().postAfter(after, [this, alive = alive_, weak] {
        auto panel = weak.lock();
        if (!*alive || !panel)
            return;
        // Looked up again because the entry may have been erased since the tick was set; a
        // reference kept from then could dangle.
        auto found = surfaces_.find(panel.get());
        if (found == surfaces_.end())
            return;
        Surface& s = found->second;
        // Cleared before the drawing, so that a change made from here on can ask for a tick of its
        // own.
        s.tickDue = false;
        // The frame moves with a running animation; its pixels follow.
        sync(s, *panel);
        if (s.mapped) {
            s.lastFrame = mainExecutor().clock().monotonicNow();
            draw(s, *panel);
        }
        // Only what moves with the clock asks for the next frame; other changes are told.
        const Motion motion = s.mapped ? motionOf(*panel->contentView()) : Motion::still;
        if (panel->isAnimating() || motion == Motion::animated)
            schedule(s, frameInterval);
        else if (motion == Motion::overTime)
            schedule(s, overTimeInterval);
        // Handles events that were read off the socket while the frame waited for replies, as
        // restack does. It comes last because the handlers may change or remove the surface.
        dispatch();
    });
}

// Draws at once instead of waiting for a tick. A panel that sync leaves unmapped is not drawn.
void X11Desktop::display(Panel& panel) {
    Surface& s = surfaceFor(panel);
    sync(s, panel);
    if (s.mapped)
        draw(s, panel);
}

// Updates the stored picture and sends only what changed. updates_ counts each run and framesSent_
// those that had pixels to send.
void X11Desktop::draw(Surface& s, Panel& panel) {
    xcb_connection_t* c = connection_->get();
    const int w = s.width, h = s.height;
    // Without a compositor nothing blends: the opacity does not show.
    const double alpha = argb_ ? panel.alpha() : 1;
    ++updates_;
    PixelRect changed;
    {
        // The layout the update runs lands in this very picture.
        DrawingChanges::Quiet quiet;
        // Returns the rectangle that differs from the last picture; an invalidated picture has its
        // pixels sent even if the views did not change.
        changed = s.shown->update(*panel.contentView(), panel.backgroundColor(), alpha, w, h);
    }
    if (changed.empty())
        return;
    const std::vector<std::uint32_t>& pixels = s.shown->pixels();

    // The outline: the drawn pixels. Without a compositor it cuts the window; with one, only
    // where the pointer is taken. A panel that ignores the mouse takes it nowhere.
    if (shape_ && s.shown->outlineChanged()) {
        const std::vector<xcb_rectangle_t> rects = opaqueRectangles(pixels, w, h);
        if (!argb_)
            xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                 XCB_CLIP_ORDERING_UNSORTED, s.window, 0, 0,
                                 static_cast<std::uint32_t>(rects.size()), rects.data());
        // A count of zero makes the input region empty, so a panel that ignores the mouse lets
        // presses through to the windows below it, even where it is drawn.
        xcb_shape_rectangles(
            c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, s.window, 0, 0,
            s.ignoresMouse ? 0 : static_cast<std::uint32_t>(rects.size()), rects.data());
    }

    ++framesSent_;
    send(s, changed);
}

// Sends a rectangle of the stored picture, split by rows. The area must not be empty and must lie
// within the picture; both callers see to that.
void X11Desktop::send(Surface& s, const PixelRect& area) {
    xcb_connection_t* c = connection_->get();
    const int w = s.width;
    const std::vector<std::uint32_t>& pixels = s.shown->pixels();
    // In bands that fit in one request.
    const std::uint32_t maxBytes = xcb_get_maximum_request_length(c) * 4 - 64;
    const int rowsPerBand =
        std::max(1, static_cast<int>(maxBytes / (static_cast<std::uint32_t>(area.width) * 4)));
    std::vector<std::uint32_t>& band = s.band;
    for (int top = area.y; top < area.y + area.height; top += rowsPerBand) {
        const int rows = std::min(rowsPerBand, area.y + area.height - top);
        const std::uint32_t* data = pixels.data() + static_cast<std::size_t>(top) * w + area.x;
        // The server expects the rows packed one after another. A full-width area already is and
        // goes out straight from the picture; a narrower one is first copied into the surface's
        // band buffer, which is reused to spare allocations.
        if (area.width != w) {
            band.resize(static_cast<std::size_t>(rows) * area.width);
            for (int row = 0; row < rows; ++row)
                std::copy_n(data + static_cast<std::size_t>(row) * w, area.width,
                            band.begin() + static_cast<std::ptrdiff_t>(row) * area.width);
            data = band.data();
        }
        // Pixels take four bytes each at either depth. xcb has taken the data when the call
        // returns, so the next band may overwrite the buffer.
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.window, s.gc,
                      static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(rows),
                      static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(top), 0, depth_,
                      static_cast<std::uint32_t>(rows) * area.width * 4,
                      reinterpret_cast<const std::uint8_t*>(data));
    }
    xcb_flush(c);
}

// Drops all that belongs to the panel; after this its address may serve another panel. A panel
// never shown through this desktop has no entry, and nothing happens.
void X11Desktop::panelGone(Panel& panel) {
    auto found = surfaces_.find(&panel);
    if (found == surfaces_.end())
        return;
    found->second.tick.cancel();
    if (found->second.gc)
        xcb_free_gc(connection_->get(), found->second.gc);
    if (found->second.window) {
        xcb_destroy_window(connection_->get(), found->second.window);
        xcb_flush(connection_->get());
    }
    surfaces_.erase(found);
}

// Puts the mapped panels in level order right above the topmost ordinary window. It asks the
// server for the window tree and waits for the answers.
void X11Desktop::restack() {
    xcb_connection_t* c = connection_->get();
    std::vector<Surface*> shown;
    for (auto& [panel, s] : surfaces_)
        if (s.mapped)
            shown.push_back(&s);
    if (shown.empty())
        return;
    // Lowest level first, as each panel is placed on top of the one before. Equal levels keep the
    // map's order, so repeated calls do not swap them.
    std::stable_sort(shown.begin(), shown.end(),
                     [](Surface* a, Surface* b) { return a->level < b->level; });
    // The topmost ordinary (managed) window on screen: the panels go right above it, in level
    // order, and stay under windows of no window manager above it (a screen locker, a menu).
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, connection_->root()), nullptr));
    xcb_window_t sibling = XCB_WINDOW_NONE;
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // All requests are sent before the first reply is awaited, which costs about one round
        // trip instead of one for each window.
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (int i = 0; i < count; ++i)
            cookies.push_back(xcb_get_window_attributes(c, children[i]));
        for (int i = 0; i < count; ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c, cookies[i], nullptr));
            // The tree lists children from bottom to top, so the last match left in `sibling` is
            // the topmost one. A window that vanished in between gives no reply and is passed
            // over.
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect &&
                !surfaceOf(children[i]))
                sibling = children[i];
        }
    }
    // Each panel becomes the sibling for the next. With an ordinary window W and panels of levels
    // 1, 2 and 3 the order from below is W, 1, 2, 3.
    for (Surface* s : shown) {
        // With no ordinary window on screen, the first panel goes to the very top and the others
        // are placed above it as usual.
        if (sibling == XCB_WINDOW_NONE) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, s->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        } else {
            const std::uint32_t values[] = {sibling, XCB_STACK_MODE_ABOVE};
            xcb_configure_window(c, s->window,
                                 XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
        sibling = s->window;
    }
    xcb_flush(c);
}

// Only ordinary windows are pushed under the panels: an override-redirect window raised over
// them (a screen locker, a menu) stays where its client put it.
void X11Desktop::scheduleRestack() {
    // A burst of window changes leads to a single restack, as the tree is read only when the
    // posted task runs.
    if (restackPending_)
        return;
    restackPending_ = true;
    mainExecutor().post([this, alive = alive_] {
        if (!*alive)
            return;
        restackPending_ = false;
        restack();
    });
}

// --- events

void X11Desktop::dispatch() {
    xcb_connection_t* c = connection_->get();
    // After an error the connection never works again. The source is removed so that the dead
    // socket does not keep waking the loop, and clearing watch_ makes the message appear only
    // once.
    if (xcb_connection_has_error(c)) {
        if (watch_) {
            log_.error("the connection to the X display broke; the panels are gone");
            g_source_remove(watch_);
            watch_ = 0;
        }
        return;
    }
    // The held event is older than those still queued, so it goes first. held_ is emptied before
    // the call, so a handler that comes back here cannot handle or free it a second time.
    if (auto* event = static_cast<xcb_generic_event_t*>(std::exchange(held_, nullptr))) {
        handle(event);
        std::free(event);
    }
    // Unlike eventQueued, this also reads the socket, and it goes on until nothing is left. The
    // events are allocated by xcb and freed here.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        handle(event);
        std::free(event);
    }
}

// Turns window pixels, counted from the top, into points counted from the bottom: in a window 100
// pixels high, y 0 becomes 99 and y 99 becomes 0.
Point X11Desktop::contentPoint(const Surface& s, int x, int y) {
    // A pixel's lower-left corner, as the pointer's location is: inside a frame exactly when
    // the pixel is.
    return {static_cast<double>(x), static_cast<double>(s.height - y - 1)};
}

// Compares the chain of views under the pointer with the last one and tells only the views that
// differ. When the pointer leaves, the new chain is empty, so all hovered views are told that it
// went.
void X11Desktop::pointerMoved(Surface& s, Panel& panel, int x, int y, bool leaving) {
    const std::shared_ptr<View>& content = panel.contentView();
    const Point at = contentPoint(s, x, y);
    std::vector<std::shared_ptr<View>> now;
    if (!leaving)
        if (View* hit = panel.hitTest(at))
            now = chain(content, hit);
    // Owners are held for the length of the calls, since a view's handler may take views out of
    // the tree.
    std::vector<std::shared_ptr<View>> before;
    for (const auto& w : s.hovered)
        if (auto v = w.lock())
            before.push_back(v);
    // Stored before the views are called, so a handler that leads back here compares with the new
    // state. Going from {content, a, b} to {content, c} calls exit on b and a, then enter on c.
    s.hovered.assign(now.begin(), now.end());
    // Left ones innermost first, then entered ones outermost first.
    for (auto it = before.rbegin(); it != before.rend(); ++it)
        if (std::find(now.begin(), now.end(), *it) == now.end())
            (*it)->mouseExited();
    for (const auto& v : now)
        if (std::find(before.begin(), before.end(), v) == before.end())
            v->mouseEntered();
    updateCursor(s);
}

void X11Desktop::handle(void* raw) {
    auto* event = static_cast<xcb_generic_event_t*>(raw);
    // The top bit only marks an event that another client sent; the type is in the other seven.
    const std::uint8_t type = event->response_type & 0x7F;
    // Both parts need a check: the window may be no panel's, and a surface may outlast its panel.
    auto panelOf = [&](xcb_window_t w) -> std::pair<Surface*, std::shared_ptr<Panel>> {
        Surface* s = surfaceOf(w);
        if (!s)
            return {nullptr, nullptr};
        return {s, s->panel.lock()};
    };
    // All generic events share one type, so the extension's opcode tells whose it is and
    // event_type which one.
    if (type == XCB_GE_GENERIC) {
        auto* e = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (xinputOpcode_ && e->extension == xinputOpcode_ && e->event_type == XI_RawMotion)
            pointerMovedSomewhere();
        return;
    }
    // Extension events have no fixed numbers; they are counted from the first one the server gave
    // the extension.
    if (randrEvent_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == randrEvent_ + XCB_RANDR_NOTIFY)) {
        screensMayHaveChanged();
        return;
    }
    switch (type) {
    case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (e->window == connection_->root() &&
            (e->atom == connection_->atom("_NET_WORKAREA") ||
             e->atom == connection_->atom("_NET_CURRENT_DESKTOP")))
            screensMayHaveChanged();
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        // A change of the root means a new desktop size. For other windows only ordinary ones
        // matter; the panels' own notices must be left out, as each restack causes some and would
        // call for the next.
        if (e->window == connection_->root())
            screensMayHaveChanged();
        else if (!e->override_redirect && !surfaceOf(e->window))
            scheduleRestack();
        break;
    }
    case XCB_MAP_NOTIFY: {
        auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
        // A newly mapped ordinary window may lie over the panels, so they are put above it again.
        if (!e->override_redirect && !surfaceOf(e->window))
            scheduleRestack();
        break;
    }
    case XCB_EXPOSE: {
        auto* e = reinterpret_cast<xcb_expose_event_t*>(event);
        auto [s, panel] = panelOf(e->window);
        if (s && panel && s->mapped) {
            // The server lost those pixels: they are sent again as they are. Drawing afresh
            // would set the outline again, which exposes the window again, without end.
            const PixelRect lost = intersect(PixelRect{e->x, e->y, e->width, e->height},
                                             PixelRect{0, 0, s->width, s->height});
            // The stored pixels are good for this only if they have the window's present size.
            // Before the first drawing, or after a resize not yet drawn, they do not, and the
            // panel is drawn instead.
            if (s->shown->pixels().size() == static_cast<std::size_t>(s->width) * s->height &&
                !lost.empty())
                send(*s, lost);
            else if (!lost.empty())
                draw(*s, *panel);
        }
        break;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
        // Enter and leave events have the same layout, so one cast serves both; the type says
        // which it is.
        auto* e = reinterpret_cast<xcb_enter_notify_event_t*>(event);
        auto [s, panel] = panelOf(e->event);
        if (s && panel)
            pointerMoved(*s, *panel, e->event_x, e->event_y, type == XCB_LEAVE_NOTIFY);
        break;
    }
    case XCB_MOTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        auto [s, panel] = panelOf(e->event);
        if (!s || !panel)
            break;
        const Point at = contentPoint(*s, e->event_x, e->event_y);
        // While a button is held, the pressed view gets every move, even outside its bounds, and
        // the hover stays as it was until the release.
        if (auto pressed = s->pressed.lock())
            pressed->mouseDragged({at, s->clicks});
        else
            pointerMoved(*s, *panel, e->event_x, e->event_y, false);
        break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
        if (e->detail != 1) // the primary button only; wheels and others are not the views'
            break;
        auto [s, panel] = panelOf(e->event);
        if (!s || !panel)
            break;
        const Point at = contentPoint(*s, e->event_x, e->event_y);
        if (type == XCB_BUTTON_PRESS) {
            // Measured from the last press, not the first, so the count goes on: presses at 1000,
            // 1300 and 1600 ms in one place count 1, 2 and 3, and one at 2100 ms starts again at
            // 1.
            const bool again = s->clicks > 0 && e->time - s->lastPressTime <= doubleClickMs &&
                               std::abs(e->event_x - s->lastPressX) <= doubleClickSlop &&
                               std::abs(e->event_y - s->lastPressY) <= doubleClickSlop;
            s->clicks = again ? s->clicks + 1 : 1;
            s->lastPressTime = e->time;
            s->lastPressX = e->event_x;
            s->lastPressY = e->event_y;
            // A press that hits no view still counts as a click in time and place, but no view is
            // told.
            View* hit = panel->hitTest(at);
            if (!hit)
                break;
            auto path = chain(panel->contentView(), hit);
            // Only a weak reference is kept, so a view removed during the drag simply gets no more
            // calls. `path` keeps it alive through mouseDown.
            s->pressed = path.back();
            path.back()->mouseDown({at, s->clicks});
        } else if (auto pressed = s->pressed.lock()) {
            // Forgotten before the call, so the view no longer counts as pressed while its handler
            // runs. The release may come from outside the window, since the server keeps reporting
            // to the window where the press began; such a position counts as leaving.
            s->pressed.reset();
            pressed->mouseUp({at, s->clicks});
            // What is under the pointer now gets the hover.
            if (s->mapped)
                pointerMoved(*s, *panel, e->event_x, e->event_y,
                             e->event_x < 0 || e->event_y < 0 || e->event_x >= s->width ||
                                 e->event_y >= s->height);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace korvu::platform
