/*
 * Runs a fixed table of expectations against the meeting detector and the screen masks. Each entry
 * is a variant holding its input and, for most kinds, the expected answer; visiting it with Holds
 * calls the matching rule and compares. The table is walked in order and the walk ends at the
 * first entry that fails. The command's entry point adds the call reader's own rules and turns any
 * failure into an abort, so its success line appears only when everything held.
 */
#include "app/DetectorSelfTest.h"

#include "call/CallReaderRules.h"
#include "meetings/MeetingDetector.h"
#include "screen/MaskKey.h"
#include "screen/ScreenConfig.h"

#include <cstdio>
#include <cstdlib>

namespace korvu::DetectorSelfTest {

namespace {

namespace MeetingDetector = meetings::MeetingDetector;

std::string meetAddress(std::string_view path) {
    return "https://" + std::string(MeetingDetector::googleMeetHost) + std::string(path);
}

// The result points into the caller's string, which must outlive it. A missing text stays missing
// and does not become an empty one.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// One overload for each alternative of Check. std::visit needs them all, so a new kind of check
// does not compile until it has an overload here.
struct Holds {
    bool operator()(const MeetingTitle& c) const {
        return MeetingDetector::meetingTitle(c.titles) == c.expected;
    }
    bool operator()(const MeetingLink& c) const {
        return MeetingDetector::meetingURL(c.text) == c.expected;
    }
    bool operator()(const MeetingWindow& c) const {
        return MeetingDetector::isMeetingWindow(c.bundleId, c.title) == c.expected;
    }
    bool operator()(const PageKind& c) const {
        return MeetingDetector::page(c.title) == c.expected;
    }
    bool operator()(const MaskKey& c) const {
        return screen::maskKey(view(c.bundleId), view(c.title)) == c.expected;
    }
    // Has no expected value to compare: the check holds when the page is among the default masks.
    bool operator()(const DefaultMasks& c) const {
        return screen::ScreenConfig::defaultMasks().contains(c.page);
    }
};

} // namespace

const std::vector<Check>& windowChecks() {
    const std::string meet = "Meet – abc-defg-hij";
    // The middle part matters: with it the Teams app's window counts as a meeting, while "Meet |
    // Microsoft Teams" below is expected not to.
    const std::string teamsMeeting = "Meet | Weekly planning | Microsoft Teams";
    const std::string speakerTest = "Meet | Korvu speaker test | Microsoft Teams";
    // Built once, at the first call, and shared afterwards. Positions count from 0 and are part of
    // the contract, since the tests replace entries by index: "Meet | Microsoft Teams" is 16 as a
    // window and 33 as a page kind. Adding an entry anywhere but at the end shifts those after it.
    static const std::vector<Check> checks{
        // Window titles.
        MeetingTitle{{"Inbox - Gmail", meet}, meet},
        MeetingTitle{{"Google Meet"}, "Google Meet"},
        MeetingTitle{{"Meeting notes - Google Docs"}, std::nullopt},
        MeetingTitle{{"Korvu | Meetings", meetAddress("/abc")}, meetAddress("/abc")},
        MeetingTitle{{}, std::nullopt},
        MeetingLink{meet, meetAddress("/abc-defg-hij")},
        MeetingLink{"Meet – Planning", std::nullopt},
        MeetingWindow{"com.apple.Safari", meet, true},
        MeetingWindow{"org.mozilla.firefox", "Google Meet", true},
        MeetingWindow{"us.zoom.xos", "Zoom Meeting", true},
        MeetingWindow{"us.zoom.xos", "Zoom Webinar", true},
        MeetingWindow{"us.zoom.xos", "Zoom", false},
        MeetingWindow{"com.tinyspeck.slackmacgap", meet, false},
        MeetingWindow{"com.microsoft.teams2", teamsMeeting, true},
        MeetingWindow{"com.microsoft.teams2", "Weekly planning meeting | Microsoft Teams", true},
        MeetingWindow{"com.microsoft.teams2", "Chat | Tavi | Microsoft Teams", false},
        MeetingWindow{"com.microsoft.teams2", "Meet | Microsoft Teams", false},
        MeetingWindow{"com.microsoft.teams2", meet, false},
        MaskKey{"com.microsoft.teams2", teamsMeeting, "teams"},
        MeetingWindow{"com.google.Chrome", meet, true},
        // Page kinds.
        PageKind{meet, "meet"},
        PageKind{"Meeting | Microsoft Teams", "teams"},
        PageKind{"(2) Weekly planning meeting | Microsoft Teams", "teams"},
        PageKind{"Call with Tavi | Microsoft Teams", "teams"},
        PageKind{"Microsoft Teams", std::nullopt},
        PageKind{"Chat | Microsoft Teams", std::nullopt},
        PageKind{"Zoom Meeting", "zoom"},
        PageKind{"(1) Zoom Webinar", "zoom"},
        PageKind{"Zoom", std::nullopt},
        PageKind{"Meeting notes - Google Docs", std::nullopt},
        PageKind{speakerTest, "teams"},
        PageKind{speakerTest + " 🔊", "teams"},
        PageKind{"Meet | Meeting join | Microsoft Teams meeting | Microsoft Teams", "teams"},
        PageKind{"Meet | Microsoft Teams", std::nullopt},
        PageKind{"Chat | Weekly planning meeting | Microsoft Teams", std::nullopt},
        PageKind{"Korvu app's Zoom Meeting", "zoom"},
        PageKind{"Tavi’s Zoom Meeting", "zoom"},
        PageKind{"Notes on the Zoom Meeting", std::nullopt},
        // Browsers and screen masks.
        MaskKey{"com.brave.Browser", speakerTest, "teams"},
        MeetingTitle{{"Inbox - Gmail", "Meeting | Microsoft Teams"}, "Meeting | Microsoft Teams"},
        MeetingTitle{{"Zoom Meeting"}, "Zoom Meeting"},
        MeetingWindow{"com.google.Chrome", "Meeting | Microsoft Teams", true},
        MeetingWindow{"com.apple.Safari", "Zoom Meeting", true},
        MeetingWindow{"com.google.Chrome", "Microsoft Teams", false},
        MeetingLink{"Meeting | Microsoft Teams", std::nullopt},
        MaskKey{"us.zoom.xos", "Zoom Meeting", "zoom"},
        MaskKey{"com.google.Chrome", meet, "meet"},
        MaskKey{"com.google.Chrome", "Meeting | Microsoft Teams", "teams"},
        MaskKey{"com.brave.Browser", "Zoom Meeting", "zoom"},
        MaskKey{"com.google.Chrome", std::nullopt, "meet"},
        MaskKey{"com.apple.Keynote", "Deck", std::nullopt},
        DefaultMasks{"teams"},
    };
    return checks;
}

bool holds(const Check& check) {
    return std::visit(Holds{}, check);
}

std::optional<std::size_t> firstFailure(const std::vector<Check>& checks) {
    // Later entries are not evaluated once one fails. An empty list has no failure.
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (!holds(checks[i]))
            return i;
    return std::nullopt;
}

} // namespace korvu::DetectorSelfTest

namespace korvu {

// The optional is tested for having a value, so a failure at index 0 counts too. The call reader's
// rules run only if the window checks all held.
void checkMeetingDetector() {
    // The first expectation that does not hold stops the run without a word.
    if (DetectorSelfTest::firstFailure(DetectorSelfTest::windowChecks()) ||
        !call::callReaderRuleFailures().empty())
        std::abort();
    // Fixed text, not assembled from single results; reaching this line is what makes it true.
    // fputs adds no line end, so the text carries its own.
    std::fputs("{\"meetingDetector\":\"passed\",\"titleMatcher\":true,\"browsers\":true,"
               "\"zoom\":true,\"processId\":true,\"teamsAndZoomTabs\":true,"
               "\"pageMasks\":true,\"selfMarks\":true}\n",
               stdout);
}

} // namespace korvu
