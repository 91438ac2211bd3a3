/*
 * Checks how window titles and bundle ids are read as meetings. The first tests feed tables of
 * strings to page, isMeetingWindow, meetingTitle, meetingURL and withoutBrowserSuffix, with no
 * loop or platform behind them. The MeetingWindowsList tests run meetingWindows as a task on a
 * hand-driven loop, against a fake permission and a fake window list that each test fills in
 * before it calls list().
 */
#include "core/Error.h"
#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "meetings/MeetingDetector.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/windows/FakeOnScreenWindows.h"
#include "platform/windows/HeadlessOnScreenWindows.h"

#include <gtest/gtest.h>

namespace korvu::meetings {
namespace {

using namespace MeetingDetector;

// Has no trailing slash: the cases append "/" and the code themselves, so inputs and expected
// links share one host.
const std::string meetAddress = "https://meet.google.com";

TEST(MeetingDetector, PageKindsOfTitles) {
    struct Case {
        std::string title;
        // No value means that the title is not a meeting page's.
        std::optional<std::string> kind;
    };
    // Near misses stand beside the hits. For Teams the first part weighs differently by what
    // follows it: "Meet | Korvu speaker test | Microsoft Teams" is a meeting, while "Meet |
    // Microsoft Teams" and "Chat | Weekly planning meeting | Microsoft Teams" are not. The last
    // row holds bytes that are not valid UTF-8, which must not keep "Meet" from being found.
    const std::vector<Case> cases{
        {"Meet – abc-defg-hij", "meet"},
        {"Google Meet", "meet"},
        {meetAddress + "/abc", "meet"},
        {"Meeting notes - Google Docs", std::nullopt},
        {"Meetup planning", std::nullopt}, // "Meet" must end at a word boundary
        {"Zoom Meeting", "zoom"},
        {"(1) Zoom Webinar", "zoom"},
        {"Korvu app's Zoom Meeting", "zoom"},
        {"Tavi’s Zoom Meeting", "zoom"},
        {"Zoom", std::nullopt},
        {"Notes on the Zoom Meeting", std::nullopt},
        {"Zoom Meetings archive", std::nullopt},
        {"https://zoom.us/wc/123456/join", "zoom"},
        {"https://zoom.us/j/123456", "zoom"},
        {"https://zoom.us/pricing", std::nullopt},
        {"Meeting | Microsoft Teams", "teams"},
        {"(2) Weekly planning meeting | Microsoft Teams", "teams"},
        {"Call with Tavi | Microsoft Teams", "teams"},
        {"Meet | Korvu speaker test | Microsoft Teams", "teams"},
        {"Meet | Korvu speaker test | Microsoft Teams 🔊", "teams"},
        {"Meet | Meeting join | Microsoft Teams meeting | Microsoft Teams", "teams"},
        {"MEET NOW | Microsoft Teams", "teams"},
        {"Town Hall: Q3 | Microsoft Teams", "teams"},
        {"Microsoft Teams", std::nullopt},
        {"Chat | Microsoft Teams", std::nullopt},
        {"Meet | Microsoft Teams", std::nullopt},
        {"Chat | Weekly planning meeting | Microsoft Teams", std::nullopt},
        {"Callers list | Microsoft Teams", std::nullopt}, // "call" only as a whole word
        {"Meeting notes | Microsoft Teams meeting recap", "teams"},
        // Only the text before the product name counts.
        {"Planning | Microsoft Teams | meeting", std::nullopt},
        {"اجتماع الفريق | Microsoft Teams", "teams"},
        {"مكالمة مع تافي | Microsoft Teams", "teams"},
        {"الاجتماعات | Microsoft Teams", std::nullopt}, // the Arabic word inside a longer one
        {"https://teams.microsoft.com/l/meetup-join/19%3ameeting", "teams"},
        {"https://teams.live.com/meet/9384", "teams"},
        {"https://teams.microsoft.com/v2/", std::nullopt},
        {"  \tGoogle Meet  ", "meet"},
        {"\nGoogle Meet", std::nullopt}, // line breaks are not trimmed
        {"", std::nullopt},
        {std::string("Meet \xff\xfe broken"), "meet"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page(c.title), c.kind) << c.title;
}

TEST(MeetingDetector, MeetingWindowsByApplication) {
    struct Case {
        std::string bundleId;
        std::string title;
        bool meeting;
    };
    // The same title can count for one application and not for another: "Meet – abc-defg-hij" is a
    // meeting in com.google.Chrome but not in com.microsoft.teams2. The rule for us.zoom.xos is
    // also stricter than page, which takes "Korvu app's Zoom Meeting" while "Tavi's Zoom Meeting"
    // is refused here.
    const std::vector<Case> cases{
        {"com.google.Chrome", "Meet – abc-defg-hij", true},
        {"org.mozilla.firefox", "Zoom Meeting", true},
        {"com.apple.Safari", "Meeting | Microsoft Teams", true},
        {"com.brave.Browser", "Inbox - Gmail", false},
        {"com.microsoft.teams2", "Meet | Weekly planning | Microsoft Teams", true},
        {"com.microsoft.teams2", "Weekly planning meeting | Microsoft Teams", true},
        {"com.microsoft.teams2", "Chat | Tavi | Microsoft Teams", false},
        {"com.microsoft.teams2", "Meet | Microsoft Teams", false},
        {"com.microsoft.teams2", "Meet – abc-defg-hij", false},
        {"us.zoom.xos", "Zoom Meeting", true},
        {"us.zoom.xos", "Zoom Webinar", true},
        {"us.zoom.xos", "Zoom", false},
        {"us.zoom.xos", " Zoom Meeting", false}, // the application's title is not trimmed
        {"us.zoom.xos", "Tavi's Zoom Meeting", false},
        {"com.tinyspeck.slackmacgap", "Meet – abc-defg-hij", false},
        {"", "Google Meet", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isMeetingWindow(c.bundleId, c.title), c.meeting) << c.bundleId << " " << c.title;
}

TEST(MeetingDetector, MeetingTitlesAndLinks) {
    EXPECT_EQ(meetingTitle({"Inbox - Gmail", "Meet – abc-defg-hij"}), "Meet – abc-defg-hij");
    EXPECT_EQ(meetingTitle({"Meeting notes - Google Docs"}), std::nullopt);
    EXPECT_EQ(meetingTitle({}), std::nullopt);
    // The first title is passed over because it is no meeting's, and an address counts as a title
    // and comes back whole.
    EXPECT_EQ(meetingTitle({"Korvu | Meetings", meetAddress + "/abc"}), meetAddress + "/abc");
    // The earlier of two meeting titles wins, and it is returned without the spaces and tab around
    // it.
    EXPECT_EQ(meetingTitle({"  Zoom Meeting \t", "Google Meet"}), "Zoom Meeting");

    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> link;
    };
    // A code is three, four and three lowercase letters. The first one in the text is used,
    // wherever it stands, and a query such as "?authuser=0" is not carried into the link. A letter
    // directly before the code, as in "xabc-defg-hij", rules it out.
    const std::vector<Case> cases{
        {"Meet – abc-defg-hij", meetAddress + "/abc-defg-hij"},
        {meetAddress + "/xyz-abcd-efg?authuser=0", meetAddress + "/xyz-abcd-efg"},
        {"first abc-defg-hij then klm-nopq-rst", meetAddress + "/abc-defg-hij"},
        {"Meet – Planning", std::nullopt},
        {"Meeting | Microsoft Teams", std::nullopt},
        {"Meet – ABC-DEFG-HIJ", std::nullopt},
        {"Meet – abcd-defg-hij", std::nullopt}, // a longer run is no code
        {"xabc-defg-hij", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // The last row has no text, so value_or supplies something to print for it.
    for (const auto& c : cases)
        EXPECT_EQ(meetingURL(c.text), c.link) << c.text.value_or("(none)");
}

TEST(MeetingDetector, BrowserSuffixesLeaveTitles) {
    struct Case {
        std::string title, shown;
    };
    // The separator may be a hyphen or a long dash, and a space after the browser's name does not
    // protect the suffix.
    const std::vector<Case> cases{
        {"Meet – abc-defg-hij — Mozilla Firefox", "Meet – abc-defg-hij"},
        {"Meet – abc-defg-hij - Google Chrome", "Meet – abc-defg-hij"},
        {"Weekly planning meeting | Microsoft Teams - Chromium",
         "Weekly planning meeting | Microsoft Teams"},
        {"Zoom Meeting - Brave", "Zoom Meeting"},
        {"Meet – abc-defg-hij - Microsoft Edge ", "Meet – abc-defg-hij"},
        {"Meet – abc-defg-hij", "Meet – abc-defg-hij"},
        // Only at the end, and never the whole title.
        {"Notes - Google Chrome tips", "Notes - Google Chrome tips"},
        {" — Mozilla Firefox", " — Mozilla Firefox"},
        {"Mozilla Firefox", "Mozilla Firefox"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutBrowserSuffix(c.title), c.shown) << c.title;
    // The stripped title must still be one that page recognises, since the two are applied one
    // after the other.
    EXPECT_EQ(page(withoutBrowserSuffix("Meet – abc-defg-hij — Mozilla Firefox")), "meet");
}

// Holds the fakes for one test. Their state lasts between calls of list(), so a test can change a
// field and list again, and windows.queries keeps counting.
class MeetingWindowsList : public ::testing::Test {
protected:
    std::vector<MeetingWindow> list() {
        auto listed = spawn(loop, meetingWindows(permissions, windows));
        loop.runUntilIdle();
        // A task still waiting once the loop is idle is recorded as a failure here, before its
        // result is read.
        EXPECT_TRUE(listed.isDone());
        return listed.result();
    }

    ManualLoop loop;
    platform::FakePermissions permissions;
    platform::FakeOnScreenWindows windows;
};

TEST_F(MeetingWindowsList, KeepsTitledWindowsOfMeetingApplicationsInOrder) {
    permissions.screenCapture = true;
    const auto frame = platform::makeRect(10, 20, 800, 600);
    // Windows 2, 3 and 4 drop out: one has no bundle id, one belongs to an application that is not
    // listed, one has no title. Window 5 stays, because an empty title is still a title. Windows 1
    // and 6 stay although their titles are no meeting's, so the list is chosen by application and
    // not by title.
    windows.windows = {
        {1, 100, "com.google.Chrome", "Inbox - Gmail", frame, 0},
        {2, 101, std::nullopt, "Desktop", frame, -2147483624},
        {3, 102, "com.tinyspeck.slackmacgap", "Meet – abc-defg-hij", frame, 0},
        {4, 103, "us.zoom.xos", std::nullopt, frame, 0},
        {5, 103, "us.zoom.xos", "", frame, 3},
        {6, 104, "com.microsoft.teams2", "Chat | Microsoft Teams", frame, 0},
        {7, 105, "org.mozilla.firefox", "Meet – abc-defg-hij — Mozilla Firefox", frame, 0},
        {8, 104, "com.microsoft.teams2", "Meeting | Microsoft Teams - Microsoft Edge", frame, 0},
    };
    // A browser's own suffix goes; another application's title stays as it is.
    const std::vector<MeetingWindow> expected{
        {1, 100, frame, "com.google.Chrome", "Inbox - Gmail"},
        {5, 103, frame, "us.zoom.xos", ""},
        {6, 104, frame, "com.microsoft.teams2", "Chat | Microsoft Teams"},
        {7, 105, frame, "org.mozilla.firefox", "Meet – abc-defg-hij"},
        {8, 104, frame, "com.microsoft.teams2", "Meeting | Microsoft Teams - Microsoft Edge"},
    };
    // Comparing whole vectors checks the order as well as each window's id, pid, frame and texts.
    EXPECT_EQ(list(), expected);
}

TEST_F(MeetingWindowsList, NoneWithoutThePreflightOrWhenTheListFails) {
    windows.windows = {{1, 100, "com.google.Chrome", "Google Meet", {}, 0}};
    permissions.screenCapture = false;
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(windows.queries, 0); // the window system is not asked without the grant

    permissions.screenCapture = true;
    // The grant is now there and the reading itself fails. The count going from 0 to 1 tells this
    // empty list from the one above, where no query was made.
    windows.failure = Error("Windows", 1, "the window list cannot be read");
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(windows.queries, 1);

    // The same window is listed once the failure is cleared, so neither empty result came from the
    // window's own data.
    windows.failure.reset();
    EXPECT_EQ(list().size(), 1u);

    // Spawned directly because list() is tied to the fixture's fake. The grant is still set, so
    // the empty result comes from the headless list.
    platform::HeadlessOnScreenWindows headless;
    auto listed = spawn(loop, meetingWindows(permissions, headless));
    loop.runUntilIdle();
    EXPECT_TRUE(listed.result().empty());
}

} // namespace
} // namespace korvu::meetings
