/*
 * Checks the reminder and linking rules against a fixed clock, so that limits can be tested to the
 * second. event() builds events by their offset from that clock, and they share one join link
 * unless a test gives another, so differences in time, id or recording decide the outcome. The
 * Arabic fixture changes the process-wide language and restores English, which the wording tests
 * rely on. The day test uses its own times and named zones, independent of the machine's zone.
 */
#include "core/text/L.h"
#include "meetings/CalendarNudge.h"

#include <gtest/gtest.h>

namespace korvu::meetings {
namespace {

using namespace std::chrono;
using namespace CalendarNudge;

// 09:00 UTC on 1 March 2026; the offsets passed to event() count from here.
const Time now = sys_days(year(2026) / 3 / 1) + hours(9);

// A negative startsIn means the event has already begun, and lasts counts from its start, not from
// now. With -7200 and 7199 it ended one second ago.
CalendarEvent event(std::string id, seconds startsIn, seconds lasts = seconds(1800),
                    std::optional<std::string> joinUrl = "https://meet.google.com/abc-defg-hij") {
    CalendarEvent e;
    e.id = std::move(id);
    e.title = "Planning";
    e.startsAt = now + startsIn;
    e.endsAt = e.startsAt + lasts;
    e.joinUrl = std::move(joinUrl);
    return e;
}

TEST(CalendarNudge, WindowAndLinkBoundaries) {
    struct Case {
        seconds startsIn;
        seconds lasts;
        bool within;
        bool linkable;
    };
    // The limits are tested in pairs one second apart: 300 and 301 for the lead, 600 and 601 for
    // linking, -599 and -600 for the grace. In the case of -60 and 60 the start is well within the
    // grace, so the end alone takes it out of the window.
    const std::vector<Case> cases{
        {seconds(300), seconds(1800), true, true},
        {seconds(301), seconds(1800), false, true},
        {seconds(600), seconds(1800), false, true},
        {seconds(601), seconds(1800), false, false},
        {seconds(-599), seconds(1800), true, true},
        {seconds(-600), seconds(1800), false, true},
        {seconds(-7200), seconds(7200), false, true}, // ends right now: still linkable
        {seconds(-7200), seconds(7199), false, false},
        {seconds(-60), seconds(60), false, true}, // ended now: out of the window
        {seconds(-120), seconds(60), false, false},
    };
    for (const auto& c : cases) {
        const auto e = event("e", c.startsIn, c.lasts);
        EXPECT_EQ(isWithinWindow(e, now), c.within) << c.startsIn.count();
        EXPECT_EQ(isLinkable(e, now), c.linkable) << c.startsIn.count();
    }
}

TEST(CalendarNudge, DueIsTheEarliestCandidateNotRemindedOf) {
    auto withRecording = event("a-recorded", seconds(0));
    withRecording.meetingId = "m1";
    // Neither the list order nor the smallest id gives the right answer here. The recorded event
    // and the one without a link start earliest but are no candidates, d-same stands before c-same
    // so that the tie needs the id, and "far" is 900 s away, beyond the 300 s lead.
    const std::vector<CalendarEvent> events{
        event("z-later", seconds(200)),
        withRecording,
        event("b-no-link", seconds(0), seconds(1800), std::nullopt),
        event("d-same", seconds(100)),
        event("c-same", seconds(100)),
        event("far", seconds(900)),
    };
    EXPECT_EQ(due(events, now, {}, true)->id, "c-same");
    EXPECT_EQ(due(events, now, {"c-same"}, true)->id, "d-same");
    EXPECT_EQ(due(events, now, {"c-same", "d-same"}, true)->id, "z-later");
    // Only "far" is left as a candidate by now, and it is outside the window.
    EXPECT_EQ(due(events, now, {"c-same", "d-same", "z-later"}, true), std::nullopt);
    EXPECT_EQ(due(events, now, {}, false), std::nullopt);
    EXPECT_EQ(due({}, now, {}, true), std::nullopt);
}

TEST(CalendarNudge, TimingFollowsTheClock) {
    struct Case {
        seconds startsIn;
        std::string timing;
    };
    const std::vector<Case> cases{
        {seconds(1), "starts in 1 min"},      {seconds(30), "starts in 1 min"},
        {seconds(89), "starts in 1 min"},     {seconds(90), "starts in 2 min"}, // halves round up
        {seconds(150), "starts in 3 min"},    {seconds(300), "starts in 5 min"},
        {seconds(0), "starting now"},         {seconds(-30), "starting now"},
        {seconds(-59), "starting now"},       {seconds(-60), "started 1 min ago"},
        {seconds(-119), "started 1 min ago"}, {seconds(-599), "started 9 min ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timing(event("e", c.startsIn), now), c.timing) << c.startsIn.count();
    // event() takes whole seconds, so the half second is subtracted directly. At 59.5 s the first
    // minute is not over, and rounding to 60 s would give "started 1 min ago".
    auto almostAMinute = event("e", seconds(0));
    almostAMinute.startsAt -= milliseconds(59500);
    EXPECT_EQ(timing(almostAMinute, now), "starting now");

    const auto soon = event("e", seconds(150));
    EXPECT_EQ(label(soon, now), "Planning · starts in 3 min");
    EXPECT_EQ(notificationBody(soon, now), "Starts in 3 min");
    // 600 s after the start is outside the reminder window, yet the text is still made: the
    // wording does not test the window.
    EXPECT_EQ(notificationBody(event("e", seconds(-600)), now), "Started 10 min ago");

    EXPECT_EQ(notificationBody(event("e", seconds(0)), now), "Starting now");
}

// The language is process-wide: each test puts it back.
class CalendarNudgeArabic : public ::testing::Test {
protected:
    void SetUp() override { L::setLanguage("ar"); }
    // Runs after a failed assertion too, so a failure here does not leave later tests with Arabic
    // texts.
    void TearDown() override { L::setLanguage("en"); }
};

// Arabic letters have no case: a first letter of several bytes comes through whole.
TEST_F(CalendarNudgeArabic, TimingFollowsTheInterfaceLanguage) {
    // 10 s is raised to one minute, which the Arabic text words without a numeral; the count of 10
    // below is written with one.
    EXPECT_EQ(timing(event("e", seconds(10)), now), "يبدأ خلال دقيقة");
    EXPECT_EQ(notificationBody(event("e", seconds(10)), now), "يبدأ خلال دقيقة");
    EXPECT_EQ(notificationBody(event("e", seconds(0)), now), "يبدأ الآن");
    EXPECT_EQ(label(event("e", seconds(-600)), now), "Planning · بدأ قبل 10 دقائق");
}

TEST(CalendarNudge, LastTimeLinkNeedsEarlierNotesAndAPageId) {
    // Each step changes one thing: no earlier notes, a count of 0, a count of 2, and then an id
    // with a slash, which is no page id.
    auto e = event("evt-1", seconds(0));
    EXPECT_FALSE(remindsOfLastTime(e));
    e.earlier = CalendarEvent::Earlier{0};
    EXPECT_FALSE(remindsOfLastTime(e));
    e.earlier = CalendarEvent::Earlier{2};
    EXPECT_TRUE(remindsOfLastTime(e));
    e.id = "evt/1";
    EXPECT_FALSE(remindsOfLastTime(e));
}

TEST(CalendarNudge, CallKeys) {
    struct Case {
        std::string link;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases{
        {"meet.google.com/abc-defg-hij", "meet.google.com/abc-defg-hij"},
        {" HTTPS://WWW.Meet.Google.com/abc-defg-hij/?authuser=0#x \n",
         "meet.google.com/abc-defg-hij"},
        {"https://zoom.us/j/123#frag?q", "zoom.us/j/123"},
        {"https://zoom.us/j/123?pwd=a#frag", "zoom.us/j/123"},
        {"https://a.example/x://y", "a.example/x://y"},
        {"https:////", std::nullopt},
        {"   ", std::nullopt},
        {"https://?q=1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callKey(c.link), c.key) << c.link;
}

TEST(CalendarNudge, EventMatchingNeedsExactlyOneLinkableCall) {
    const std::string link = "https://meet.google.com/abc-defg-hij";
    auto recorded = event("recorded", seconds(0));
    recorded.meetingId = "m";
    const std::vector<CalendarEvent> one{
        event("soon", seconds(300), seconds(1800), "https://www.meet.google.com/abc-defg-hij/"),
        event("other", seconds(0), seconds(1800), "https://meet.google.com/klm-nopq-rst"),
        event("too-early", seconds(601), seconds(1800), link),
        event("ended", seconds(-3600), seconds(1800), link),
        recorded,
    };
    EXPECT_EQ(eventMatching(link, one, now)->id, "soon");
    EXPECT_EQ(eventMatching(std::nullopt, one, now), std::nullopt);
    EXPECT_EQ(eventMatching("https://", one, now), std::nullopt);

    auto twice = one;
    // Began a minute ago and still runs, so it is linkable beside "soon" and the match becomes
    // ambiguous.
    twice.push_back(event("again", seconds(-60), seconds(1800), link));
    EXPECT_EQ(eventMatching(link, twice, now), std::nullopt);
}

TEST(CalendarNudge, RemindedEventsAreForgottenAtLocalMidnight) {
    const DayCalendar riyadh("Asia/Riyadh"); // UTC+3, no daylight saving
    // 20:59:59 UTC is 23:59:59 in Riyadh; one second later the day changes there.
    const Time lateEvening = sys_days(year(2026) / 3 / 1) + hours(20) + minutes(59) + seconds(59);
    Nudged nudged;
    nudged.insert("e1", lateEvening, riyadh);
    // Midnight in Riyadh is 21:00 UTC on the day before, hence the three hours taken off.
    EXPECT_EQ(nudged.day, sys_days(year(2026) / 3 / 1) - hours(3));
    // 23:59:59.999 local time still belongs to the old day, so the id stays.
    nudged.reset(lateEvening + milliseconds(999), riyadh);
    EXPECT_EQ(nudged.ids, std::set<std::string>{"e1"});
    nudged.reset(lateEvening + seconds(1), riyadh);
    EXPECT_TRUE(nudged.ids.empty());
    EXPECT_EQ(nudged.day, sys_days(year(2026) / 3 / 2) - hours(3));

    // The same instant is still the first day in UTC.
    Nudged utc;
    utc.insert("e1", lateEvening, DayCalendar("UTC"));
    utc.reset(lateEvening + seconds(1), DayCalendar("UTC"));
    EXPECT_EQ(utc.ids, std::set<std::string>{"e1"});

    // A day with a daylight-saving change still starts at its local midnight.
    const DayCalendar newYork("America/New_York");
    const Time afterChange = sys_days(year(2026) / 3 / 8) + hours(18); // 14:00 EDT
    // At midnight New York was still at UTC-5, so the day starts at 05:00 UTC. Taking 14 hours off
    // 18:00 UTC would give 04:00, an hour early.
    EXPECT_EQ(newYork.startOfDay(afterChange), sys_days(year(2026) / 3 / 8) + hours(5));
}

} // namespace
} // namespace korvu::meetings
