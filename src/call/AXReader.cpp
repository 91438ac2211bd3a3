/*
 * Reads values out of other applications' accessibility elements, and keeps a browser's
 * accessibility setting on while a reader needs it. The reading functions turn a missing or
 * wrongly typed answer into an empty result, and the searches built on them are bounded, since the
 * trees belong to other programs. BrowserSwitch::apply() joins the browser's shared Held or makes
 * one, and undo() gives up this reader's share; the setting goes back when the last share is
 * dropped. noteNoWindow() measures from the time stored by apply() and does nothing without it.
 */
#include "call/AXReader.h"

#include "call/MeetSelectors.h"
#include "core/Logger.h"
#include "core/text/Text.h"

#include <map>
#include <mutex>
#include <tuple>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvu::call {
namespace {

// An absent value and one of another type both give nullopt, so callers can't tell the two apart.
template <typename T> std::optional<T> as(std::optional<platform::AXValue> value) {
    if (!value)
        return std::nullopt;
    if (T* typed = std::get_if<T>(&*value))
        return std::move(*typed);
    return std::nullopt;
}

// Trimmed, then without trailing characters that are neither letters nor digits.
std::string matchable(std::string_view title) {
    std::string text = Text::trimmingWhitespaceAndNewlines(title);
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t start = end;
        UChar32 c;
        // Steps `start` back over one whole UTF-8 character. Malformed bytes give a negative `c`
        // and are cut off like punctuation: "Daily (2)…" loses "…" and ")" and ends as "Daily (2".
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, start, c);
        if (c >= 0 && u_isalnum(c))
            break;
        end = start;
    }
    text.resize(static_cast<std::size_t>(end));
    return text;
}

} // namespace

namespace AXReader {

std::optional<bool> boolean(AccessibilityElements& ax, const AXElement& element,
                            std::string_view attribute) {
    return as<bool>(ax.attribute(element, attribute));
}

std::optional<std::string> string(AccessibilityElements& ax, const AXElement& element,
                                  std::string_view attribute) {
    return as<std::string>(ax.attribute(element, attribute));
}

std::optional<std::string> label(AccessibilityElements& ax, const AXElement& element) {
    // Asks for the three in one request; the first text that isn't blank wins, so a blank value
    // falls through to the title.
    auto answers = ax.attributes(element, {"AXValue", "AXTitle", "AXDescription"});
    if (!answers)
        return std::nullopt;
    for (const auto& answer : *answers) {
        const std::string* text = answer ? std::get_if<std::string>(&*answer) : nullptr;
        if (!text)
            continue;
        std::string trimmed = Text::trimmingWhitespaceAndNewlines(*text);
        if (!trimmed.empty())
            return trimmed;
    }
    return std::nullopt;
}

// Unlike label(), this keeps every text it can read, untrimmed and possibly empty.
std::vector<std::string> marks(AccessibilityElements& ax, const AXElement& element) {
    std::vector<std::string> found;
    for (std::string_view attribute : {"AXDescription", "AXTitle", "AXIdentifier"})
        if (auto text = string(ax, element, attribute))
            found.push_back(std::move(*text));
    return found;
}

std::vector<AXElement> children(AccessibilityElements& ax, const AXElement& element) {
    auto list = as<std::vector<AXElement>>(ax.attribute(element, "AXChildren"));
    return list ? std::move(*list) : std::vector<AXElement>{};
}

std::optional<platform::Rect> frame(AccessibilityElements& ax, const AXElement& element) {
    auto position = as<platform::Point>(ax.attribute(element, "AXPosition"));
    if (!position)
        return std::nullopt;
    auto size = as<platform::Size>(ax.attribute(element, "AXSize"));
    if (!size)
        return std::nullopt;
    return platform::Rect{*position, *size};
}

std::optional<AXElement> window(AccessibilityElements& ax, const AXElement& application,
                                std::string_view title) {
    auto windows = as<std::vector<AXElement>>(ax.attribute(application, "AXWindows"));
    if (windows && !windows->empty()) {
        // A window whose title can't be read counts as untitled and never matches. If none
        // matches, the first window is returned, so a result is no proof that the title was found;
        // the main window is asked for only when the list is missing or empty.
        for (const AXElement& candidate : *windows)
            if (titlesMatch(string(ax, candidate, "AXTitle").value_or(""), title))
                return candidate;
        return windows->front();
    }
    return as<AXElement>(ax.attribute(application, "AXMainWindow"));
}

bool titlesMatch(std::string_view a, std::string_view b) {
    const std::string x = matchable(a);
    const std::string y = matchable(b);
    // An empty string is a prefix of everything, so without this an untitled window would match
    // any title.
    if (x.empty() || y.empty())
        return false;
    // Either may be the longer one: "Weekly sync" matches "Weekly sync - Browser", whichever side
    // it is on. Case counts.
    return x.starts_with(y) || y.starts_with(x);
}

std::vector<std::string> descendantTexts(AccessibilityElements& ax, const AXElement& element,
                                         std::string_view role, int limit, int depth) {
    std::vector<std::string> texts;
    // Elements at `textDepthLimit` itself are still searched, whereas descendantElements() stops
    // on reaching its limit.
    if (depth > textDepthLimit || limit <= 0)
        return texts;
    std::vector<AXElement> kids = children(ax, element);
    if (kids.size() > childrenSearched)
        kids.resize(childrenSearched);
    for (const AXElement& child : kids) {
        if (string(ax, child, "AXRole") == role) {
            if (auto text = label(ax, child))
                texts.push_back(std::move(*text));
        } else {
            // A child gets only what is left of the limit: with 5 wanted and 3 found, it may add
            // 2. Children of the wanted role are not searched further, even if they have no label.
            for (std::string& text : descendantTexts(
                     ax, child, role, limit - static_cast<int>(texts.size()), depth + 1))
                texts.push_back(std::move(text));
        }
        if (static_cast<int>(texts.size()) >= limit)
            break;
    }
    if (static_cast<int>(texts.size()) > limit)
        texts.resize(static_cast<std::size_t>(limit));
    return texts;
}

Found descendantElements(AccessibilityElements& ax, const AXElement& element,
                         std::string_view textRole, std::optional<std::string_view> buttonRole,
                         int depthLimit, int depth) {
    Found found;
    if (depth >= depthLimit)
        return found;
    std::vector<AXElement> kids = children(ax, element);
    if (kids.size() > childrenSearched)
        kids.resize(childrenSearched);
    for (const AXElement& child : kids) {
        const std::string role = string(ax, child, "AXRole").value_or("");
        // Buttons are tested first, so if both roles are the same the element counts as a button.
        // Neither kind is searched inside; a text within a button is not found.
        if (buttonRole && role == *buttonRole) {
            found.buttons.push_back(child);
        } else if (role == textRole) {
            found.texts.push_back(child);
        } else {
            Found inner =
                descendantElements(ax, child, textRole, buttonRole, depthLimit, depth + 1);
            found.texts.insert(found.texts.end(), inner.texts.begin(), inner.texts.end());
            found.buttons.insert(found.buttons.end(), inner.buttons.begin(), inner.buttons.end());
        }
    }
    return found;
}

// Visits parents before their children, depth first. `visited` is one count for the whole
// recursion, and a caller that passes it on to another walk shares the cap between them. With a
// cap of 4 and a root whose two children have two children each, the second child is not reached.
void walk(AccessibilityElements& ax, const AXElement& element, int depth, int depthLimit,
          int& visited, int cap, const Visit& visit) {
    if (depth >= depthLimit || visited >= cap)
        return;
    ++visited;
    visit(element, string(ax, element, "AXRole").value_or(""));
    for (const AXElement& child : children(ax, element)) {
        if (visited >= cap)
            return;
        walk(ax, child, depth + 1, depthLimit, visited, cap, visit);
    }
}

} // namespace AXReader

// One switched-on setting, shared by the readers of a browser. It keeps a reference to `ax`, which
// must therefore outlive the last share, those given out by hold() included.
struct BrowserSwitch::Held {
    AccessibilityElements& ax;
    AXElement application;
    std::optional<bool> previous;
    std::int32_t errorCode = 0;
    bool applied = false;
    Time appliedAt;
    bool reported = false;

    Held(AccessibilityElements& ax, AXElement application)
        : ax(ax), application(std::move(application)) {}
    ~Held() {
        // Puts back what was there before; a setting that could not be read (nullopt) is turned
        // off, like one that was off. If turning it on failed, nothing is touched.
        if (applied)
            (void)ax.setBool(application, MeetSelectors::enhancedUserInterface, previous == true);
    }
};

namespace {

using SwitchKey = std::tuple<const AccessibilityElements*, std::string, std::int32_t>;

// The switches on now, by browser, so that the readers of one browser share one.
std::mutex& switchesLock() {
    static std::mutex lock;
    return lock;
}
std::map<SwitchKey, std::weak_ptr<void>>& switchesOn() {
    // Weak, so that the map keeps no setting on by itself; an entry left behind by a dropped
    // switch is removed when apply() next meets it.
    static std::map<SwitchKey, std::weak_ptr<void>> on;
    return on;
}

} // namespace

BrowserSwitch::BrowserSwitch(AccessibilityElements& ax, AXElement application, std::string bundleId,
                             std::int32_t pid)
    : ax_(ax), application_(std::move(application)), bundleId_(std::move(bundleId)), pid_(pid) {}

BrowserSwitch::~BrowserSwitch() {
    undo();
}

bool BrowserSwitch::isChromium() const {
    return MeetSelectors::contains(MeetSelectors::chromiumBundleIds, bundleId_);
}

bool BrowserSwitch::switches() const {
    return isChromium() || bundleId_ == MeetSelectors::firefoxBundleId;
}

bool BrowserSwitch::applied() const {
    return held_ && held_->applied;
}

std::optional<bool> BrowserSwitch::previous() const {
    return previous_;
}

std::int32_t BrowserSwitch::errorCode() const {
    return errorCode_;
}

std::shared_ptr<void> BrowserSwitch::hold() const {
    // Whoever keeps this pointer keeps the setting on, even after undo() or the end of this
    // object.
    return applied() ? held_ : nullptr;
}

void BrowserSwitch::apply(Time now) {
    // `held_` is set after a failed attempt too, so calling again does not retry until undo() has
    // been called.
    if (held_)
        return;
    const SwitchKey key{&ax_, bundleId_, pid_};
    {
        std::lock_guard lock(switchesLock());
        auto found = switchesOn().find(key);
        if (found != switchesOn().end()) {
            if (auto on = std::static_pointer_cast<Held>(found->second.lock())) {
                held_ = std::move(on);
                // Takes over the value from before the first reader. Reading it afresh would find
                // the setting already on, and that is not what it was.
                previous_ = held_->previous;
                return;
            }
            switchesOn().erase(found);
        }
    }
    held_ = std::make_shared<Held>(ax_, application_);
    held_->appliedAt = now;
    if (bundleId_ == MeetSelectors::firefoxBundleId) {
        // Reading the application once wakes Firefox's accessibility tree.
        (void)AXReader::string(ax_, application_, "AXRole");
    }
    // On the desktop's accessibility bus Firefox too shows its tree only while the switch
    // (the bus's screen-reader setting) is on.
    if (switches()) {
        // Must be read before the setting is turned on, or the value to restore would be lost.
        held_->previous =
            AXReader::boolean(ax_, application_, MeetSelectors::enhancedUserInterface);
        held_->errorCode = ax_.setBool(application_, MeetSelectors::enhancedUserInterface, true);
        held_->applied = held_->errorCode == platform::AXError::success;
        previous_ = held_->previous;
        errorCode_ = held_->errorCode;
    }
    // Only a switch that took effect is offered to others; after a failure the next reader makes
    // its own attempt.
    if (held_->applied) {
        std::lock_guard lock(switchesLock());
        switchesOn()[key] = held_;
    }
}

void BrowserSwitch::undo() {
    // `previous_` and `errorCode_` stay, so both can still be asked for afterwards.
    held_.reset();
}

void BrowserSwitch::noteNoWindow(Time now) {
    // `reported` and the start time lie in the shared Held, so readers that joined one switch log
    // at most once between them, and the grace runs from the first reader's apply().
    if (!held_ || held_->reported || now - held_->appliedAt < busGrace)
        return;
    // On the bus: the page is only not there (yet).
    if (AXReader::string(ax_, application_, "AXRole"))
        return;
    held_->reported = true;
    std::string tried;
    if (bundleId_ == MeetSelectors::firefoxBundleId)
        tried = "read the application once, ";
    if (!switches())
        tried += "no switch for this browser";
    else if (held_->applied)
        tried += std::string("turned the screen-reader setting on (it was ") +
                 (held_->previous ? (*held_->previous ? "on" : "off") : "unreadable") + ")";
    else
        tried += "the screen-reader setting could not be turned on (error " +
                 std::to_string(held_->errorCode) + ")";
    static const Logger log("call");
    log.error(
        bundleId_ + " (process " + std::to_string(pid_) +
        ") has not come onto the accessibility bus " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(now - held_->appliedAt).count()) +
        " s after the reader began; tried: " + tried);
}

} // namespace korvu::call
