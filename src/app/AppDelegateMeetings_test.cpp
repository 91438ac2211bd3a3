/*
 * Runs a launched delegate against fakes on a simulated clock and checks what it offers on the
 * companion bar, in notifications and in the browser when a call or a calendar event comes up. A
 * test scripts the inputs (microphone holders, windows on screen, the calendar reply), moves the
 * loop forward and reads the outcome from the bar, the delegate and the recorders in the fakes.
 * The fixture keeps that script in plain members which the service handler reads at each request,
 * so events meant for the first fetch must be planned before the launch. Event times count from an
 * instant taken before launch, while the delegate compares them with a clock that has since moved.
 * The parameterised suite at the end follows the same offers into the body sent when a recording
 * starts.
 */
#include "app/AppDelegate.h"
#include "app/CapturePorts.h"
#include "app/testing/CaptureHarness.h"
#include "app/testing/LaunchFixture.h"
#include "bar/CompanionBar.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "meetings/WorkspacePage.h"

#include <ctime>
#include <gtest/gtest.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using bar::CompanionState;
using meetings::CalendarEvent;
namespace CalendarNudge = meetings::CalendarNudge;
using Date = AppDelegate::Date;

// The tests use this text both as the microphone holder and as the window owner, so that a window
// can be tied to the application in the call.
const std::string chrome = "com.google.Chrome";
const std::string meetLink = "https://meet.google.com/abc-defg-hij";
// Carries the same meeting code as meetLink. The scripted windows hold a title but no address, so
// an offer's link has to be built from this code and still compare equal to meetLink.
const std::string meetTitle = "Meet – abc-defg-hij";
const std::string otherLink = "https://meet.google.com/xyz-wxyz-xyz";

// Formats in UTC, as the literal Z claims, and drops fractions of a second. The result is 20
// characters plus the terminator, which fits the buffer of 32.
std::string iso(Date time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// One event of the scripted calendar. The times are offsets, turned into dates by reply() against
// t0.
struct Planned {
    std::string id;
    std::string title;
    std::chrono::seconds startsIn; // from the fixture's start
    std::chrono::seconds lasts = 1h;
    // An empty optional leaves the key out of the reply altogether; it is not sent as null.
    std::optional<std::string> joinUrl = meetLink;
    // Sent as the count under "earlier". The reminder test gives 2 and then expects the bar to
    // show its link to the last time.
    int earlier = 0;
};

// A launched delegate, signed in (the service wants no sign-in), whose detector reads fakes and
// whose service answers "/calendar/events" with `planned`.
class Meetings : public testing::LaunchFixture {
protected:
    // Read anew for each calendar request, so a change made after the launch shows up at the next
    // fetch.
    std::vector<Planned> planned;
    // Goes with whichever body is sent: a 503 still carries the planned events, which shows that
    // the status alone makes the delegate drop them.
    int calendarStatus = 200;
    std::optional<std::string> calendarBody; // none: made from `planned`
    // Shared with the delegate through its ports, so a test can read which links were opened.
    std::shared_ptr<platform::FakeBrowserOpener> links =
        std::make_shared<platform::FakeBrowserOpener>();
    // Taken once in SetUp and never moved, so an event keeps its dates however often it is
    // fetched.
    Date t0;

    // The base has to run first, because the loop, the service fake and the permissions used here
    // belong to it. Requests are told apart by the end of their URL, and one that matches none of
    // the three gets a 404.
    void SetUp() override {
        LaunchFixture::SetUp();
        t0 = loop.clock().wallNow();
        serviceApi.setHandler([this](const http::Request& r) -> http::Outcome {
            if (r.url.ends_with("/calendar/events"))
                return service::FakeApiTransport::reply(calendarStatus,
                                                        calendarBody.value_or(reply()));
            if (r.url.ends_with("/deletions"))
                return service::FakeApiTransport::reply(200, "[]");
            if (r.url.ends_with("/settings"))
                return service::FakeApiTransport::reply(200, "{}");
            return service::FakeApiTransport::reply(404, "{}");
        });
        // macOS gives out the titles of other applications' windows only when screen capture is
        // allowed, and the offers here depend on titles.
        windowPermissions->screenCapture = true;
    }

    // Builds the calendar body from `planned`. With startsIn at 290 s and the default hour, an
    // event runs from t0 + 290 s to t0 + 3890 s, whatever the clock says when the request arrives.
    std::string reply() const {
        nlohmann::json events = nlohmann::json::array();
        for (const Planned& p : planned) {
            nlohmann::json e = {{"id", p.id},
                                {"provider", "googleMeet"},
                                {"title", p.title},
                                {"startsAt", iso(t0 + p.startsIn)},
                                {"endsAt", iso(t0 + p.startsIn + p.lasts)},
                                {"participants", nlohmann::json::array()},
                                {"earlier", {{"count", p.earlier}}}};
            if (p.joinUrl)
                e["joinUrl"] = *p.joinUrl;
            events.push_back(e);
        }
        return nlohmann::json({{"events", events}}).dump();
    }

    // The opener must be in the ports before the launch takes them. Advancing by restoreLatency
    // completes the session restore, and the first calendar fetch comes with it, so callers find
    // the events already loaded.
    void start() {
        AppDelegate::Ports p = ports();
        p.bridge.opener = links;
        launchWith(std::move(p));
        loop.advance(restoreLatency);
        // A failed assertion leaves only this helper, as gtest's ASSERT returns from the function
        // it stands in; the calling test still runs on.
        ASSERT_TRUE(session->restored() && session->signedIn());
        ASSERT_TRUE(bar);
    }

    Date now() { return loop.clock().wallNow(); }
    const CompanionState& barState() { return bar->state(); }
    // Empty for each state other than Suggested, not just for Idle. Tests that mean an idle bar
    // therefore check the state itself.
    std::optional<std::string> suggestion() {
        const auto* s = barState().as<CompanionState::Suggested>();
        return s ? std::optional<std::string>(s->title) : std::nullopt;
    }
    // Counts since the launch and is not reset, so tests compare it with a value saved earlier.
    std::size_t calendarRequests() const { return sentAt("/calendar/events").size(); }

    // Replaces the whole screen, so show({}) empties it. Ids start again at 1 on each call and
    // follow the order of the list.
    void show(std::vector<std::pair<std::string, std::string>> windows) {
        onScreen->windows.clear();
        std::uint32_t id = 1;
        for (auto& [owner, title] : windows)
            onScreen->windows.push_back({id++, 100, owner, title, {0, 0, 800, 600}, 0});
    }
    // Moves time by exactly one sampling interval, so the detector runs once. The release and
    // one-minute checks below put that interval at 5 s.
    void tick() { loop.advance(AppDelegate::detectorInterval); }
    // The page signed in: the session adopts its cookie.
    void signInFromThePage() {
        http::Cookie cookie;
        cookie.name = "__Secure-better-auth.session_token";
        cookie.value = "page-secret";
        cookie.domain = "127.0.0.1";
        web->store.cookies = {cookie};
        // adopt() is only spawned here. The advance lets it finish, together with the calendar
        // fetch that follows a sign-in, so callers can check both straight away.
        spawn(loop, session->adopt(web));
        loop.advance(restoreLatency);
    }
};

// A bar preview samples nothing, fetches no calendar and registers no notification category.
TEST_F(Meetings, ABarPreviewRunsNoDetectionOrCalendar) {
    arguments = {"korvu", "--bar-preview", "recording"};
    // A holder and a matching window are in place, so zero window queries later on mean that the
    // detector never ran, not that it found nothing.
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    launch();
    EXPECT_FALSE(delegate->detectsMeetings());
    loop.advance(2min);
    // Calls the refresh directly as well: a preview has to turn it away inside refreshCalendar(),
    // not merely go without the timer.
    spawn(loop, delegate->refreshCalendar());
    loop.runUntilIdle();
    EXPECT_EQ(onScreen->queries, 0);
    EXPECT_EQ(calendarRequests(), 0u);
    EXPECT_TRUE(userNotifications->categories().empty());
}

TEST_F(Meetings, OffersFollowTheMicrophoneAndTheWindowsOnTheBar) {
    start();
    // A Meet window: offered on the first tick, with its title and link.
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    tick();
    EXPECT_EQ(suggestion(), meetTitle);
    EXPECT_EQ(bar->suggestionURL, meetLink);
    EXPECT_EQ(delegate->offerShown(), chrome);
    EXPECT_EQ(delegate->titleOnScreen(), meetTitle);

    // Released: still up 5 s after the last hold, down at 10 s.
    holders->set(std::vector<platform::MicrophoneHolder>{});
    // With the window gone too, the title still on the bar after the next tick comes from the
    // offer already made, not from a new reading.
    show({});
    tick();
    EXPECT_EQ(suggestion(), meetTitle);
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(bar->suggestionURL, std::nullopt);
    EXPECT_EQ(delegate->offerShown(), std::nullopt);

    // The microphone alone: "Meeting detected" a minute after the hold began, not sooner.
    holders->set({{{11, "us.zoom.xos"}}});
    // The hold counts from the first tick that sees it. With 5 s ticks the twelfth falls 55 s
    // later and must stay idle; the thirteenth reaches 60 s and brings the offer.
    for (int i = 0; i < 12; ++i) {
        tick();
        ASSERT_TRUE(barState().is<CompanionState::Idle>()) << i;
    }
    tick();
    EXPECT_EQ(suggestion(), L::t("bar.meetingDetected"));
    // No window was on screen, so there was neither a title to show nor a code to build a link
    // from.
    EXPECT_EQ(bar->suggestionURL, std::nullopt);

    // Dismissed: the next tick finds the bar idle and offers nothing settled.
    bar->dismissPressed();
    // Zoom still holds the microphone here, so the idle bar is due to the dismissal and not to the
    // call having ended.
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
}

TEST_F(Meetings, RecordingsBusyFlowsAndUnreadableHoldersOfferNothing) {
    testing::RecordingDriver& driver = driveCapture();
    start();
    // During a recording every call is settled: nothing is offered when it ends.
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    // This tick has to fall inside the recording, since it is what settles Chrome's call. Chrome
    // keeps the microphone after the discard, yet the tick that follows offers nothing.
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Recording>());
    delegate->discardCapture();
    ASSERT_TRUE(driver.settle());
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());

    // A busy capture flow shows nothing but settles nothing either: a discard waiting for the
    // service, the bar already free.
    show({{chrome, meetTitle}, {"us.zoom.xos", "Zoom Meeting"}});
    // Chrome is already settled, so Zoom is the only application left to offer. tick() is not
    // called while the second recording runs; that would settle Zoom too, and the offer expected
    // at the end could not come.
    holders->set({{{10, chrome}, {11, "us.zoom.xos"}}});
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    // Keeps the discard request unanswered. That gives the state under test: isRecording() is
    // already false while captureBusy() is still true.
    driver.hold("/discard");
    delegate->discardCapture();
    ASSERT_TRUE(driver.pumpUntil([&] { return !delegate->isRecording(); }));
    ASSERT_TRUE(delegate->captureBusy());
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    ASSERT_TRUE(driver.release());
    tick();
    // The offer arrives on the first tick after the flow is free, which shows that the tick during
    // the busy flow did not use it up.
    EXPECT_EQ(suggestion(), "Zoom Meeting");

    // An unreadable holder list ends the tick before the windows are read.
    const int queries = onScreen->queries;
    // No list at all means the holders could not be read. An empty list, as in the test above,
    // means nobody holds the microphone and starts taking the offer down.
    holders->set(std::nullopt);
    show({});
    tick();
    EXPECT_EQ(onScreen->queries, queries);
    // The screen is empty by now, so this is the title from the last tick that read the windows.
    // It is Chrome's, the first in the list, although the offer is Zoom's.
    EXPECT_EQ(delegate->titleOnScreen(), meetTitle);
    EXPECT_EQ(suggestion(), "Zoom Meeting");
}

TEST_F(Meetings, TheRefreshKeepsTwoHoursAheadAndAsksForNotificationsOnce) {
    // Fetched when the restore ends.
    const auto fetchedAt = std::chrono::duration_cast<std::chrono::seconds>(restoreLatency);
    // The two-hour limit is measured from the fetch, hence the added restore time: 7200 s ahead is
    // kept and 7201 s is dropped. There is no matching limit backwards: "past" began three hours
    // ago, ended two hours ago and is still kept.
    planned = {{"soon", "Soon", fetchedAt + 7200s},
               {"late", "Late", fetchedAt + 7201s},
               {"past", "Past", -3 * 3600s}};
    start();
    ASSERT_EQ(calendarRequests(), 1u); // the session change
    std::vector<std::string> kept;
    for (const CalendarEvent& e : delegate->calendar())
        kept.push_back(e.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"soon", "past"}));
    EXPECT_EQ(userNotifications->authorizationRequests(), 1);

    // Every minute; an empty list, a refusal and an unreadable reply all leave nothing.
    struct Case {
        int status;
        std::optional<std::string> body;
    };
    // The plain 200 replies between the others fill the calendar again, so each bad or empty reply
    // is seen to clear a list that had events. In the last case one event with nothing but an id
    // makes the whole reply unreadable.
    for (const Case& c :
         {Case{200, R"({"events":[]})"}, Case{200, std::nullopt}, Case{503, std::nullopt},
          Case{200, std::nullopt}, Case{200, R"({"events":[{"id":"x"}]})"}}) {
        calendarStatus = c.status;
        calendarBody = c.body;
        const std::size_t before = calendarRequests();
        loop.advance(AppDelegate::calendarInterval);
        ASSERT_EQ(calendarRequests(), before + 1);
        EXPECT_EQ(delegate->calendar().empty(), c.status != 200 || c.body.has_value());
    }
    EXPECT_EQ(userNotifications->authorizationRequests(), 1);

    // A refresh under way turns a second trigger away.
    calendarBody.reset();
    // Two seconds of latency keep the first refresh in flight when the second is spawned, at the
    // same instant.
    serviceApi.setLatency(2s);
    spawn(loop, delegate->refreshCalendar());
    spawn(loop, delegate->refreshCalendar());
    loop.advance(3s);
    // One fetch at the start, five in the table and one here make seven; an eighth would mean that
    // the second trigger got through.
    EXPECT_EQ(sentAt("/calendar/events").size(), 7u);
    EXPECT_FALSE(delegate->calendarRefreshing());
}

TEST_F(Meetings, AReminderTakesTheBarAndComesDownAfterItsWindow) {
    planned = {{"e1", "Planning", 290s, 1h, meetLink, 2}};
    start();
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}}); // the same meeting on screen: the reminder wins
    tick();
    ASSERT_TRUE(delegate->reminder());
    // The label depends on the time, so the expected text is worked out for the same instant at
    // which the bar is read.
    EXPECT_EQ(suggestion(), CalendarNudge::label(*delegate->reminder(), now()));
    EXPECT_EQ(bar->suggestionURL, meetLink);
    EXPECT_TRUE(bar->showsLastTime);
    // Chrome's meeting is on screen as well, but it does not count as offered while the reminder
    // has the bar.
    EXPECT_EQ(delegate->offerShown(), std::nullopt);
    ASSERT_EQ(userNotifications->added().size(), 1u);
    const auto& [identifier, content] = userNotifications->added()[0];
    // The identifier is the category name followed by the event id, so the same event can be found
    // again when its notification is removed.
    EXPECT_EQ(identifier, "example.korvu.calendarNudge.e1");
    EXPECT_EQ(content.title, "Planning");
    EXPECT_EQ(content.categoryIdentifier, "example.korvu.calendarNudge");
    // These two values come back with the user's answer and are what the delegate acts on then;
    // see NotificationAnswers.
    EXPECT_EQ(content.userInfo,
              (std::map<std::string, std::string>{{"eventId", "e1"}, {"joinUrl", meetLink}}));
    ASSERT_EQ(userNotifications->categories().size(), 1u);
    // The system reports the dismissal of a notification only for a category with this option.
    // Without it the reminder would stay on the bar after its notification was swiped away.
    EXPECT_TRUE(userNotifications->categories()[0].customDismissAction);

    // The earlier-notes link brings the window forward on the event's page.
    web->scripts.clear();
    const int activations = application->activations;
    bar->lastTimePressed();
    EXPECT_GT(application->activations, activations);
    EXPECT_EQ(web->scripts,
              (std::vector<std::string>{*meetings::WorkspacePage::event("e1").script()}));

    // The label follows the clock while the reminder is up.
    loop.advance(5min);
    // The clock now stands at 305 s plus the restore time, past the start at 290 s, so the label
    // has gone from before the start to after it.
    EXPECT_EQ(suggestion(), CalendarNudge::label(*delegate->reminder(), now()));

    // Ten minutes after the start it comes down; the meeting shown meanwhile is not offered
    // and the event is not reminded of again.
    loop.advance(10min);
    // The window closes at 290 + 600 = 890 s after t0, and the clock has reached 905 s plus the
    // restore time.
    EXPECT_EQ(delegate->reminder(), std::nullopt);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(userNotifications->removed(),
              (std::vector<std::string>{"example.korvu.calendarNudge.e1"}));
    EXPECT_FALSE(bar->showsLastTime);
    loop.advance(1min);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(userNotifications->added().size(), 1u);

    // Held again after a pause for another meeting, the application is offered again.
    holders->set(std::vector<platform::MicrophoneHolder>{});
    // This tick must run while nobody holds the microphone; otherwise the holder would be set back
    // before the detector had read the gap.
    tick();
    holders->set({{{10, chrome}}});
    show({{chrome, "Meet – xyz-wxyz-xyz"}});
    tick();
    EXPECT_EQ(suggestion(), "Meet – xyz-wxyz-xyz");
}

// The previous account's meetings must not be reminded of after a sign-out.
TEST_F(Meetings, ASignOutEmptiesTheEventsAndTakesTheReminderDown) {
    // Answers each request on this transport by asking for a Google sign-in, so the launch ends
    // signed out. start() asserts a signed-in session, which is why the test launches and advances
    // by hand.
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    planned = {{"e1", "Board meeting", 2min}};
    launch();
    loop.advance(restoreLatency);
    signInFromThePage();
    ASSERT_TRUE(session->signedIn());
    ASSERT_EQ(delegate->calendar().size(), 1u);
    tick();
    ASSERT_TRUE(delegate->reminder());
    ASSERT_TRUE(suggestion());

    spawn(loop, session->signOut(web));
    loop.advance(restoreLatency);
    ASSERT_FALSE(session->signedIn());
    EXPECT_TRUE(delegate->calendar().empty());
    EXPECT_EQ(delegate->reminder(), std::nullopt);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(userNotifications->removed(),
              (std::vector<std::string>{"example.korvu.calendarNudge.e1"}));
    const std::size_t fetched = calendarRequests();
    // Two minutes would hold two timed fetches and also carry the clock past the event's start, so
    // both the timer and a leftover event would show up in the counts.
    loop.advance(2min);
    EXPECT_EQ(userNotifications->added().size(), 1u);
    EXPECT_EQ(calendarRequests(), fetched) << "no fetch while signed out";
}

TEST_F(Meetings, AMeetingOnScreenWhileSignedOutIsOfferedAfterTheSignIn) {
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    launch();
    loop.advance(restoreLatency);
    ASSERT_FALSE(session->signedIn());
    ASSERT_TRUE(bar->isHidden());
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(delegate->offerShown(), std::nullopt);
    // The detector does run while signed out and reads the title; it just makes no offer.
    EXPECT_EQ(delegate->titleOnScreen(), meetTitle);

    signInFromThePage();
    ASSERT_TRUE(session->signedIn());
    ASSERT_FALSE(bar->isHidden());
    // One tick is enough, so the ticks before the sign-in did not settle the call. Had they done
    // so, this meeting would never be offered.
    tick();
    EXPECT_EQ(suggestion(), meetTitle);
    EXPECT_EQ(delegate->offerShown(), chrome);
    EXPECT_EQ(bar->suggestionURL, meetLink);
}

TEST_F(Meetings, NotificationAnswers) {
    planned = {{"e1", "Planning", 120s}};
    // Record refused at once (no microphone), so that the start goes no further.
    testing::RecordingDriver& driver = driveCapture();
    driver.permissions->microphoneGranted = false;
    start();
    tick();
    ASSERT_TRUE(delegate->reminder());

    const std::string record(AppDelegate::nudgeRecordAction);
    const std::string join(AppDelegate::nudgeJoinAction);
    const std::string dismiss(platform::UserNotificationCenter::dismissAction);
    const std::string click(platform::UserNotificationCenter::defaultAction);
    struct Case {
        const char* name;
        std::string action;
        // Left empty, the key is missing from the answer, as opposed to naming another event.
        std::optional<std::string> eventId;
        std::optional<std::string> joinUrl;
        bool busy;
        // Whether the answer brings the application to the front.
        bool front;
        std::vector<std::string> opened;
        bool reminderStays;
        bool accepted;
    };
    // The reminder is raised once for the whole table and each case needs it still up, so the
    // order matters. Record is accepted only for "e1" with a free flow; with "e0", without an id
    // or while busy it just brings the application forward. A dismissal for "e0" likewise leaves
    // the reminder alone.
    const std::vector<Case> cases{
        {"record a stale reminder", record, "e0", meetLink, false, true, {}, true, false},
        {"record without an id", record, std::nullopt, meetLink, false, true, {}, true, false},
        {"join over http",
         join,
         "e1",
         "http://meet.google.com/abc-defg-hij",
         false,
         false,
         {},
         true,
         false},
        {"join without a host", join, "e1", "https:///abc", false, false, {}, true, false},
        {"join with no link", join, "e1", "", false, false, {}, true, false},
        {"join", join, "e1", meetLink, false, false, {meetLink}, true, false},
        {"a click", click, "e1", meetLink, false, true, {}, true, false},
        {"dismiss a stale one", dismiss, "e0", meetLink, false, false, {}, true, false},
        {"record while busy", record, "e1", meetLink, true, true, {}, true, false},
        {"record", record, "e1", meetLink, false, false, {}, true, true},
        // Last: the reminder it takes down is not shown again.
        {"dismiss", dismiss, "e1", meetLink, false, false, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(delegate->reminder());
        // A start waiting for its meeting keeps the flow busy.
        if (c.busy) {
            // The microphone has to be granted for the press to get past the permission check and
            // reach the held request, where the flow stays busy.
            driver.permissions->microphoneGranted = true;
            driver.hold();
            driver.press(Uuid::random().lowercased());
            ASSERT_TRUE(delegate->captureBusy());
        }
        // Read after the press, so that an activation caused by the setup is not counted as the
        // answer's.
        const int activations = application->activations;
        links->opened.clear();
        platform::NotificationResponse response;
        // The same for all cases: what makes an answer stale is the event id it carries, not this
        // identifier.
        response.requestIdentifier = "example.korvu.calendarNudge.e1";
        response.actionIdentifier = c.action;
        if (c.eventId)
            response.userInfo["eventId"] = *c.eventId;
        if (c.joinUrl)
            response.userInfo["joinUrl"] = *c.joinUrl;
        userNotifications->respond(response);
        loop.runUntilIdle();
        EXPECT_EQ(application->activations > activations, c.front);
        EXPECT_EQ(links->opened, c.opened);
        EXPECT_EQ(delegate->reminder().has_value(), c.reminderStays);
        // The busy flow's bar shows its start.
        if (c.busy)
            EXPECT_TRUE(barState().is<CompanionState::Connecting>());
        else if (!c.accepted)
            EXPECT_EQ(barState().is<CompanionState::Suggested>(), c.reminderStays);
        // An accepted reminder starts a recording (refused here for the microphone).
        EXPECT_EQ(delegate->reminderAccepted(), c.accepted);
        if (c.busy) {
            // Ends the held start and refuses the microphone again, so the next case finds a free
            // flow and the accepted Record stops at the permission.
            ASSERT_TRUE(driver.release(true));
            driver.permissions->microphoneGranted = false;
        }
    }
}

TEST_F(Meetings, JoinsFromTheWorkspace) {
    // Without a join link the first is never reminded of.
    planned = {{"soon", "Standup", 20min, 1h, std::nullopt}, {"long", "Offsite", -1h, 3h}};
    testing::RecordingDriver& driver = driveCapture();
    start();
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> opened;
        std::optional<std::string> link;
        std::optional<std::string> shown; // none: the bar stays idle
        std::optional<std::string> nudge; // the reminder's event
    };
    auto payload = [](nlohmann::json j) { return j.dump(); };
    // A valid link is opened in each case, offer or not. The offer takes the given title or else
    // the host, and an empty eventId counts as none. A named event must be known or bring its own
    // dates, and must be near: "soon", 20 minutes ahead, gets no offer, while "long" began an hour
    // ago but runs for two more and does.
    const std::vector<Case> cases{
        {"not JSON", "{url", {}, std::nullopt, std::nullopt, std::nullopt},
        {"not all texts",
         payload({{"url", meetLink}, {"title", 5}}),
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"http",
         payload({{"url", "http://meet.google.com/abc"}}),
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"no host", payload({{"url", "https:/abc"}}), {}, std::nullopt, std::nullopt, std::nullopt},
        {"with a title",
         payload({{"url", meetLink}, {"title", "Sync"}}),
         {meetLink},
         meetLink,
         "Sync",
         std::nullopt},
        {"the host for a title",
         payload({{"url", meetLink}, {"eventId", ""}}),
         {meetLink},
         meetLink,
         "meet.google.com",
         std::nullopt},
        {"an unknown event without dates",
         payload({{"url", meetLink}, {"eventId", "nope"}}),
         {meetLink},
         meetLink,
         std::nullopt,
         std::nullopt},
        {"an event 20 minutes ahead",
         payload({{"url", meetLink}, {"eventId", "soon"}}),
         {meetLink},
         meetLink,
         std::nullopt,
         std::nullopt},
        {"an event that began an hour ago",
         payload({{"url", meetLink}, {"eventId", "long"}}),
         {meetLink},
         meetLink,
         "Offsite",
         "long"},
        {"an event the page describes",
         payload({{"url", otherLink},
                  {"eventId", "adhoc"},
                  {"title", "Ad hoc"},
                  {"startsAt", iso(t0 + 2min)},
                  {"endsAt", iso(t0 + 32min)}}),
         {otherLink},
         otherLink,
         "Ad hoc",
         "adhoc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reminder, link and state are cleared one by one, because cases that expect nothing would
        // otherwise see what the one before them left.
        delegate->clearCalendarNudge();
        bar->setSuggestionLink(std::nullopt);
        bar->apply(CompanionState::idle());
        links->opened.clear();
        platform::ScriptMessage message;
        message.body = "join:" + c.payload;
        // Frame and origin are the same for all cases, so the differing results come from the
        // payload alone.
        message.mainFrame = true;
        message.scheme = "http";
        message.host = "127.0.0.1";
        message.port = 3000;
        delegate->didReceiveScriptMessage(message);
        EXPECT_EQ(links->opened, c.opened);
        EXPECT_EQ(bar->suggestionURL, c.link);
        if (c.shown) {
            ASSERT_TRUE(suggestion());
            // Only the beginning is compared, since an event's label goes on with text that
            // follows the clock.
            EXPECT_TRUE(suggestion()->starts_with(*c.shown)) << *suggestion();
        } else {
            EXPECT_TRUE(barState().is<CompanionState::Idle>());
        }
        EXPECT_EQ(delegate->reminder() ? std::optional(delegate->reminder()->id) : std::nullopt,
                  c.nudge);
    }

    // A join offer outlives the reminder window: 900 s, then down at the next tick.
    ASSERT_EQ(delegate->reminder()->id, "adhoc");
    // The ordinary reminder window for "adhoc" would close at 120 + 600 = 720 s after t0. The
    // offer is still up beyond that, so it is the join that keeps it. Ten seconds more make 905 s,
    // past the 900 s limit and at least one tick further.
    loop.advance(895s);
    EXPECT_TRUE(suggestion());
    EXPECT_EQ(delegate->reminder()->id, "adhoc");
    loop.advance(10s);
    EXPECT_EQ(delegate->reminder(), std::nullopt);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());

    // While the capture flow is busy (a start waiting for its meeting) the link opens and the
    // bar is left to the flow.
    driver.hold();
    driver.press(Uuid::random().lowercased());
    ASSERT_TRUE(delegate->captureBusy());
    links->opened.clear();
    // Called directly, so the payload goes without the "join:" prefix that the script message
    // carries.
    delegate->joinMeeting(payload({{"url", otherLink}, {"title", "Busy"}}));
    EXPECT_EQ(links->opened, (std::vector<std::string>{otherLink}));
    EXPECT_TRUE(barState().is<CompanionState::Connecting>());
    ASSERT_TRUE(driver.release(true));
}

TEST_F(Meetings, CalendarConnectionsAreAnnouncedOncePerTenSeconds) {
    start();
    web->scripts.clear();
    const std::size_t refreshes = calendarRequests();
    struct Case {
        std::chrono::seconds after;
        std::string url;
        std::optional<std::string> notice; // none: ignored
    };
    const std::string google = "korvu://connected?what=google-calendar";
    // The limit holds per calendar and runs from the last notice shown. Google is announced at 0
    // s, ignored at 9 s and announced again at 10 s, so the ignored one did not restart the wait.
    // Microsoft goes through at 9 s, untouched by Google's limit. Unknown or missing `what` values
    // are ignored.
    const std::vector<Case> cases{
        {0s, google, L::t("calendar.connected")},
        {9s, google, std::nullopt},
        {0s, "korvu://connected?what=microsoft-calendar", "Microsoft calendar connected."},
        {1s, google, L::t("calendar.connected")},
        {0s, "korvu://connected?what=outlook", std::nullopt},
        {0s, "korvu://connected", std::nullopt},
        {0s, "korvu://connected?other=google-calendar", std::nullopt},
        {0s, "korvu://auth?what=microsoft-calendar", std::nullopt},
    };
    std::size_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        loop.advance(c.after);
        // Clears the notice of the case before, which would otherwise pass for one given by an
        // ignored URL.
        bar->apply(CompanionState::idle());
        const int activations = application->activations;
        // "connected" URLs through the URL scheme; another host straight to the handler, which
        // checks the host itself (the scheme sends it to the sign-in).
        if (c.url.starts_with("korvu://connected"))
            delegate->handleURL(c.url);
        else
            delegate->calendarConnected(c.url);
        loop.runUntilIdle();
        if (c.notice)
            ++handled;
        EXPECT_EQ(barState(),
                  c.notice ? CompanionState::attention(*c.notice) : CompanionState::idle());
        EXPECT_EQ(application->activations > activations, c.notice.has_value());
        // An announced connection runs one script in the page and fetches the calendar once; an
        // ignored one does neither, so both counts follow `handled`.
        EXPECT_EQ(web->scripts.size(), handled);
        EXPECT_EQ(calendarRequests(), refreshes + handled);
    }
    EXPECT_EQ(web->scripts[0], "window.dispatchEvent(new CustomEvent('korvu:settings-changed'))");

    // The notice is in the interface language.
    L::setLanguage("ar");
    // Microsoft was last announced at 9 s in the table and the clock is now at 20 s, so its limit
    // has passed.
    loop.advance(10s);
    bar->apply(CompanionState::idle());
    delegate->calendarConnected("korvu://connected?what=microsoft-calendar");
    // Looked up while Arabic is still set, as L::t answers in the current language. English is
    // restored before the checks, since the setting is global and would carry over into later
    // tests.
    const std::string arabic = L::t("calendar.microsoft.connected");
    L::setLanguage("en");
    // Guards the next check: if the lookup fell back to English, the two texts would match without
    // showing anything about the language.
    EXPECT_NE(arabic, "Microsoft calendar connected.");
    EXPECT_EQ(barState(), CompanionState::attention(arabic));
}

// The new meeting's body names the calendar event it was recorded for.
struct StartCase {
    const char* name;
    // How the user responds to the reminder before recording: not at all, from the open card, from
    // the notification, or by a join whose offer is still up or has run out.
    enum class Answer { none, card, notification, join, passedJoin } answer;
    std::vector<std::pair<std::string, std::string>> windows; // on screen at the ticks
    // Compared as a whole, so an extra key in the request fails the test as much as a missing one.
    nlohmann::json body;
};

// gtest finds this by argument lookup, so it must stay in the namespace of StartCase. Without it a
// failure would print the raw bytes of the case.
void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureStartCalendar : public Meetings, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CaptureStartCalendar, TheMeetingBodyCarriesTheEventOfTheRecording) {
    using Answer = StartCase::Answer;
    const StartCase& c = GetParam();
    // Both events are running, and the reminder goes to "e1". The link of "e2" is the one made
    // from meetTitle plus a query, so finding "e2" by the window on screen requires the comparison
    // to overlook "?authuser=0".
    planned = {{"e1", "Planning", -2min, 1h, otherLink},
               {"e2", "Review", -1min, 1h, meetLink + "?authuser=0"}};
    testing::RecordingDriver& driver = driveCapture();
    start();
    show(c.windows);
    tick();
    ASSERT_TRUE(delegate->reminder());
    ASSERT_EQ(delegate->reminder()->id, "e1");
    ASSERT_EQ(delegate->titleOnScreen(),
              c.windows.empty() ? std::nullopt : std::optional(c.windows[0].second));

    const std::string id = Uuid::random().lowercased();
    if (c.answer == Answer::join || c.answer == Answer::passedJoin) {
        delegate->joinMeeting(nlohmann::json{
            {"url", otherLink},
            {"title", "Planning"},
            {"eventId", "e1"},
            {"startsAt", iso(t0 - 2min)},
            {"endsAt",
             iso(t0 + 58min)}}.dump());
        ASSERT_TRUE(delegate->joinOfferEnds());
    }
    if (c.answer == Answer::passedJoin) {
        // One second past the offer's 900 s. The ten-minute windows of "e1" and "e2" ended at 480
        // s and 540 s after t0, so no ordinary reminder takes its place.
        loop.advance(AppDelegate::joinOfferLasts + 1s);
        ASSERT_EQ(delegate->reminder(), std::nullopt) << "the offer came down with its time";
    }
    if (c.answer == Answer::card) {
        bar->hoverChanged(true);
        loop.runUntilIdle();
        ASSERT_TRUE(bar->showsDetectionCard());
    }
    if (c.answer == Answer::none) {
        // The card folds away on its own; Record then answers no offer.
        for (int i = 0; i < 60 && bar->showsDetectionCard(); ++i)
            loop.advance(1s);
        ASSERT_FALSE(bar->showsDetectionCard());
        // The reminder is still up behind the folded card, yet the recording must not be linked to
        // it: what counts is the answer, not the mere presence of a reminder.
        ASSERT_TRUE(delegate->reminder());
    }
    if (c.answer == Answer::notification) {
        // The recording starts from the notification and not through driver.record(), so its id
        // has to be set before the answer is sent.
        driver.nextMeeting(id);
        platform::NotificationResponse response;
        response.requestIdentifier = "example.korvu.calendarNudge.e1";
        response.actionIdentifier = std::string(AppDelegate::nudgeRecordAction);
        response.userInfo = {{"eventId", "e1"}, {"joinUrl", otherLink}};
        userNotifications->respond(response);
        ASSERT_TRUE(
            driver.pumpUntil([&] { return delegate->isRecording() && !delegate->captureBusy(); }));
    } else {
        ASSERT_TRUE(driver.record(id));
    }
    const std::vector<nlohmann::json> created = driver.created();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], c.body);
    // The recording takes the reminder down.
    ASSERT_TRUE(delegate->isRecording());
    EXPECT_EQ(delegate->reminder(), std::nullopt);
    // The end of the join offer and the acceptance go together with the reminder; if either
    // stayed, the next recording could be linked to this event.
    EXPECT_EQ(delegate->joinOfferEnds(), std::nullopt);
    EXPECT_FALSE(delegate->reminderAccepted());
    EXPECT_EQ(userNotifications->removed(),
              (std::vector<std::string>{"example.korvu.calendarNudge.e1"}));
}

// With no event to link, the body has the default title and no calendarEventId key at all.
const nlohmann::json plainBody = {{"title", "New meeting"}, {"mode", "live"}};
const nlohmann::json remindedBody = {
    {"title", "Planning"}, {"mode", "live"}, {"calendarEventId", "e1"}};
const nlohmann::json onScreenBody = {
    {"title", "Review"}, {"mode", "live"}, {"calendarEventId", "e2"}};
using Answer = StartCase::Answer;

// The first three cases have no windows, so "e1" can only come from the reminder that was
// answered. In the next two nothing answered is left and the Meet window leads to "e2"; the Zoom
// window matches no event. Case names use underscores because gtest accepts only letters, digits
// and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Answers, CaptureStartCalendar,
    ::testing::Values(
        StartCase{"the_offer_card_over_a_reminder", Answer::card, {}, remindedBody},
        StartCase{"Record_on_the_notification", Answer::notification, {}, remindedBody},
        StartCase{"a_join_offer_still_on", Answer::join, {}, remindedBody},
        StartCase{"a_join_offer_that_has_passed",
                  Answer::passedJoin,
                  {{chrome, meetTitle}},
                  onScreenBody},
        StartCase{"no_offer_answered", Answer::none, {{chrome, meetTitle}}, onScreenBody},
        StartCase{"nothing_to_link", Answer::none, {{"us.zoom.xos", "Zoom Meeting"}}, plainBody}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvu
