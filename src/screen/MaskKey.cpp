#include "screen/MaskKey.h"

#include "meetings/MeetingDetector.h"

namespace korvu::screen {

namespace MeetingDetector = meetings::MeetingDetector;

std::optional<std::string> maskKey(std::optional<std::string_view> bundleId,
                                   std::optional<std::string_view> title) {
    if (!bundleId)
        return std::nullopt;
    if (*bundleId == MeetingDetector::zoomBundleId)
        return std::string(MeetingDetector::zoomPage);
    if (*bundleId == MeetingDetector::teamsAppBundleId)
        return std::string(MeetingDetector::teamsPage);
    if (!MeetingDetector::meetingBrowserBundleIds().contains(*bundleId))
        return std::nullopt;
    // A browser whose page cannot be told is masked as Google Meet, the most common page.
    if (title)
        if (std::optional<std::string> page = MeetingDetector::page(*title))
            return page;
    return std::string(MeetingDetector::meetPage);
}

} // namespace korvu::screen
