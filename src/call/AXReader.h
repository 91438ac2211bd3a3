#pragma once

#include "platform/accessibility/AccessibilityElements.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvu::call {

using platform::AccessibilityElements;
using platform::AXElement;

// Reads of a browser's accessibility tree for the call readers and the probe. Nothing here
// fails loudly: a failed request, a missing attribute or a value of another kind is "no
// value", so a page that is gone, loading or closed to us looks like one without the thing
// looked for. Every search is bounded (32 children a level, a depth, a count).
namespace AXReader {

inline constexpr std::size_t childrenSearched = 32;
inline constexpr int textDepthLimit = 7;

std::optional<bool> boolean(AccessibilityElements& ax, const AXElement& element,
                            std::string_view attribute);
// The text unchanged (not trimmed, possibly empty).
std::optional<std::string> string(AccessibilityElements& ax, const AXElement& element,
                                  std::string_view attribute);
// The first of "AXValue", "AXTitle", "AXDescription" that is a non-blank text, trimmed; one
// request.
std::optional<std::string> label(AccessibilityElements& ax, const AXElement& element);
// "AXDescription", "AXTitle", "AXIdentifier" in that order, those that read as texts.
std::vector<std::string> marks(AccessibilityElements& ax, const AXElement& element);
std::vector<AXElement> children(AccessibilityElements& ax, const AXElement& element);
// "AXPosition" and "AXSize", screen points with the origin at the top left.
std::optional<platform::Rect> frame(AccessibilityElements& ax, const AXElement& element);
// The application's window whose title matches, else its first window, else its main window.
std::optional<AXElement> window(AccessibilityElements& ax, const AXElement& application,
                                std::string_view title);
// Trimmed, trailing non-alphanumerics dropped, and one a prefix of the other.
bool titlesMatch(std::string_view a, std::string_view b);
// Labels of descendants with `role` (not searched inside), document order, at most `limit`.
std::vector<std::string> descendantTexts(AccessibilityElements& ax, const AXElement& element,
                                         std::string_view role, int limit, int depth);
struct Found {
    std::vector<AXElement> texts;
    std::vector<AXElement> buttons;
};
// Elements with `textRole` and with `buttonRole`, neither searched inside; `depthLimit` bounds
// the search.
Found descendantElements(AccessibilityElements& ax, const AXElement& element,
                         std::string_view textRole, std::optional<std::string_view> buttonRole,
                         int depthLimit, int depth);
using Visit = std::function<void(const AXElement&, const std::string& role)>;
// Depth-first pre-order, at most `cap` visits in all (counted in `visited`), none at depth
// `depthLimit` or deeper.
void walk(AccessibilityElements& ax, const AXElement& element, int depth, int depthLimit,
          int& visited, int cap, const Visit& visit);

} // namespace AXReader

// Chromium browsers expose their pages' trees only with the enhanced interface switched on; a
// reader switches it on while it reads and back to what it was when it ends. The switch of one
// browser is one: a later reader of it shares the switch still held, and whoever holds it
// (the call context, for a whole recording) keeps it on after the reader ends.
class BrowserSwitch {
public:
    using Time = std::chrono::steady_clock::time_point;
    // How long a browser may take to come onto the bus after the switch.
    static constexpr std::chrono::seconds busGrace{5};

    BrowserSwitch(AccessibilityElements& ax, AXElement application, std::string bundleId,
                  std::int32_t pid = 0);
    // Undoes the switch when end() was not called: the browser must not stay switched.
    ~BrowserSwitch();
    BrowserSwitch(const BrowserSwitch&) = delete;
    BrowserSwitch& operator=(const BrowserSwitch&) = delete;

    void apply(Time now = {});
    // Lets this reader's share go; the switch is undone when nobody holds it any more.
    void undo();
    bool applied() const;
    // The value read before the switch was set; the service's code for setting it (0 when no
    // switch was tried).
    std::optional<bool> previous() const;
    std::int32_t errorCode() const;
    bool isChromium() const;
    // Whether apply() sets the switch (Chromium's and Firefox's).
    bool switches() const;
    // A share of the switch that keeps it on while held; none when it is not on.
    std::shared_ptr<void> hold() const;
    // The reader found no window: logs, once per switch, a browser that is still not on the
    // accessibility bus `busGrace` after the switch, with what was tried.
    void noteNoWindow(Time now);

private:
    struct Held;

    AccessibilityElements& ax_;
    AXElement application_;
    std::string bundleId_;
    std::int32_t pid_;
    std::shared_ptr<Held> held_;
    // Kept after undo() for the probe's summary.
    std::optional<bool> previous_;
    std::int32_t errorCode_ = 0;
};

} // namespace korvu::call
