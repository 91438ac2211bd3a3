/*
 * Reads the windows visible on an X display, front to back, with their titles, applications,
 * owners and layers. read() takes the stacking order from the root window, leaves out what is not
 * on screen and fills one entry for each window that remains; onScreenWindows() runs it as
 * blocking work. Windows can vanish between two requests, so one without attributes or geometry is
 * skipped, while a missing property just leaves its field at the default. The text helpers turn
 * property bytes, which other clients choose freely, into bounded UTF-8.
 */
#include "platform/linux/windows/X11OnScreenWindows.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "core/text/Text.h"
#include "platform/app/KnownApplications.h"
#include "platform/linux/desktop/XcbConnection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <gio/gdesktopappinfo.h>
#include <map>

namespace korvu::platform {

namespace {

// A property that could not be read counts as not containing the atom.
bool contains(const std::optional<std::vector<std::uint32_t>>& list, xcb_atom_t atom) {
    return list && std::find(list->begin(), list->end(), atom) != list->end();
}

// The installed applications' names by their StartupWMClass and by their desktop id (without
// ".desktop"), both lowered.
struct DesktopNames {
    std::map<std::string, std::string> byWmClass, byId;
};

// Built on the first call and kept for the life of the process, so applications installed later
// are not seen. The initialization of a local static is thread-safe, which matters as reads run on
// workers. Where two applications share a key, emplace keeps the first.
const DesktopNames& desktopNames() {
    static const DesktopNames names = [] {
        DesktopNames out;
        GList* all = g_app_info_get_all();
        for (GList* item = all; item; item = item->next) {
            GAppInfo* info = G_APP_INFO(item->data);
            const char* name = g_app_info_get_name(info);
            if (G_IS_DESKTOP_APP_INFO(info) && name && *name) {
                if (const char* wmClass =
                        g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info)))
                    out.byWmClass.emplace(Text::lowercased(wmClass), name);
                if (const char* id = g_app_info_get_id(info)) {
                    // "Org.Example.Files.desktop" is stored as "org.example.files"; the suffix is
                    // 8 bytes long.
                    std::string_view stem(id);
                    if (stem.ends_with(".desktop"))
                        stem.remove_suffix(8);
                    out.byId.emplace(Text::lowercased(stem), name);
                }
            }
        }
        g_list_free_full(all, g_object_unref);
        return out;
    }();
    return names;
}

} // namespace

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// Valid UTF-8 kept, every byte of no sequence replaced.
void appendUtf8(std::string& out, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // The lead byte gives the length. Zero marks bytes that cannot start a sequence:
        // continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1, which could only begin overlong forms,
        // and those from 0xF5 up, which lie past U+10FFFF.
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        bool valid = length > 0 && at + length <= bytes.size();
        for (std::size_t i = 1; valid && i < length; ++i)
            valid = (static_cast<unsigned char>(bytes[at + i]) & 0xC0) == 0x80;
        if (valid && length >= 3) {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            // Overlong forms, surrogates and values past U+10FFFF.
            valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0) &&
                    !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
        }
        // Only one byte is skipped, so decoding picks up again at the next possible lead. E2 82 41
        // gives two replacements and then "A", instead of losing the letter with the broken
        // sequence.
        if (!valid) {
            out += replacement;
            ++at;
            continue;
        }
        out.append(bytes.substr(at, length));
        at += length;
    }
}

// Compound text (the X Consortium's ISO 2022 form): GL starts as ASCII, GR as the right half
// of Latin-1; ESC sequences switch either half, "ESC % G" opens UTF-8 up to "ESC % @".
std::string decodeCompoundText(std::string_view bytes) {
    enum class Set { ascii, latin1Right, other };
    Set gl = Set::ascii, gr = Set::latin1Right;
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c == 0x1B) {
            const std::string_view rest = bytes.substr(at + 1);
            if (rest.starts_with("%G")) {
                // The three bytes of "ESC % G" are skipped and the text up to the closing sequence
                // is taken as UTF-8. Without a closing sequence the rest of the input is UTF-8.
                const std::size_t end = bytes.find("\x1B%@", at + 3);
                const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
                appendUtf8(out, bytes.substr(at + 3, stop - at - 3));
                at = end == std::string_view::npos ? bytes.size() : end + 3;
                continue;
            }
            // Intermediate bytes 0x20..0x2F, then one final byte 0x30..0x7E.
            std::size_t end = at + 1;
            // For "ESC ( B" the scan passes "(" and stops at "B", which makes the sequence "(B".
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x20 &&
                   static_cast<unsigned char>(bytes[end]) <= 0x2F)
                ++end;
            // The input ends inside an escape sequence, as it can when a long property is read
            // only in part; what was decoded so far is kept.
            if (end >= bytes.size())
                break;
            const std::string_view sequence = bytes.substr(at + 1, end - at);
            if (sequence == "(B")
                gl = Set::ascii;
            else if (sequence == "-A")
                gr = Set::latin1Right;
            else if (sequence.starts_with("(") || sequence.starts_with("$(") ||
                     sequence.starts_with("$)"))
                gl = sequence == "(B" ? Set::ascii : Set::other;
            else if (sequence.starts_with("-") || sequence.starts_with(")"))
                gr = Set::other;
            at = end + 1;
            continue;
        }
        if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
            // Characters of an undecoded set become one replacement per byte, so a two-byte
            // character shows as two. Newlines and tabs pass in either case.
            if (c >= 0x20 && gl == Set::other)
                out += replacement;
            else
                out += static_cast<char>(c);
        } else if (c >= 0xA0) {
            // In Latin-1 the byte is the code point: 0xE9 becomes the UTF-8 bytes C3 A9.
            if (gr == Set::latin1Right)
                out += Text::fromLatin1(bytes.substr(at, 1));
            else
                out += replacement;
        }
        // Other C0 and C1 bytes carry no text.
        ++at;
    }
    return out;
}

} // namespace

std::string X11OnScreenWindows::titleText(TitleEncoding encoding, std::string_view bytes) {
    std::string text;
    switch (encoding) {
    case TitleEncoding::utf8:
        appendUtf8(text, bytes);
        break;
    case TitleEncoding::latin1:
        text = Text::fromLatin1(bytes);
        break;
    case TitleEncoding::compoundText:
        text = decodeCompoundText(bytes);
        break;
    }
    // Bidi controls are taken out before the cut, so they use up none of the title's byte limit.
    text = Text::withoutBidiControls(text);
    return std::string(Text::utf8Prefix(text, maxTitleBytes));
}

std::string X11OnScreenWindows::applicationName(std::string_view wmInstance,
                                                std::string_view wmClass) {
    const DesktopNames& names = desktopNames();
    const std::string klass = Text::lowercased(wmClass), instance = Text::lowercased(wmInstance);
    // The class is tried before the instance, and for each the declared StartupWMClass before the
    // desktop id. Empty keys are passed over, and without a match the class is returned as it was
    // given, not lowered.
    for (const auto& [table, key] : {std::pair{&names.byWmClass, klass},
                                     {&names.byId, klass},
                                     {&names.byWmClass, instance},
                                     {&names.byId, instance}})
        if (auto found = table->find(key); !key.empty() && found != table->end())
            return found->second;
    return std::string(wmClass);
}

std::string_view X11OnScreenWindows::applicationId(std::string_view wmInstance,
                                                   std::string_view wmClass) {
    // The class decides when it is known; the instance is asked only if it is not.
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
    // The job holds a bare pointer to this object, so the caller must keep the object alive until
    // the task has finished.
    auto list = [self = this] { return self->read(); };
    co_return co_await blocking(std::move(list));
}

std::vector<OnScreenWindow> X11OnScreenWindows::read() const {
    XcbConnection& x = *connection_;
    xcb_connection_t* c = x.get();
    // An xcb connection never recovers from an error, so once this throws, later reads over the
    // same connection throw too.
    if (xcb_connection_has_error(c))
        throw Error("X11", xcb_connection_has_error(c), "the connection to the X display broke");

    // Bottom to top.
    std::vector<xcb_window_t> stacking;
    // The first list is in stacking order. _NET_CLIENT_LIST is in the order of mapping, oldest
    // first, and only stands in for it. With neither, as when no window manager runs, the root's
    // children are used, which the server reports bottom-most first.
    if (auto list = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW))
        stacking.assign(list->begin(), list->end());
    else if (auto list = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW))
        stacking.assign(list->begin(), list->end());
    else {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
        if (!tree)
            throw Error("X11", 1, "the X display's window tree cannot be read");
        // The children lie inside the reply, so they are copied out before tree frees it.
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        stacking.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }

    const xcb_atom_t typeAtom = x.atom("_NET_WM_WINDOW_TYPE"), stateAtom = x.atom("_NET_WM_STATE");
    const xcb_atom_t dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK"),
                     desktopType = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
                     notification = x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                     above = x.atom("_NET_WM_STATE_ABOVE"), hidden = x.atom("_NET_WM_STATE_HIDDEN");
    std::vector<OnScreenWindow> windows;
    // Walked backwards, so the topmost window comes first in the result.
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
        // A window manager may keep a minimized window mapped, so being viewable is not enough and
        // the hidden state is checked too.
        const auto states = x.cardinals(w, stateAtom, XCB_ATOM_ATOM);
        if (contains(states, hidden))
            continue;

        OnScreenWindow window;
        window.id = w;
        window.bounds = x.toPoints(geometry->x, geometry->y, geometry->width, geometry->height);
        if (auto pid = x.cardinals(w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            pid && !pid->empty())
            window.pid = static_cast<std::int32_t>(pid->front());
        // A few bytes more than a title keeps: the cut then falls on a character boundary.
        constexpr std::size_t readBytes = maxTitleBytes + 4;
        // _NET_WM_NAME is UTF-8 by definition and wins. The older WM_NAME may come in several
        // encodings, so its property type picks the decoder, with Latin-1 for types not named
        // here.
        if (auto name = x.leadingBytes(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), readBytes))
            window.title = titleText(TitleEncoding::utf8, name->bytes);
        else if (auto legacy = x.leadingBytes(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, readBytes))
            window.title =
                titleText(legacy->type == x.atom("UTF8_STRING")     ? TitleEncoding::utf8
                          : legacy->type == x.atom("COMPOUND_TEXT") ? TitleEncoding::compoundText
                                                                    : TitleEncoding::latin1,
                          legacy->bytes);

        if (auto wmClass = x.leadingBytes(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, maxTitleBytes)) {
            // "instance\0class\0"
            const std::string_view all(wmClass->bytes);
            // With "files\0Files\0" the cut is at 5: the instance is "files", and the class
            // "Files" ends at the second null. Without a null the whole value is the instance and
            // the class is empty.
            const std::size_t cut = all.find('\0');
            const std::string_view instance = all.substr(0, cut);
            std::string_view klass =
                cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);
            klass = klass.substr(0, klass.find('\0'));
            // The name may come from a desktop entry rather than from the class cleaned by
            // titleText(), so bidi controls are removed from the result as well.
            if (!klass.empty())
                window.applicationName = Text::withoutBidiControls(
                    applicationName(instance, titleText(TitleEncoding::latin1, klass)));
            // From the most to the least specific: a known application's id by class or instance,
            // the id GTK sets on the window, then the raw class, then the raw instance. This runs
            // only for windows with a WM_CLASS; others keep the default owner.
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

        // The first match wins, so a dock that is also kept above stays in the dock layer.
        // Override-redirect windows, such as menus, bypass the window manager and count as above.
        // The rest keep the default layer.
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
