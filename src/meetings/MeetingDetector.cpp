/*
 * Recognises online meetings from window titles and bundle ids. meetingWindows() collects the
 * titled windows of known browsers and meeting applications and removes browser suffixes, and a
 * caller then passes each owner and title to isMeetingWindow(). That function relies on page(),
 * which sorts a title into Teams, Meet or Zoom by host paths and title patterns; the Zoom
 * application has a stricter pattern of its own. The sets and patterns are function-local statics,
 * built on first use and not changed afterwards.
 */
#include "meetings/MeetingDetector.h"

#include "core/text/Regex.h"
#include "core/text/Text.h"
#include "platform/permissions/Permissions.h"
#include "platform/windows/OnScreenWindows.h"

#include <exception>

namespace korvu::meetings::MeetingDetector {
namespace {

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool hasHostPath(std::string_view text, std::string_view host, std::string_view path) {
    return has(text, std::string(host) + std::string(path));
}

// Compiled once; Regex is safe to share between threads.
const Regex& teamsCallWords() {
    static const Regex re(
        "(?i)\\b(meeting|call|meet now|webinar|town hall|live event|اجتماع|مكالمة)\\b");
    return re;
}
// The word boundary keeps "Meeting notes" from passing as a Meet title.
const Regex& meetTitle() {
    static const Regex re("^(Google )?Meet\\b");
    return re;
}
// Zoom's words must open the title, follow a count as in "(2) Zoom Meeting", or follow a
// possessive as in "Host's Zoom Meeting". "Join Zoom Meeting" does not match.
const Regex& zoomTitle() {
    static const Regex re("(^(\\(\\d+\\)\\s*)?|['’]s )Zoom (Meeting|Webinar)\\b");
    return re;
}
const Regex& zoomAppTitle() {
    static const Regex re("^Zoom (Meeting|Webinar)\\b");
    return re;
}
const Regex& meetCode() {
    static const Regex re("\\b[a-z]{3}-[a-z]{4}-[a-z]{3}\\b");
    return re;
}

std::vector<std::string> splitOnBars(std::string_view text) {
    constexpr std::string_view separator = " | ";
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        // On the last part `at` is npos, and substr() cuts the oversized length down to the end of
        // the text. A text without a bar therefore gives one part, and an empty text gives one
        // empty part.
        parts.push_back(Text::trimmingWhitespace(text.substr(start, at - start)));
        if (at == std::string_view::npos)
            break;
        start = at + separator.size();
    }
    return parts;
}

// For texts that contain "Microsoft Teams": whether the window is a call rather than chat,
// calendar or activity.
bool isTeamsCall(std::string_view text) {
    const auto parts = splitOnBars(text);
    // "Meet | Weekly | Microsoft Teams" has three parts and is a call. "Meet | Microsoft Teams"
    // has two and goes on to the word test, where "Meet" alone is not enough.
    if (parts.size() > 2 && parts.front() == "Meet")
        return true;
    // Comes before the word test, so that a chat named "Project call" is not taken for a call.
    if (!parts.empty() && parts.front() == "Chat")
        return false;
    // Words after the bar are left out of the search. Without the bar `cut` is npos and the whole
    // text is searched.
    const auto cut = text.find("| Microsoft Teams");
    return teamsCallWords().contains(text.substr(0, cut));
}

bool isMeetingApplication(std::string_view bundleId) {
    return meetingBrowserBundleIds().contains(bundleId) || bundleId == zoomBundleId ||
           bundleId == teamsAppBundleId;
}

} // namespace

const std::set<std::string, std::less<>>& meetingBrowserBundleIds() {
    // The transparent std::less<> lets callers look up a string_view without building a string.
    static const std::set<std::string, std::less<>> ids{
        "com.google.Chrome",          "com.apple.Safari",  "org.mozilla.firefox",
        "company.thebrowser.Browser", "com.brave.Browser", "com.microsoft.edgemac"};
    return ids;
}

std::optional<std::string> page(std::string_view title) {
    const auto t = Text::trimmingWhitespace(title);
    // Tested before the product name below, because that branch ends the search and would turn a
    // join address away when no call word is present.
    if (hasHostPath(t, teamsWorkHost, "/l/meetup-join") ||
        hasHostPath(t, teamsConsumerHost, "/meet"))
        return std::string(teamsPage);
    if (has(t, "Microsoft Teams")) {
        if (isTeamsCall(t))
            return std::string(teamsPage);
        return std::nullopt;
    }
    if (meetTitle().contains(t) || has(t, googleMeetHost))
        return std::string(meetPage);
    if (zoomTitle().contains(t) || hasHostPath(t, zoomWebHost, "/wc/") ||
        hasHostPath(t, zoomWebHost, "/j/"))
        return std::string(zoomPage);
    return std::nullopt;
}

bool isMeetingWindow(std::string_view bundleId, std::string_view title) {
    if (meetingBrowserBundleIds().contains(bundleId))
        return page(title).has_value();
    // The Teams application counts only for its own page kind, while a browser window may show any
    // of the three.
    if (bundleId == teamsAppBundleId)
        return page(title) == teamsPage;
    if (bundleId == zoomBundleId)
        return zoomAppTitle().contains(title);
    return false;
}

std::optional<std::string> meetingTitle(const std::vector<std::string>& windowTitles) {
    for (const auto& title : windowTitles) {
        auto trimmed = Text::trimmingWhitespace(title);
        if (page(trimmed))
            return trimmed;
    }
    return std::nullopt;
}

std::optional<std::string> meetingURL(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    const auto match = meetCode().firstMatch(*text);
    if (!match)
        return std::nullopt;
    return "https://" + std::string(googleMeetHost) + "/" + match->text;
}

std::string withoutBrowserSuffix(std::string_view title) {
    static constexpr std::string_view suffixes[] = {" — Mozilla Firefox", " - Google Chrome",
                                                    " - Chromium", " - Brave", " - Microsoft Edge"};
    const std::string trimmed = Text::trimmingWhitespace(title);
    for (std::string_view suffix : suffixes) {
        if (trimmed.size() > suffix.size() && trimmed.ends_with(suffix))
            return Text::trimmingWhitespace(
                std::string_view(trimmed).substr(0, trimmed.size() - suffix.size()));
    }
    // Returns the title as it came, outer spaces included; only a title that loses a suffix is
    // trimmed.
    return std::string(title);
}

// A coroutine that keeps references to both arguments, so they must outlive the returned task.
Task<std::vector<MeetingWindow>> meetingWindows(const platform::Permissions& permissions,
                                                platform::OnScreenWindows& windows) {
    std::vector<MeetingWindow> found;
    // Without the permission the window list is not requested at all.
    if (!permissions.screenCapturePreflight())
        co_return found;
    std::vector<platform::OnScreenWindow> listed;
    try {
        listed = co_await windows.onScreenWindows();
    } catch (const std::exception&) {
        // An unreadable list is no meeting; the next tick asks again.
        co_return found;
    }
    for (auto& window : listed) {
        if (!window.owner || !isMeetingApplication(*window.owner) || !window.title)
            continue;
        // The owner is read here before it is moved out below; the title is moved only for windows
        // that need no suffix removed.
        std::string title = meetingBrowserBundleIds().contains(*window.owner)
                                ? withoutBrowserSuffix(*window.title)
                                : std::move(*window.title);
        found.push_back(
            {window.id, window.pid, window.bounds, std::move(*window.owner), std::move(title)});
    }
    co_return found;
}

} // namespace korvu::meetings::MeetingDetector
