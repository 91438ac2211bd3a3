/*
 * Reads and operates the accessibility trees of other applications through libatspi, on one thread
 * that Home starts and that lasts as long as the process. Session::get() connects there once, and
 * callers reach that thread through executor(). Node reads pass through request() or view(), or
 * repeat their steps as states() does: they turn away an application that is gone or paused, time
 * the call and let noteResult() remember one that left the bus or hung. Nodes are shared pointers
 * whose last release is sent back to the thread. Tables near the end translate AT-SPI roles into
 * AX names, and the closing function keeps libatspi's connections on the session's context.
 */
#include "platform/linux/accessibility/Atspi.h"

#include "core/async/MainLoop.h"

#include <algorithm>
#include <atspi/atspi.h>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <future>
#include <gio/gio.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

// libatspi's switch for its copies of other applications' names, roles, states and children
// (exported, not in its headers). Its per-application cache mask is no substitute: setting one
// turns on caching for every application, this process's own included.
extern "C" gboolean atspi_no_cache;

namespace korvu::platform::atspi {
namespace {

// Each child costs a request of its own, so this bounds the time spent on one very long list.
constexpr int childLimit = 10000;
// Counts characters, the unit of AT-SPI text offsets, whereas cutText() counts bytes.
constexpr int textLimit = 16384;
// Runs asked of one line: a row's name and its second line need two or three.
constexpr int runLimit = 16;
// U+FFFC in UTF-8, three bytes long; applications put it where an object is embedded in the text.
constexpr std::string_view objectReplacement = "\xEF\xBF\xBC";

// The text, freed, cut to the kept length.
std::optional<std::string> taken(gchar* text) {
    if (!text)
        return std::nullopt;
    // One byte beyond the limit is copied, so cutText() can see that the text was longer and end
    // it on a whole character. Nothing past that byte is read.
    std::string copy(text, ::strnlen(text, Session::textByteLimit + 1));
    g_free(text);
    return cutText(std::move(copy));
}

// The session's thread, iterating a GLib context of its own that libatspi dispatches on. It
// lives as long as the process: nodes let go late at exit still find it.
struct Home {
    GMainContext* context = nullptr;
    MainLoop* loop = nullptr;
    std::thread::id id;
    // The connections libatspi handed to another context and that were kept here instead;
    // touched on the thread only.
    std::set<const DBusConnection*> moved;
    // Connections set up from another thread for a context other than ours. They are counted, not
    // moved, and the count is atomic because those threads raise it.
    std::atomic<std::size_t> elsewhere{0};

    // Null until the thread is running. The set-up hook at the end reads this instead of calling
    // instance(), so a libatspi call made elsewhere neither starts the thread nor waits for it.
    static std::atomic<Home*>& made() {
        static std::atomic<Home*> home{nullptr};
        return home;
    }

    static Home& instance() {
        static Home* const home = [] {
            // Never deleted, because the detached thread and late node deleters go on using it.
            auto* made = new Home;
            std::promise<void> ready;
            std::thread([made, &ready] {
                made->context = g_main_context_new();
                // GLib sources that attach to the thread's default context while this thread runs
                // land here, not in the context the main thread iterates.
                g_main_context_push_thread_default(made->context);
                made->loop = new MainLoop(made->context);
                made->id = std::this_thread::get_id();
                ready.set_value();
                made->loop->run();
            }).detach();
            // Context, loop and id are written before the promise is set, so every caller of
            // instance() sees them complete and may read them without a lock.
            ready.get_future().wait();
            Home::made().store(made);
            return made;
        }();
        return *home;
    }

    bool here() const { return std::this_thread::get_id() == id; }

    // Runs `fn` on the thread and waits for its result.
    template <typename F> auto sync(F fn) -> decltype(fn()) {
        // Posting from the thread itself would wait for a task that this same thread has to run,
        // and would never return.
        if (here())
            return fn();
        std::promise<decltype(fn())> done;
        // Capturing by reference is sound because the caller stays in this function until the
        // result is set.
        loop->post([&] { done.set_value(fn()); });
        return done.get_future().get();
    }
};

// The rectangle, freed; none for a negative size (nothing on the screen).
std::optional<Rect> taken(AtspiRect* r) {
    if (!r)
        return std::nullopt;
    const Rect found{{static_cast<double>(r->x), static_cast<double>(r->y)},
                     {static_cast<double>(r->width), static_cast<double>(r->height)}};
    g_free(r);
    if (found.size.width < 0 || found.size.height < 0)
        return std::nullopt;
    return found;
}

// Interface views of a node (the node itself, with one more reference).
template <typename T> struct Interface {
    T* p;
    explicit Interface(T* view) : p(view) {}
    ~Interface() {
        if (p)
            g_object_unref(p);
    }
    // Each view owns one reference; a copied wrapper would release it twice.
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    explicit operator bool() const { return p != nullptr; }
};

// The returned pointer belongs to libatspi's record of the application, so callers that keep the
// name store a copy.
const char* busName(const Node& node) {
    // An AtspiAccessible begins with its AtspiObject part, which holds the application; hence the
    // cast.
    AtspiApplication* app = node ? reinterpret_cast<AtspiObject*>(node.get())->app : nullptr;
    return app && app->bus_name ? app->bus_name : nullptr;
}

// Whether the bus still has the name (unique names are never given again).
bool onBus(const char* bus) {
    DBusError error;
    dbus_error_init(&error);
    const bool owned = dbus_bus_name_has_owner(atspi_get_a11y_bus(), bus, &error);
    const bool failed = dbus_error_is_set(&error);
    dbus_error_free(&error);
    // A query that failed proves nothing and counts as present. Names put into gone_ are not taken
    // out again here, so a definite answer is needed to condemn one.
    return owned || failed;
}

// A session bus address without starting one: libdbus and GDBus would otherwise "autolaunch"
// a bus of their own on an X display.
bool sessionBusKnown() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // With an error code, a missing or unreadable path gives false instead of an exception.
    std::error_code error;
    return runtime && *runtime &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

// Asks two things: whether the launcher runs now, and if not, whether the bus could start it on
// demand. Neither question starts it, and each waits at most two seconds.
bool launcherOnBus(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool found = false;
    if (owned) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    // The same variable goes into the next call, and GLib requires it to be null there.
    g_clear_error(&error);
    if (found)
        return true;
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    if (names) {
        GVariantIter* iter = nullptr;
        g_variant_get(names, "(as)", &iter);
        const gchar* name = nullptr;
        // The "&s" format borrows each string from `names`, so that value is released after the
        // loop.
        while (g_variant_iter_loop(iter, "&s", &name))
            if (std::string_view(name) == "org.a11y.Bus")
                found = true;
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    g_clear_error(&error);
    return found;
}

// "  search region" gives "search"; a text that is empty or all spaces gives an empty view.
std::string_view firstToken(std::string_view text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start);
    return text.substr(0, text.find(' '));
}

} // namespace

// Cuts to at most `limit` bytes without splitting a UTF-8 character. With a limit of 2, "aé" (61
// C3 A9) would be cut before A9, a continuation byte; the end moves back to C3 and "a" is left.
std::string cutText(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Back to the lead byte of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// The first call decides for the life of the process: a null result is kept as well, and a bus
// that appears later is not looked for.
std::shared_ptr<Session> Session::get() {
    static const std::shared_ptr<Session> session =
        Home::instance().sync([]() -> std::shared_ptr<Session> {
            GDBusConnection* bus = nullptr;
            if (sessionBusKnown()) {
                GError* error = nullptr;
                bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
                g_clear_error(&error);
            }
            const char* direct = std::getenv("AT_SPI_BUS_ADDRESS");
            // Either a direct address is given, or the session bus must know the launcher.
            // libatspi is asked for its bus after this holds, not before.
            const bool reachable = (direct && *direct) || (bus && launcherOnBus(bus));
            if (!reachable || !atspi_get_a11y_bus()) {
                if (bus)
                    g_object_unref(bus);
                return nullptr;
            }
            // Every read asks the application: the copies are kept only by the events libatspi
            // happens to dispatch while it waits for replies (a stopped application still
            // "answered" its name), and a renamed element's old copy leaked once its application
            // ended.
            atspi_no_cache = TRUE;
            atspi_set_timeout(static_cast<gint>(requestTimeout.count()),
                              static_cast<gint>(2 * requestTimeout.count()));
            // Before the connection is set up, so that its deferred events are handled here.
            atspi_set_main_context(Home::instance().context);
            // 0 is success and 1 means already initialised; larger values are failures.
            if (atspi_init() > 1) {
                if (bus)
                    g_object_unref(bus);
                return nullptr;
            }
            // atspi_init hands the bus to the default context, which the main thread iterates:
            // it would dispatch the bus's events there while this thread reads (the heap was
            // seen corrupted). Back to this thread's context.
            atspi_dbus_connection_setup_with_g_main(atspi_get_a11y_bus(), Home::instance().context);
            // The session takes over the reference to `bus`, so the early returns above release it
            // and this path does not.
            std::shared_ptr<Session> made(new Session(bus));
            // One read of the desktop before the session is handed out, so registryAnswered_
            // already tells whether the registry replied.
            made->applications();
            return made;
        });
    return session;
}

// Counts connections moved to this context, leaving out the accessibility bus, which get() itself
// sets up here, and adds those set up from other threads.
Session::Homing Session::homing() {
    expectThread();
    Home& home = Home::instance();
    const DBusConnection* bus = atspi_get_a11y_bus();
    return {static_cast<std::size_t>(
                std::count_if(home.moved.begin(), home.moved.end(),
                              [&](const DBusConnection* moved) { return moved != bus; })),
            home.elsewhere.load()};
}

// Usable from any thread: this is how callers get onto the one that expectThread() demands.
Executor& Session::executor() const {
    return *Home::instance().loop;
}

bool Session::onThread() const {
    return Home::instance().here();
}

void Session::expectThread() const {
    if (!Home::instance().here())
        throw std::logic_error("libatspi used off the accessibility thread");
}

// Takes over the caller's reference. Null means no session bus, and the status property methods
// then report none or false.
Session::Session(GDBusConnection* session) : sessionBus_(session) {}

Session::~Session() {
    if (sessionBus_)
        g_object_unref(sessionBus_);
}

// Takes over the reference libatspi returned, so it must not be released elsewhere. A node may be
// let go on any thread, but its last unref is posted to the session's thread, the one place where
// libatspi's objects are touched.
Node Session::adopt(AtspiAccessible* node) {
    if (!node)
        return nullptr;
    return Node(node, [](AtspiAccessible* p) {
        Home& home = Home::instance();
        if (home.here())
            g_object_unref(p);
        else
            home.loop->post([p] { g_object_unref(p); });
    });
}

// True while the application's pause lasts. The first question after it has run out removes the
// entry, and the next request is sent as a fresh try.
bool Session::paused(const Node& node) {
    expectThread();
    const char* bus = busName(node);
    if (!bus)
        return false;
    auto found = pausedUntil_.find(std::string_view(bus));
    if (found == pausedUntil_.end())
        return false;
    if (std::chrono::steady_clock::now() < found->second)
        return true;
    pausedUntil_.erase(found);
    return false;
}

// Looks up the bus name, not the node, so one discovery settles it for all nodes of that
// application.
bool Session::gone(const Node& node) const {
    const char* bus = busName(node);
    return bus && gone_.contains(std::string_view(bus));
}

// Sorts a failure into three kinds: the name left the bus (remembered in gone_), the call used up
// its time (a pause), or an ordinary error that has no lasting effect.
void Session::noteResult(const Node& node, bool failed,
                         std::chrono::steady_clock::time_point since) {
    if (!failed)
        return;
    // Once libatspi has seen an application leave, some reads of its nodes "succeed" from
    // its copies (no children, empty names): a failure of a name no longer on the bus makes
    // every later read of it fail.
    if (const char* bus = busName(node); bus && !onBus(bus)) {
        gone_.emplace(bus);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A little under the full time-out already counts, to allow for timer inaccuracy. Were the
    // time-out 1000 ms, a failure after 900 ms would pause the application and one after 50 ms
    // would not.
    if (now - since < requestTimeout * 9 / 10)
        return;
    if (const char* bus = busName(node)) {
        // Expired entries of other applications are dropped here too; otherwise names nobody asks
        // about again would pile up.
        std::erase_if(pausedUntil_, [&](const auto& entry) { return entry.second <= now; });
        pausedUntil_[bus] = now + hungPause;
    }
}

// Runs `call(&error)` against the node's application unless that one is paused; an answer
// with an error is none.
template <typename Call> auto Session::request(const Node& node, Call call) {
    using Result = decltype(call(static_cast<GError**>(nullptr)));
    expectThread();
    // Result{} is none, null or false depending on the call, so a refused request looks to the
    // caller like one that failed.
    if (!node || gone(node) || paused(node))
        return Result{};
    GError* error = nullptr;
    const auto since = std::chrono::steady_clock::now();
    Result result = call(&error);
    const bool failed = error != nullptr;
    g_clear_error(&error);
    // libatspi reports some time-outs with no error (a child count of -1, no child): one
    // that took the time-out ran out whatever it answered, and pauses the application.
    noteResult(node, failed || std::chrono::steady_clock::now() - since >= requestTimeout * 9 / 10,
               since);
    return failed ? Result{} : std::move(result);
}

// The node's view as an interface, or none without it; with the cache off, asking which
// interfaces a node has is a request of its own, timed like the others.
template <typename T> T* Session::view(const Node& node, T* (*get)(AtspiAccessible*)) {
    expectThread();
    if (!node || gone(node) || paused(node))
        return nullptr;
    const auto since = std::chrono::steady_clock::now();
    T* found = get(node.get());
    // A null view is reported as a failure even when the node merely lacks the interface. That
    // costs a question to the bus about the name's owner, but a quick null pauses nothing.
    noteResult(node, found == nullptr, since);
    return found;
}

// The children of the desktop are the applications. No list means the registry did not answer,
// which differs from an empty list, and registryAnswered_ records which it was.
std::optional<std::vector<Node>> Session::applications() {
    expectThread();
    Node desktop = adopt(atspi_get_desktop(0));
    std::optional<std::vector<Node>> found = children(desktop);
    registryAnswered_.store(found.has_value());
    return found;
}

Node Session::application(std::int32_t pid) {
    // This process's own tree is served by its main loop, which waits here: asking it would
    // cost a time-out.
    if (pid <= 0 || pid == static_cast<std::int32_t>(getpid()))
        return nullptr;
    // An application that gives no process id compares unequal to `pid` and is passed over.
    for (const Node& app : applications().value_or(std::vector<Node>{}))
        if (processId(app) == pid)
            return app;
    return nullptr;
}

std::optional<int> Session::role(const Node& node) {
    return request(node, [&](GError** error) -> std::optional<int> {
        const AtspiRole role = atspi_accessible_get_role(node.get(), error);
        // A role value comes back even when the call failed, so the error decides.
        if (*error)
            return std::nullopt;
        return static_cast<int>(role);
    });
}

std::optional<std::string> Session::name(const Node& node) {
    return request(
        node, [&](GError** error) { return taken(atspi_accessible_get_name(node.get(), error)); });
}

std::optional<std::string> Session::description(const Node& node) {
    return request(node, [&](GError** error) {
        return taken(atspi_accessible_get_description(node.get(), error));
    });
}

// Gives the whole list or none: a part cut short by the deadline or a pause is never returned as
// if complete. Children that were removed meanwhile and those beyond childLimit are the
// exceptions.
std::optional<std::vector<Node>> Session::children(const Node& node) {
    const std::optional<int> count = request(node, [&](GError** error) -> std::optional<int> {
        const gint n = atspi_accessible_get_child_count(node.get(), error);
        // libatspi may report a failure as a negative count without setting an error.
        return *error || n < 0 ? std::nullopt : std::optional<int>(n);
    });
    if (!count)
        return std::nullopt;
    std::vector<Node> found;
    const int n = std::clamp(*count, 0, childLimit);
    found.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Checked before each child, so a request already under way can still run past the
        // deadline.
        if (readDeadline_ && std::chrono::steady_clock::now() >= *readDeadline_)
            return std::nullopt;
        // A child removed meanwhile is left out.
        Node child = request(node, [&](GError** error) {
            return adopt(atspi_accessible_get_child_at_index(node.get(), i, error));
        });
        // A null child from an application that has just been paused is a time-out, not a removal.
        // The list is given up, since the remaining requests would be turned away anyway.
        if (child)
            found.push_back(std::move(child));
        else if (paused(node))
            return std::nullopt;
    }
    return found;
}

// Stays in force for later children() calls until it is replaced; none lifts it.
void Session::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    expectThread();
    readDeadline_ = deadline;
}

Node Session::parent(const Node& node) {
    return request(node, [&](GError** error) {
        return adopt(atspi_accessible_get_parent(node.get(), error));
    });
}

std::optional<States> Session::states(const Node& node) {
    if (!node || gone(node) || paused(node))
        return std::nullopt;
    const auto since = std::chrono::steady_clock::now();
    // This libatspi call has no error argument, so request() cannot wrap it; its checks and timing
    // are repeated around the call, and a null set stands for failure.
    AtspiStateSet* set = atspi_accessible_get_state_set(node.get());
    noteResult(node, set == nullptr, since);
    if (!set)
        return std::nullopt;
    States states{static_cast<std::uint64_t>(set->states)};
    g_object_unref(set);
    // A defunct element has ceased to exist behind its node, so its remaining states are withheld.
    if (states.has(ATSPI_STATE_DEFUNCT))
        return std::nullopt;
    return states;
}

std::optional<std::map<std::string, std::string, std::less<>>>
Session::attributes(const Node& node) {
    return request(
        node,
        [&](GError** error) -> std::optional<std::map<std::string, std::string, std::less<>>> {
            GHashTable* table = atspi_accessible_get_attributes(node.get(), error);
            if (!table)
                return std::nullopt;
            std::map<std::string, std::string, std::less<>> copy;
            GHashTableIter iter;
            gpointer key = nullptr;
            gpointer value = nullptr;
            g_hash_table_iter_init(&iter, table);
            // Keys and values belong to the table and are copied before it is released. If two
            // keys become equal by cutting, emplace() keeps the one met first.
            while (g_hash_table_iter_next(&iter, &key, &value))
                if (key && value)
                    copy.emplace(cutText(static_cast<const char*>(key)),
                                 cutText(static_cast<const char*>(value)));
            g_hash_table_unref(table);
            return copy;
        });
}

std::optional<std::string> Session::accessibleId(const Node& node) {
    return request(node, [&](GError** error) {
        return taken(atspi_accessible_get_accessible_id(node.get(), error));
    });
}

// Leaves the object replacement characters in place: text() removes them, while textLines() hands
// them on to be cut at, together with the line ends.
std::optional<std::string> Session::wholeText(const Node& node) {
    if (!node || paused(node))
        return std::nullopt;
    Interface<AtspiText> text(view(node, atspi_accessible_get_text_iface));
    if (!text)
        return std::nullopt;
    // GTK 4 answers an end of -1 with nothing: the end is asked by its character count.
    const std::optional<int> count = request(node, [&](GError** error) -> std::optional<int> {
        const gint n = atspi_text_get_character_count(text.p, error);
        return *error ? std::nullopt : std::optional<int>(n);
    });
    if (!count)
        return std::nullopt;
    // A negative count becomes 0 and 20000 becomes 16384 characters; taken() then applies the byte
    // limit to what was returned.
    return request(node, [&](GError** error) {
        return taken(atspi_text_get_text(text.p, 0, std::clamp(*count, 0, textLimit), error));
    });
}

std::optional<std::string> Session::text(const Node& node) {
    std::optional<std::string> whole = wholeText(node);
    if (!whole)
        return std::nullopt;
    // Removes all three bytes of each mark, so "a", mark, "b" becomes "ab". Positions in the
    // result therefore no longer match the application's text offsets.
    for (std::size_t at; (at = whole->find(objectReplacement)) != std::string::npos;)
        whole->erase(at, objectReplacement.size());
    return whole;
}

std::optional<std::vector<TextStretch>> Session::textLines(const Node& node) {
    std::optional<std::string> whole = wholeText(node);
    if (!whole)
        return std::nullopt;
    return cutAtMarksAndLines(*whole);
}

std::vector<TextStretch> Session::textPieces(const Node& node, const TextStretch& line) {
    Interface<AtspiText> text(view(node, atspi_accessible_get_text_iface));
    // Without the text interface there are no runs to ask for, and the line is cut as one that has
    // none.
    if (!text)
        return cutAtRuns(line, {});
    // Asks for the attribute run around an offset. The bounds alone matter, so the attributes are
    // released unread; FALSE leaves the default attributes out.
    const RunAt runAt = [&](int offset) {
        return request(node, [&](GError** error) -> std::optional<std::pair<int, int>> {
            gint start = 0;
            gint end = 0;
            GHashTable* attributes =
                atspi_text_get_attribute_run(text.p, offset, FALSE, &start, &end, error);
            if (attributes)
                g_hash_table_unref(attributes);
            if (*error)
                return std::nullopt;
            return std::pair<int, int>(start, end);
        });
    };
    // runLimit keeps a line with many small runs from costing a request for each of them.
    return cutAtRuns(line, attributeRuns(line.start, line.end, runAt, runLimit));
}

// Offsets count characters, not bytes, and go to the application as given; the answer is still cut
// to the byte limit.
std::optional<std::string> Session::textRange(const Node& node, int start, int end) {
    Interface<AtspiText> text(view(node, atspi_accessible_get_text_iface));
    if (!text)
        return std::nullopt;
    return request(node, [&](GError** error) {
        return taken(atspi_text_get_text(text.p, start, end, error));
    });
}

std::optional<Rect> Session::textExtents(const Node& node, int start, int end) {
    Interface<AtspiText> text(view(node, atspi_accessible_get_text_iface));
    if (!text)
        return std::nullopt;
    return request(node, [&](GError** error) -> std::optional<Rect> {
        AtspiRect* r =
            atspi_text_get_range_extents(text.p, start, end, ATSPI_COORD_TYPE_SCREEN, error);
        return taken(r);
    });
}

// Gives start and length, not start and end: a selection from 3 to 8 is {3, 5}, and a bare caret
// at 8 is {8, 0}. The first selection is taken when there are several.
std::optional<std::pair<int, int>> Session::selectedRange(const Node& node) {
    if (!node || paused(node))
        return std::nullopt;
    Interface<AtspiText> text(view(node, atspi_accessible_get_text_iface));
    if (!text)
        return std::nullopt;
    const std::optional<int> selections = request(node, [&](GError** error) -> std::optional<int> {
        const gint n = atspi_text_get_n_selections(text.p, error);
        return *error ? std::nullopt : std::optional<int>(n);
    });
    // A failed count, no selection or an unreadable one all fall through to the caret.
    if (selections && *selections > 0) {
        auto range = request(node, [&](GError** error) -> std::optional<std::pair<int, int>> {
            AtspiRange* r = atspi_text_get_selection(text.p, 0, error);
            if (!r)
                return std::nullopt;
            std::pair<int, int> found{r->start_offset, r->end_offset - r->start_offset};
            g_free(r);
            return found;
        });
        if (range)
            return range;
    }
    const std::optional<int> caret = request(node, [&](GError** error) -> std::optional<int> {
        const gint at = atspi_text_get_caret_offset(text.p, error);
        return *error ? std::nullopt : std::optional<int>(at);
    });
    // A negative offset means there is no caret in this text.
    if (!caret || *caret < 0)
        return std::nullopt;
    return std::pair<int, int>{*caret, 0};
}

std::optional<double> Session::currentValue(const Node& node) {
    if (!node || paused(node))
        return std::nullopt;
    Interface<AtspiValue> value(view(node, atspi_accessible_get_value_iface));
    if (!value)
        return std::nullopt;
    return request(node, [&](GError** error) -> std::optional<double> {
        const gdouble current = atspi_value_get_current_value(value.p, error);
        return *error ? std::nullopt : std::optional<double>(current);
    });
}

// Having the interface is the whole answer. False also covers an application that is paused or did
// not reply.
bool Session::hasEditableText(const Node& node) {
    if (!node || paused(node))
        return false;
    Interface<AtspiEditableText> editable(view(node, atspi_accessible_get_editable_text_iface));
    return static_cast<bool>(editable);
}

std::optional<Rect> Session::extents(const Node& node) {
    if (!node || paused(node))
        return std::nullopt;
    Interface<AtspiComponent> component(view(node, atspi_accessible_get_component_iface));
    if (!component)
        return std::nullopt;
    return request(node, [&](GError** error) -> std::optional<Rect> {
        AtspiRect* r = atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, error);
        return taken(r);
    });
}

std::optional<std::int32_t> Session::processId(const Node& node) {
    return request(node, [&](GError** error) -> std::optional<std::int32_t> {
        const guint pid = atspi_accessible_get_process_id(node.get(), error);
        // 0 is not the id of an application's process, so it counts as no answer.
        if (*error || pid == 0)
            return std::nullopt;
        return static_cast<std::int32_t>(pid);
    });
}

// False covers a refusal by the application as well as a missing interface and no answer.
bool Session::grabFocus(const Node& node) {
    if (!node || paused(node))
        return false;
    Interface<AtspiComponent> component(view(node, atspi_accessible_get_component_iface));
    if (!component)
        return false;
    return request(node, [&](GError** error) {
        return atspi_component_grab_focus(component.p, error) != FALSE;
    });
}

// Runs the action called `name`, or the first one when the name is empty or not found. With
// "click" and "menu", "menu" runs index 1, while "open" and an empty name run index 0.
bool Session::doAction(const Node& node, std::string_view name) {
    if (!node || paused(node))
        return false;
    Interface<AtspiAction> action(view(node, atspi_accessible_get_action_iface));
    if (!action)
        return false;
    const std::optional<int> count = request(node, [&](GError** error) -> std::optional<int> {
        const gint n = atspi_action_get_n_actions(action.p, error);
        return *error ? std::nullopt : std::optional<int>(n);
    });
    if (!count || *count <= 0)
        return false;
    int chosen = 0;
    // An empty name skips the loop, which saves one request per action.
    for (int i = 0; !name.empty() && i < *count; ++i) {
        const std::optional<std::string> named = request(node, [&](GError** error) {
            return taken(atspi_action_get_action_name(action.p, i, error));
        });
        // A name that could not be read equals nothing, so the search goes on to the next action.
        if (named == name) {
            chosen = i;
            break;
        }
    }
    return request(node, [&](GError** error) {
        return atspi_action_do_action(action.p, chosen, error) != FALSE;
    });
}

// Settles the roles for which the table's single entry is not enough, at the cost of further
// requests, and leaves the rest to axRole(). Without the parent's role or the states the result is
// none, but missing attributes still give a plain text field.
std::optional<std::string> Session::axRoleOf(const Node& node) {
    const std::optional<int> role = this->role(node);
    if (!role)
        return std::nullopt;
    switch (*role) {
    case ATSPI_ROLE_DIALOG: {
        // A dialog of a page is a group in it; one of the application is a window.
        const std::optional<int> parentRole = this->role(parent(node));
        if (!parentRole)
            return std::nullopt;
        return std::string(*parentRole == ATSPI_ROLE_APPLICATION ? "AXWindow" : "AXGroup");
    }
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT: {
        // GTK 4's entries and text views are both text boxes, told apart (like a page's
        // inputs and text areas) by the multi-line state.
        const std::optional<States> states = this->states(node);
        if (!states)
            return std::nullopt;
        if (states->has(ATSPI_STATE_MULTI_LINE))
            return std::string("AXTextArea");
        std::string xmlRoles;
        if (auto found = attributes(node))
            if (auto it = found->find("xml-roles"); it != found->end())
                xmlRoles = it->second;
        // The first token decides: "searchbox combobox" is a search field, "combobox searchbox" is
        // not.
        return std::string(firstToken(xmlRoles) == "searchbox" ? "AXSearchField" : "AXTextField");
    }
    default:
        return std::string(axRole(*role));
    }
}

// Null may mean no active window or no answer; the overload with `failed` tells the two apart.
Node Session::activeWindow(const Node& application) {
    for (const Node& window : children(application).value_or(std::vector<Node>{}))
        if (const auto states = this->states(window); states && states->has(ATSPI_STATE_ACTIVE))
            return window;
    return nullptr;
}

// `failed` reports that some application or window could not be read. It may be true beside a
// window that was found, when an earlier application gave no answer.
Node Session::activeWindow(bool& failed) {
    failed = false;
    const auto self = static_cast<std::int32_t>(getpid());
    for (const Node& app : applications().value_or(std::vector<Node>{})) {
        const std::optional<std::int32_t> pid = processId(app);
        if (!pid) {
            failed = true; // a hung application's window may be the active one
            continue;
        }
        // Our own tree is served by this process's main loop, so it is left out here as in
        // application().
        if (*pid == self)
            continue;
        const std::optional<std::vector<Node>> windows = children(app);
        if (!windows) {
            failed = true;
            continue;
        }
        for (const Node& window : *windows) {
            const std::optional<States> states = this->states(window);
            if (!states)
                failed = true;
            else if (states->has(ATSPI_STATE_ACTIVE))
                return window;
        }
    }
    return nullptr;
}

// Looks at the root first, then tries a collection query, and walks the tree when that gives no
// result. `failed` separates an application that did not answer from one without a focused
// element.
Node Session::focusedDescendant(const Node& root, bool& failed) {
    failed = false;
    const std::optional<States> rootStates = states(root);
    if (!rootStates) {
        failed = true;
        return nullptr;
    }
    if (rootStates->has(ATSPI_STATE_FOCUSED))
        return root;
    // One request where the application answers a collection query.
    if (Interface<AtspiCollection> collection(view(root, atspi_accessible_get_collection_iface));
        collection) {
        // The rule asks for the focused state alone; the other criteria are null and match nothing
        // in particular.
        AtspiStateSet* wanted = atspi_state_set_new(nullptr);
        atspi_state_set_add(wanted, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule = atspi_match_rule_new(
            wanted, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
            ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        // The rule holds a reference of its own to the state set.
        g_object_unref(wanted);
        GArray* matches = request(root, [&](GError** error) {
            return atspi_collection_get_matches(
                collection.p, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error);
        });
        g_object_unref(rule);
        if (matches) {
            Node found;
            // Every match is adopted even though the first is kept, so the references of the
            // others are released too.
            for (guint i = 0; i < matches->len; ++i) {
                Node match = adopt(g_array_index(matches, AtspiAccessible*, i));
                if (!found)
                    found = std::move(match);
            }
            g_array_free(matches, TRUE);
            // An empty answer is final: the application searched its own tree, and walking it
            // again would add requests without new knowledge.
            return found;
        }
        // No array from an application that still answers means the query is not supported, and
        // the walk takes over. From a paused one the walk would get nothing, so the search ends as
        // failed.
        if (paused(root)) {
            failed = true;
            return nullptr;
        }
    }
    // Else a bounded depth-first walk.
    struct Entry {
        Node node;
        int depth;
    };
    std::vector<Entry> stack{{root, 0}};
    int visited = 0;
    // Reaching the node limit ends the search like an exhausted tree, with null and `failed`
    // unchanged.
    while (!stack.empty() && visited < searchNodeLimit) {
        Entry entry = std::move(stack.back());
        stack.pop_back();
        ++visited;
        // The root, at depth 0, was checked before the walk.
        if (entry.depth > 0) {
            const std::optional<States> s = states(entry.node);
            // Without its states a node is skipped together with everything below it.
            if (!s)
                continue;
            if (s->has(ATSPI_STATE_FOCUSED))
                return entry.node;
        }
        // Nodes at the depth limit are still checked for focus, but their children are not asked
        // for.
        if (entry.depth >= searchDepthLimit)
            continue;
        std::vector<Node> kids = children(entry.node).value_or(std::vector<Node>{});
        // Pushed in reverse because the stack returns the last entry first: for children A and B,
        // A and all below it come before B.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back({std::move(*it), entry.depth + 1});
    }
    return nullptr;
}

// Goes over the session bus to the launcher, not to an application, so neither a pause nor gone_
// plays a part. None means no bus, no reply or a value that is not a boolean.
std::optional<bool> Session::statusProperty(const char* name) {
    expectThread();
    if (!sessionBus_)
        return std::nullopt;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        sessionBus_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(requestTimeout.count()), nullptr, &error);
    g_clear_error(&error);
    if (!reply)
        return std::nullopt;
    GVariant* value = nullptr;
    // Unpacking "(v)" yields a reference to the inner value, which is released apart from the
    // reply.
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> answer;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        answer = g_variant_get_boolean(value) != FALSE;
    if (value)
        g_variant_unref(value);
    g_variant_unref(reply);
    return answer;
}

// True means that the call was answered without an error; the value is not read back.
bool Session::setStatusProperty(const char* name, bool value) {
    expectThread();
    if (!sessionBus_)
        return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        sessionBus_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", name, g_variant_new_boolean(value)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(requestTimeout.count()), nullptr, &error);
    g_clear_error(&error);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

namespace {

// One row of the role table. axRole() takes the first row that matches, and axRoleOf() overrides
// the rows for dialogs, entries and texts.
struct RoleName {
    AtspiRole role;
    std::string_view ax;
};

// AT-SPI role → the Mac role a Chromium page shows for the same element.
constexpr RoleName roleNames[] = {
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_TEXT, "AXTextArea"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_DESCRIPTION_LIST, "AXList"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE_ITEM, "AXRow"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "AXCell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
    {ATSPI_ROLE_LANDMARK, "AXGroup"},
    {ATSPI_ROLE_FORM, "AXGroup"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup"},
    {ATSPI_ROLE_BLOCK_QUOTE, "AXGroup"},
    {ATSPI_ROLE_ARTICLE, "AXGroup"},
    {ATSPI_ROLE_HEADER, "AXGroup"},
    {ATSPI_ROLE_FOOTER, "AXGroup"},
    {ATSPI_ROLE_LIST_ITEM, "AXGroup"},
    {ATSPI_ROLE_STATUS_BAR, "AXGroup"},
    {ATSPI_ROLE_LOG, "AXGroup"},
    {ATSPI_ROLE_TIMER, "AXGroup"},
    {ATSPI_ROLE_NOTIFICATION, "AXGroup"},
    {ATSPI_ROLE_ALERT, "AXGroup"},
    {ATSPI_ROLE_EMBEDDED, "AXGroup"},
};

// One row of the subrole table, matched against the first token of an element's "xml-roles"
// attribute.
struct SubroleName {
    std::string_view xmlRole;
    std::string_view ax;
};

constexpr SubroleName subroleNames[] = {
    {"main", "AXLandmarkMain"},
    {"navigation", "AXLandmarkNavigation"},
    {"banner", "AXLandmarkBanner"},
    {"contentinfo", "AXLandmarkContentInfo"},
    {"complementary", "AXLandmarkComplementary"},
    {"search", "AXLandmarkSearch"},
    {"region", "AXLandmarkRegion"},
    {"dialog", "AXApplicationDialog"},
    {"alertdialog", "AXApplicationAlertDialog"},
    {"alert", "AXApplicationAlert"},
    {"status", "AXApplicationStatus"},
    {"log", "AXApplicationLog"},
    {"timer", "AXApplicationTimer"},
};

} // namespace

// Looks at the role alone and sends no request; a role without a row gives "AXUnknown".
std::string_view axRole(int role) {
    for (const RoleName& entry : roleNames)
        if (static_cast<int>(entry.role) == role)
            return entry.ax;
    return "AXUnknown";
}

// Toggle buttons are settled first, because axRole() gives them the same "AXCheckBox" as real
// check boxes and the subrole tells them apart. Otherwise "navigation region" gives the navigation
// landmark, and an unlisted first token gives an empty view.
std::string_view axSubrole(int role, std::string_view xmlRoles) {
    if (role == ATSPI_ROLE_TOGGLE_BUTTON)
        return "AXToggle";
    const std::string_view first = firstToken(xmlRoles);
    for (const SubroleName& entry : subroleNames)
        if (entry.xmlRole == first)
            return entry.ax;
    return {};
}

// The three roles the table maps to "AXWindow". A dialog inside a page passes as well, though
// axRoleOf() calls that one a group.
bool isWindowRole(int role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

} // namespace korvu::platform::atspi

// libatspi hands every application's own connection (the direct one an ATK application such as
// Firefox offers) to the default context, which the main thread iterates: that thread would
// then dispatch the connection's replies into libatspi while the session reads. Its calls to
// this function go through the dynamic linker, so this definition takes them and keeps every
// connection set up on the session's thread on the session's context.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection,
                                                        GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    // RTLD_NEXT finds the definition that follows this one in the search order, which is
    // libatspi's own; calling the function by its name would come straight back here.
    static const Setup libatspi =
        reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    // Null before the session's thread exists, and the call then passes through unchanged.
    korvu::platform::atspi::Home* const home = korvu::platform::atspi::Home::made().load();
    if (home && context != home->context) {
        if (home->here()) {
            // Safe without a lock because this branch runs on the session's thread, the only one
            // that touches `moved`.
            home->moved.insert(connection);
            context = home->context;
        } else {
            // Set up from a foreign thread: the connection keeps the context it was given, and
            // homing() shows that it happened.
            ++home->elsewhere;
        }
    }
    if (libatspi)
        libatspi(connection, context);
}
