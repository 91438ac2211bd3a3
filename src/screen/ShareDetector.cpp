/*
 * Turns one snapshot of windows and displays into a single verdict by trying the evidence in a
 * fixed order and returning at the first hit. It begins with the badge, then takes Zoom's border,
 * Zoom's toolbar, the Chrome bar and at last the titles of meeting windows. Evidence that names
 * the shared window or display thus comes before evidence that merely shows something is shared.
 * No state is kept between calls, and where several windows fit a rule, their order in the
 * snapshot decides unless the rule ranks them.
 */
#include "screen/ShareDetector.h"

#include "core/text/Regex.h"
#include "meetings/MeetingDetector.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace korvu::screen {

std::string ShareTarget::label() const {
    if (const auto* w = std::get_if<Window>(&value))
        return "window:" + std::to_string(w->id);
    if (const auto* d = std::get_if<Display>(&value))
        return "display:" + std::to_string(d->id);
    return "ambiguous";
}

std::string ShareVerdict::label() const {
    if (const auto* m = std::get_if<MeetingWindow>(&value))
        return "meetingWindow:" + std::to_string(m->id);
    if (const auto* o = std::get_if<OtherParticipantSharing>(&value))
        return "otherParticipantSharing:" + std::to_string(o->meetingWindow);
    if (const auto* u = std::get_if<UserSharing>(&value))
        return "userSharing:" + u->target.label();
    return "none";
}

namespace ShareDetector {
namespace {

bool matches(const std::string& pattern, const std::string& title) {
    return Regex(pattern, Regex::Options{.caseInsensitive = true}).contains(title);
}

// Minimum edges inside, maximum edges outside.
bool containsPoint(const platform::Rect& r, double x, double y) {
    return x >= r.minX() && x < r.maxX() && y >= r.minY() && y < r.maxY();
}

} // namespace

// The owner's bundle id is enough, whatever the title and size. Under any other owner the title
// and both measures have to fit together.
bool isBadge(const WindowRecord& window, const ScreenConfig::ShareSignals& signals) {
    if (window.bundleId == signals.badgeOwner)
        return true;
    return window.title == signals.badgeTitle &&
           signals.badgeWidth.contains(window.frame.width()) &&
           signals.badgeHeight.contains(window.frame.height());
}

// The tolerance applies to left, top, width and height one by one and includes its limit. The far
// edges can therefore differ by twice as much: left and width each off by 2 put the right edge off
// by 4.
bool framesMatch(const platform::Rect& a, const platform::Rect& b, double tolerance) {
    return std::abs(a.minX() - b.minX()) <= tolerance &&
           std::abs(a.minY() - b.minY()) <= tolerance &&
           std::abs(a.width() - b.width()) <= tolerance &&
           std::abs(a.height() - b.height()) <= tolerance;
}

ShareVerdict detect(const std::vector<WindowRecord>& windows,
                    const std::vector<DisplayRecord>& displays, const std::string& ownBundleId,
                    const ScreenConfig& config) {
    const ScreenConfig::ShareSignals& s = config.shareSignals;
    // Later rules draw their windows from this list, so hidden and own windows can be neither
    // evidence nor the shared window.
    std::vector<WindowRecord> candidates;
    for (const WindowRecord& w : windows)
        if (w.onScreen && w.bundleId != ownBundleId)
            candidates.push_back(w);
    std::vector<WindowRecord> meetingWindows;
    for (const WindowRecord& w : candidates)
        if (meetings::MeetingDetector::isMeetingWindow(w.bundleId, w.title))
            meetingWindows.push_back(w);

    // The system's sharing badge sits on the shared window: the smallest window under its
    // centre.
    for (const WindowRecord& badge : candidates) {
        if (!isBadge(badge, s))
            continue;
        const double x = badge.frame.midX(), y = badge.frame.midY();
        const WindowRecord* smallest = nullptr;
        for (const WindowRecord& w : candidates) {
            // Other badges are left out as well, or a small one lying under the centre would win
            // as the smallest window.
            if (w.id == badge.id || isBadge(w, s) || !containsPoint(w.frame, x, y))
                continue;
            // Strictly smaller, so of two windows with equal area the earlier one stays.
            if (!smallest || w.frame.width() * w.frame.height() <
                                 smallest->frame.width() * smallest->frame.height())
                smallest = &w;
        }
        // A badge with nothing under it decides nothing. The search goes on with the next badge
        // and then with the rules below.
        if (smallest)
            return ShareVerdict::userSharing(ShareTarget::window(smallest->id));
    }

    // Meeting windows are kept out, since one that fills a display would otherwise pass for a
    // border around it.
    std::vector<WindowRecord> zoomWindows;
    for (const WindowRecord& w : candidates)
        if (w.bundleId == s.zoomBundleId &&
            std::find(meetingWindows.begin(), meetingWindows.end(), w) == meetingWindows.end())
            zoomWindows.push_back(w);
    // Zoom draws a border window around what is shared.
    for (const WindowRecord& zoom : zoomWindows) {
        // Displays are tried before windows, so a border around a window that fills the display
        // counts as sharing the display.
        for (const DisplayRecord& d : displays)
            if (framesMatch(d.frame, zoom.frame, s.frameTolerance))
                return ShareVerdict::userSharing(ShareTarget::display(d.id));
        for (const WindowRecord& w : candidates)
            if (w.bundleId != s.zoomBundleId && framesMatch(w.frame, zoom.frame, s.frameTolerance))
                return ShareVerdict::userSharing(ShareTarget::window(w.id));
    }
    // A loop of its own, so that the border of any Zoom window is tried before a toolbar, which
    // does not tell what is shared.
    for (const WindowRecord& zoom : zoomWindows)
        if (matches(s.zoomShareToolbar, zoom.title))
            return ShareVerdict::userSharing(ShareTarget::ambiguous());

    for (const WindowRecord& w : candidates) {
        if (!matches(s.chromeBar, w.title))
            continue;
        // The title may say that a screen is shared but not which one, so the display is named
        // only when there is exactly one. With none or several the target stays ambiguous.
        if (matches(s.chromeScreen, w.title) && displays.size() == 1)
            return ShareVerdict::userSharing(ShareTarget::display(displays.front().id));
        return ShareVerdict::userSharing(ShareTarget::ambiguous());
    }

    // The first window whose title fits either pattern decides. Within one window the user's own
    // sharing is tested first, so a title that fits both counts as the user's.
    for (const WindowRecord& w : meetingWindows) {
        if (matches(s.youArePresenting, w.title))
            return ShareVerdict::userSharing(ShareTarget::ambiguous());
        if (matches(s.meetPresenting, w.title))
            return ShareVerdict::otherParticipantSharing(w.id);
    }
    // Nobody is seen sharing; of several meeting windows the first in the snapshot is reported.
    if (!meetingWindows.empty())
        return ShareVerdict::meetingWindow(meetingWindows.front().id);
    return ShareVerdict::none();
}

} // namespace ShareDetector
} // namespace korvu::screen
