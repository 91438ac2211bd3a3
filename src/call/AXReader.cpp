#include "call/AXReader.h"

#include "call/MeetSelectors.h"
#include "core/text/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvu::call {
namespace {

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
    if (x.empty() || y.empty())
        return false;
    return x.starts_with(y) || y.starts_with(x);
}

std::vector<std::string> descendantTexts(AccessibilityElements& ax, const AXElement& element,
                                         std::string_view role, int limit, int depth) {
    std::vector<std::string> texts;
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

BrowserSwitch::BrowserSwitch(AccessibilityElements& ax, AXElement application, std::string bundleId)
    : ax_(ax), application_(std::move(application)), bundleId_(std::move(bundleId)) {}

BrowserSwitch::~BrowserSwitch() {
    undo();
}

bool BrowserSwitch::isChromium() const {
    return MeetSelectors::contains(MeetSelectors::chromiumBundleIds, bundleId_);
}

bool BrowserSwitch::switches() const {
    return isChromium() || bundleId_ == MeetSelectors::firefoxBundleId;
}

void BrowserSwitch::apply() {
    if (bundleId_ == MeetSelectors::firefoxBundleId) {
        // Reading the application once wakes Firefox's accessibility tree.
        (void)AXReader::string(ax_, application_, "AXRole");
    }
    // On the desktop's accessibility bus Firefox too shows its tree only while the switch
    // (the bus's screen-reader setting) is on.
    if (switches()) {
        previous_ = AXReader::boolean(ax_, application_, MeetSelectors::enhancedUserInterface);
        errorCode_ = ax_.setBool(application_, MeetSelectors::enhancedUserInterface, true);
        applied_ = errorCode_ == platform::AXError::success;
    }
}

void BrowserSwitch::undo() {
    if (!applied_)
        return;
    (void)ax_.setBool(application_, MeetSelectors::enhancedUserInterface, previous_ == true);
    applied_ = false;
}

} // namespace korvu::call
