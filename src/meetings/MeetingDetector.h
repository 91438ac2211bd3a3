#pragma once

#include "core/async/Task.h"
#include "meetings/MeetingWindow.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::platform {
class OnScreenWindows;
class Permissions;
} // namespace korvu::platform

namespace korvu::meetings {

// Whether a meeting is on screen and what kind of meeting page a window shows. Everything but
// meetingWindows() is a pure function and may run on any thread.
namespace MeetingDetector {

// Browsers whose windows may hold a web meeting.
const std::set<std::string, std::less<>>& meetingBrowserBundleIds();
inline constexpr std::string_view zoomBundleId = "us.zoom.xos";
inline constexpr std::string_view teamsAppBundleId = "com.microsoft.teams2";

// The outside services' hosts.
inline constexpr std::string_view googleMeetHost = "meet.google.com";
inline constexpr std::string_view teamsWorkHost = "teams.microsoft.com";
inline constexpr std::string_view teamsConsumerHost = "teams.live.com";
inline constexpr std::string_view zoomWebHost = "zoom.us";

// Page kinds, shared with the call readers and the screen masks.
inline constexpr std::string_view teamsPage = "teams";
inline constexpr std::string_view meetPage = "meet";
inline constexpr std::string_view zoomPage = "zoom";

// The on-screen windows of the meeting browsers and applications that have a title, in the
// window system's order; none without the screen-capture pre-flight or when the list cannot be
// read. Browser windows' titles come without the browser's own suffix. Titles are not tested
// here: callers apply isMeetingWindow().
Task<std::vector<MeetingWindow>> meetingWindows(const platform::Permissions& permissions,
                                                platform::OnScreenWindows& windows);

bool isMeetingWindow(std::string_view bundleId, std::string_view title);
// "teams", "meet", "zoom" or none, from the trimmed title.
std::optional<std::string> page(std::string_view title);
// The first title (trimmed) that has a page kind.
std::optional<std::string> meetingTitle(const std::vector<std::string>& windowTitles);
// The Google Meet link of the first meeting code in a title or join link.
std::optional<std::string> meetingURL(std::optional<std::string_view> text);
// The title without the name a Linux browser appends to its windows' titles (" — Mozilla
// Firefox", " - Google Chrome", ...); other titles unchanged.
std::string withoutBrowserSuffix(std::string_view title);

} // namespace MeetingDetector
} // namespace korvu::meetings
