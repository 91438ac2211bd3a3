#pragma once

#include "platform/linux/accessibility/AtspiText.h"
#include "platform/window/Geometry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _GDBusConnection GDBusConnection;

namespace korvu {
class Executor;
}

namespace korvu::platform::atspi {

// One reference of a node of another application's tree (a GObject of libatspi).
using Node = std::shared_ptr<AtspiAccessible>;

// A node's state set, as the bits of the AT-SPI state numbers.
struct States {
    std::uint64_t bits = 0;
    bool has(int state) const { return state >= 0 && state < 64 && (bits >> state) & 1U; }
};

// The process's connection to the accessibility bus through libatspi. Every read is one or a
// few synchronous D-Bus requests with a short time-out; an application that let one run out
// is not asked again for a while, so a hung application costs one time-out, not one per read.
// A gone application or node answers errors.
//
// libatspi is not thread-safe and dispatches on one GLib context: the session has a thread and
// a context of its own, which also dispatches the applications' own connections, and every
// member but executor() and onThread() must run on that thread (they throw std::logic_error
// elsewhere). Nodes may be let go on any thread.
class Session {
public:
    static constexpr std::chrono::milliseconds requestTimeout{750};
    static constexpr std::chrono::seconds hungPause{3};
    static constexpr int searchDepthLimit = 40;
    static constexpr int searchNodeLimit = 3000;
    // Names and texts of other applications are kept no longer than this (UTF-8 bytes).
    static constexpr std::size_t textByteLimit = 4096;

    // The process's session; none where no accessibility bus is reachable (no session bus,
    // no bus launcher on it, libatspi could not connect). Connects on the session's thread and
    // waits for it.
    static std::shared_ptr<Session> get();

    // How libatspi's connections are dispatched, for tests: how many applications' own
    // connections it handed to another context were kept on the session's, and how many
    // connections were set up off the session's thread elsewhere.
    struct Homing {
        std::size_t applicationsKept = 0;
        std::size_t elsewhere = 0;
    };
    Homing homing();

    // Runs work on the session's thread.
    Executor& executor() const;
    bool onThread() const;

    // The registry's applications; none when the registry does not answer.
    std::optional<std::vector<Node>> applications();
    // Whether the registry answered when last asked; on any thread.
    bool registryAnswered() const { return registryAnswered_.load(); }
    // The application node of the process, or none (always for this process itself).
    Node application(std::int32_t pid);

    std::optional<int> role(const Node& node);
    std::optional<std::string> name(const Node& node);
    std::optional<std::string> description(const Node& node);
    // Fails past the read deadline, which one request per child can take far beyond.
    std::optional<std::vector<Node>> children(const Node& node);
    // Until when reads of many requests may go on; none: no limit.
    void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    Node parent(const Node& node);
    std::optional<States> states(const Node& node);
    // The object attributes ("id", "class", "xml-roles", "toolkit" ...).
    std::optional<std::map<std::string, std::string, std::less<>>> attributes(const Node& node);
    std::optional<std::string> accessibleId(const Node& node);
    // The whole text of the Text interface, without the marks of embedded objects; none
    // without that interface.
    std::optional<std::string> text(const Node& node);
    // The lines of the text between the marks of embedded children, and the marks; none
    // without a Text interface.
    std::optional<std::vector<TextStretch>> textLines(const Node& node);
    // A line cut where its text attributes change (a name and a differently styled "Host"
    // in one row), each piece with text.
    std::vector<TextStretch> textPieces(const Node& node, const TextStretch& line);
    // The characters [start, end) of the text, and where they are on the screen.
    std::optional<std::string> textRange(const Node& node, int start, int end);
    std::optional<Rect> textExtents(const Node& node, int start, int end);
    // The first selection, else the caret as an empty range; none without a Text interface
    // or caret.
    std::optional<std::pair<int, int>> selectedRange(const Node& node);
    std::optional<double> currentValue(const Node& node);
    bool hasEditableText(const Node& node);
    // Screen pixels, the origin at the top left.
    std::optional<Rect> extents(const Node& node);
    std::optional<std::int32_t> processId(const Node& node);
    bool grabFocus(const Node& node);
    // The node's action named `name` (else its first action) done; false without one.
    bool doAction(const Node& node, std::string_view name = {});

    // The node's role under the Mac name (atspi::axRole), with what decides among several:
    // the "xml-roles" attribute, the line states of text boxes, a dialog's parent.
    std::optional<std::string> axRoleOf(const Node& node);

    // The application's window with the ACTIVE state, or none.
    Node activeWindow(const Node& application);
    // The window of any other application with the ACTIVE state, or none; `failed` tells
    // when an application could not be asked, so none may not mean that none is active.
    Node activeWindow(bool& failed);
    // The node with the FOCUSED state under `root` (itself included), searched by the
    // application's collection where it has one, else by a bounded walk; none when nothing
    // has the focus. `failed` tells a failed search from an empty one.
    Node focusedDescendant(const Node& root, bool& failed);

    // The accessibility bus launcher's org.a11y.Status properties ("IsEnabled",
    // "ScreenReaderEnabled"), which make Chromium and Firefox build their trees.
    std::optional<bool> statusProperty(const char* name);
    bool setStatusProperty(const char* name, bool value);

    ~Session();

private:
    explicit Session(GDBusConnection* session);
    Node adopt(AtspiAccessible* node);
    void expectThread() const;
    // Whether the node's application has left the bus.
    bool gone(const Node& node) const;
    // Whether the node's application is being left alone after a time-out.
    bool paused(const Node& node);
    // Records how a request to the node's application that took `since` until now ended.
    void noteResult(const Node& node, bool failed, std::chrono::steady_clock::time_point since);
    template <typename Call> auto request(const Node& node, Call call);
    template <typename T> T* view(const Node& node, T* (*get)(AtspiAccessible*));
    // The whole text, marks included; none without a Text interface.
    std::optional<std::string> wholeText(const Node& node);

    GDBusConnection* sessionBus_;
    std::atomic<bool> registryAnswered_{false};
    std::set<std::string, std::less<>> gone_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> pausedUntil_;
    std::optional<std::chrono::steady_clock::time_point> readDeadline_;
};

// `text` cut to at most `limit` bytes, at a character boundary.
std::string cutText(std::string text, std::size_t limit = Session::textByteLimit);

// The Mac accessibility role names the readers compare, for an AT-SPI role; "AXUnknown" for
// others. Session::axRoleOf tells apart what one AT-SPI role stands for.
std::string_view axRole(int role);
// "AXLandmarkMain" and the other landmark subroles, from the "xml-roles" attribute; empty
// when none applies.
std::string_view axSubrole(int role, std::string_view xmlRoles);
// Whether the role is one of a window (frame, window, dialog).
bool isWindowRole(int role);

} // namespace korvu::platform::atspi
