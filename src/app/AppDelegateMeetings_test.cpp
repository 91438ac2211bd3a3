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

const std::string chrome = "com.google.Chrome";
const std::string meetLink = "https://meet.google.com/abc-defg-hij";
const std::string meetTitle = "Meet – abc-defg-hij";
const std::string otherLink = "https://meet.google.com/xyz-wxyz-xyz";

std::string iso(Date time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

struct Planned {
    std::string id;
    std::string title;
    std::chrono::seconds startsIn; // from the fixture's start
    std::chrono::seconds lasts = 1h;
    std::optional<std::string> joinUrl = meetLink;
    int earlier = 0;
};

// A launched delegate, signed in (the service wants no sign-in), whose detector reads fakes and
// whose service answers "/calendar/events" with `planned`.
class Meetings : public testing::LaunchFixture {
protected:
    std::vector<Planned> planned;
    int calendarStatus = 200;
    std::optional<std::string> calendarBody; // none: made from `planned`
    std::shared_ptr<platform::FakeBrowserOpener> links =
        std::make_shared<platform::FakeBrowserOpener>();
    Date t0;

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
        windowPermissions->screenCapture = true;
    }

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

    void start() {
        launch();
        delegate->bridgePorts.opener = links;
        loop.advance(restoreLatency);
        ASSERT_TRUE(delegate->session->restored() && delegate->session->signedIn());
        ASSERT_TRUE(delegate->bar);
    }

    Date now() { return loop.clock().wallNow(); }
    const CompanionState& barState() { return delegate->bar->state(); }
    std::optional<std::string> suggestion() {
        const auto* s = barState().as<CompanionState::Suggested>();
        return s ? std::optional<std::string>(s->title) : std::nullopt;
    }
    std::size_t calendarRequests() const { return sentAt("/calendar/events").size(); }

    void show(std::vector<std::pair<std::string, std::string>> windows) {
        onScreen->windows.clear();
        std::uint32_t id = 1;
        for (auto& [owner, title] : windows)
            onScreen->windows.push_back({id++, 100, owner, title, {0, 0, 800, 600}, 0});
    }
    void tick() { loop.advance(AppDelegate::detectorInterval); }
};

// A bar preview samples nothing, fetches no calendar and registers no notification category.
TEST_F(Meetings, ABarPreviewRunsNoDetectionOrCalendar) {
    arguments = {"korvu", "--bar-preview", "recording"};
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    launch();
    EXPECT_EQ(delegate->detectorTimer, nullptr);
    EXPECT_EQ(delegate->calendarTimer, nullptr);
    loop.advance(2min);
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
    EXPECT_EQ(delegate->bar->suggestionURL, meetLink);
    EXPECT_EQ(delegate->shownOffer, chrome);
    EXPECT_EQ(delegate->meetingTitleOnScreen, meetTitle);

    // Released: still up 5 s after the last hold, down at 10 s.
    holders->set(std::vector<platform::MicrophoneHolder>{});
    show({});
    tick();
    EXPECT_EQ(suggestion(), meetTitle);
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(delegate->bar->suggestionURL, std::nullopt);
    EXPECT_EQ(delegate->shownOffer, std::nullopt);

    // The microphone alone: "Meeting detected" a minute after the hold began, not sooner.
    holders->set({{{11, "us.zoom.xos"}}});
    for (int i = 0; i < 12; ++i) {
        tick();
        ASSERT_TRUE(barState().is<CompanionState::Idle>()) << i;
    }
    tick();
    EXPECT_EQ(suggestion(), L::t("bar.meetingDetected"));
    EXPECT_EQ(delegate->bar->suggestionURL, std::nullopt);

    // Dismissed: the next tick finds the bar idle and offers nothing settled.
    delegate->bar->dismissPressed();
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
}

TEST_F(Meetings, RecordingsBusyFlowsAndUnreadableHoldersOfferNothing) {
    start();
    // During a recording every call is settled: nothing is offered when it ends.
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    testing::RecordingDriver driver(*delegate, loop);
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Recording>());
    delegate->discardCapture();
    ASSERT_TRUE(driver.settle());
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());

    // A busy capture flow shows nothing but settles nothing either: a discard waiting for the
    // service, the bar already free.
    show({{chrome, meetTitle}, {"us.zoom.xos", "Zoom Meeting"}});
    holders->set({{{10, chrome}, {11, "us.zoom.xos"}}});
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    driver.hold("/discard");
    delegate->discardCapture();
    ASSERT_TRUE(driver.pumpUntil([&] { return !delegate->isRecording(); }));
    ASSERT_TRUE(delegate->captureBusy());
    tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    ASSERT_TRUE(driver.release());
    tick();
    EXPECT_EQ(suggestion(), "Zoom Meeting");

    // An unreadable holder list ends the tick before the windows are read.
    const int queries = onScreen->queries;
    holders->set(std::nullopt);
    show({});
    tick();
    EXPECT_EQ(onScreen->queries, queries);
    EXPECT_EQ(delegate->meetingTitleOnScreen, meetTitle);
    EXPECT_EQ(suggestion(), "Zoom Meeting");
}

TEST_F(Meetings, TheRefreshKeepsTwoHoursAheadAndAsksForNotificationsOnce) {
    // Fetched when the restore ends.
    const auto fetchedAt = std::chrono::duration_cast<std::chrono::seconds>(restoreLatency);
    planned = {{"soon", "Soon", fetchedAt + 7200s},
               {"late", "Late", fetchedAt + 7201s},
               {"past", "Past", -3 * 3600s}};
    start();
    ASSERT_EQ(calendarRequests(), 1u); // the session change
    std::vector<std::string> kept;
    for (const CalendarEvent& e : delegate->calendarEvents)
        kept.push_back(e.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"soon", "past"}));
    EXPECT_EQ(userNotifications->authorizationRequests(), 1);

    // Every minute; an empty list, a refusal and an unreadable reply all leave nothing.
    struct Case {
        int status;
        std::optional<std::string> body;
    };
    for (const Case& c :
         {Case{200, R"({"events":[]})"}, Case{200, std::nullopt}, Case{503, std::nullopt},
          Case{200, std::nullopt}, Case{200, R"({"events":[{"id":"x"}]})"}}) {
        calendarStatus = c.status;
        calendarBody = c.body;
        const std::size_t before = calendarRequests();
        loop.advance(AppDelegate::calendarInterval);
        ASSERT_EQ(calendarRequests(), before + 1);
        EXPECT_EQ(delegate->calendarEvents.empty(), c.status != 200 || c.body.has_value());
    }
    EXPECT_EQ(userNotifications->authorizationRequests(), 1);

    // A refresh under way turns a second trigger away.
    calendarBody.reset();
    serviceApi.setLatency(2s);
    spawn(loop, delegate->refreshCalendar());
    spawn(loop, delegate->refreshCalendar());
    loop.advance(3s);
    EXPECT_EQ(sentAt("/calendar/events").size(), 7u);
    EXPECT_FALSE(delegate->calendarBusy);
}

TEST_F(Meetings, AReminderTakesTheBarAndComesDownAfterItsWindow) {
    planned = {{"e1", "Planning", 290s, 1h, meetLink, 2}};
    start();
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}}); // the same meeting on screen: the reminder wins
    tick();
    ASSERT_TRUE(delegate->activeNudge);
    EXPECT_EQ(suggestion(), CalendarNudge::label(*delegate->activeNudge, now()));
    EXPECT_EQ(delegate->bar->suggestionURL, meetLink);
    EXPECT_TRUE(delegate->bar->showsLastTime);
    EXPECT_EQ(delegate->shownOffer, std::nullopt);
    ASSERT_EQ(userNotifications->added().size(), 1u);
    const auto& [identifier, content] = userNotifications->added()[0];
    EXPECT_EQ(identifier, "example.korvu.calendarNudge.e1");
    EXPECT_EQ(content.title, "Planning");
    EXPECT_EQ(content.categoryIdentifier, "example.korvu.calendarNudge");
    EXPECT_EQ(content.userInfo,
              (std::map<std::string, std::string>{{"eventId", "e1"}, {"joinUrl", meetLink}}));
    ASSERT_EQ(userNotifications->categories().size(), 1u);
    EXPECT_TRUE(userNotifications->categories()[0].customDismissAction);

    // The earlier-notes link brings the window forward on the event's page.
    web->scripts.clear();
    const int activations = application->activations;
    delegate->bar->lastTimePressed();
    EXPECT_GT(application->activations, activations);
    EXPECT_EQ(web->scripts,
              (std::vector<std::string>{*meetings::WorkspacePage::event("e1").script()}));

    // The label follows the clock while the reminder is up.
    loop.advance(5min);
    EXPECT_EQ(suggestion(), CalendarNudge::label(*delegate->activeNudge, now()));

    // Ten minutes after the start it comes down; the meeting shown meanwhile is not offered
    // and the event is not reminded of again.
    loop.advance(10min);
    EXPECT_EQ(delegate->activeNudge, std::nullopt);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(userNotifications->removed(),
              (std::vector<std::string>{"example.korvu.calendarNudge.e1"}));
    EXPECT_FALSE(delegate->bar->showsLastTime);
    loop.advance(1min);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(userNotifications->added().size(), 1u);

    // Held again after a pause for another meeting, the application is offered again.
    holders->set(std::vector<platform::MicrophoneHolder>{});
    tick();
    holders->set({{{10, chrome}}});
    show({{chrome, "Meet – xyz-wxyz-xyz"}});
    tick();
    EXPECT_EQ(suggestion(), "Meet – xyz-wxyz-xyz");
}

// The previous account's meetings must not be reminded of after a sign-out.
TEST_F(Meetings, ASignOutEmptiesTheEventsAndTakesTheReminderDown) {
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    launch();
    CalendarEvent e;
    e.id = "e1";
    e.title = "Board meeting";
    e.startsAt = now() + 2min;
    e.endsAt = now() + 1h;
    e.joinUrl = meetLink;
    delegate->calendarEvents = {e};
    ASSERT_TRUE(delegate->updateCalendarNudge(now()));
    ASSERT_TRUE(suggestion());

    loop.advance(restoreLatency); // the restore finds no signed-in user
    ASSERT_FALSE(delegate->session->signedIn());
    EXPECT_TRUE(delegate->calendarEvents.empty());
    EXPECT_EQ(delegate->activeNudge, std::nullopt);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(userNotifications->removed(),
              (std::vector<std::string>{"example.korvu.calendarNudge.e1"}));
    loop.advance(2min);
    EXPECT_EQ(userNotifications->added().size(), 1u);
    EXPECT_EQ(calendarRequests(), 0u);
}

TEST_F(Meetings, AMeetingOnScreenWhileSignedOutIsOfferedAfterTheSignIn) {
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    holders->set({{{10, chrome}}});
    show({{chrome, meetTitle}});
    launch();
    loop.advance(restoreLatency);
    ASSERT_FALSE(delegate->session->signedIn());
    ASSERT_TRUE(delegate->bar->isHidden());
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_TRUE(barState().is<CompanionState::Idle>());
    EXPECT_EQ(delegate->shownOffer, std::nullopt);
    EXPECT_EQ(delegate->meetingTitleOnScreen, meetTitle);

    http::Cookie cookie;
    cookie.name = "__Secure-better-auth.session_token";
    cookie.value = "page-secret";
    cookie.domain = "127.0.0.1";
    web->store.cookies = {cookie};
    spawn(loop, delegate->session->adopt(web));
    loop.advance(restoreLatency);
    ASSERT_TRUE(delegate->session->signedIn());
    ASSERT_FALSE(delegate->bar->isHidden());
    tick();
    EXPECT_EQ(suggestion(), meetTitle);
    EXPECT_EQ(delegate->shownOffer, chrome);
    EXPECT_EQ(delegate->bar->suggestionURL, meetLink);
}

TEST_F(Meetings, NotificationAnswers) {
    planned = {{"e1", "Planning", 120s}};
    start();
    // Record refused at once (no microphone), so that the start goes no further.
    auto capture = std::make_shared<AppDelegate::CapturePorts>();
    auto refusing = std::make_shared<platform::FakePermissions>();
    refusing->microphoneGranted = false;
    capture->permissions = refusing;
    delegate->capturePorts = capture;
    tick();
    ASSERT_TRUE(delegate->activeNudge);

    const std::string record(AppDelegate::nudgeRecordAction);
    const std::string join(AppDelegate::nudgeJoinAction);
    const std::string dismiss(platform::UserNotificationCenter::dismissAction);
    const std::string click(platform::UserNotificationCenter::defaultAction);
    struct Case {
        const char* name;
        std::string action;
        std::optional<std::string> eventId;
        std::optional<std::string> joinUrl;
        bool busy;
        bool front;
        std::vector<std::string> opened;
        bool reminderStays;
        bool accepted;
    };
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
        {"dismiss", dismiss, "e1", meetLink, false, false, {}, false, false},
        {"record while busy", record, "e1", meetLink, true, true, {}, true, false},
        {"record", record, "e1", meetLink, false, false, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!delegate->activeNudge) {
            delegate->nudged = {};
            tick();
            ASSERT_TRUE(delegate->activeNudge);
        }
        // A start waiting for its meeting keeps the flow busy.
        std::optional<testing::RecordingDriver> driver;
        if (c.busy) {
            driver.emplace(*delegate, loop);
            driver->hold();
            driver->press(Uuid::random().lowercased());
            ASSERT_TRUE(delegate->captureBusy());
        }
        const int activations = application->activations;
        links->opened.clear();
        platform::NotificationResponse response;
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
        EXPECT_EQ(delegate->activeNudge.has_value(), c.reminderStays);
        // The busy flow's bar shows its start.
        if (c.busy)
            EXPECT_TRUE(barState().is<CompanionState::Connecting>());
        else if (!c.accepted)
            EXPECT_EQ(barState().is<CompanionState::Suggested>(), c.reminderStays);
        // An accepted reminder starts a recording (refused here for the microphone).
        EXPECT_EQ(delegate->nudgeAccepted, c.accepted);
        if (driver) {
            ASSERT_TRUE(driver->release(true));
            driver.reset();
        }
    }
}

TEST_F(Meetings, JoinsFromTheWorkspace) {
    // Without a join link the first is never reminded of.
    planned = {{"soon", "Standup", 20min, 1h, std::nullopt}, {"long", "Offsite", -1h, 3h}};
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
        delegate->clearCalendarNudge();
        delegate->bar->setSuggestionLink(std::nullopt);
        delegate->bar->apply(CompanionState::idle());
        links->opened.clear();
        platform::ScriptMessage message;
        message.body = "join:" + c.payload;
        message.mainFrame = true;
        message.scheme = "http";
        message.host = "127.0.0.1";
        message.port = 3000;
        delegate->didReceiveScriptMessage(message);
        EXPECT_EQ(links->opened, c.opened);
        EXPECT_EQ(delegate->bar->suggestionURL, c.link);
        if (c.shown) {
            ASSERT_TRUE(suggestion());
            EXPECT_TRUE(suggestion()->starts_with(*c.shown)) << *suggestion();
        } else {
            EXPECT_TRUE(barState().is<CompanionState::Idle>());
        }
        EXPECT_EQ(delegate->activeNudge ? std::optional(delegate->activeNudge->id) : std::nullopt,
                  c.nudge);
    }

    // A join offer outlives the reminder window: 900 s, then down at the next tick.
    ASSERT_EQ(delegate->activeNudge->id, "adhoc");
    loop.advance(895s);
    EXPECT_TRUE(suggestion());
    EXPECT_EQ(delegate->activeNudge->id, "adhoc");
    loop.advance(10s);
    EXPECT_EQ(delegate->activeNudge, std::nullopt);
    EXPECT_TRUE(barState().is<CompanionState::Idle>());

    // While the capture flow is busy (a start waiting for its meeting) the link opens and the
    // bar is left to the flow.
    {
        testing::RecordingDriver driver(*delegate, loop);
        driver.hold();
        driver.press(Uuid::random().lowercased());
        ASSERT_TRUE(delegate->captureBusy());
        links->opened.clear();
        delegate->joinMeeting(payload({{"url", otherLink}, {"title", "Busy"}}));
        EXPECT_EQ(links->opened, (std::vector<std::string>{otherLink}));
        EXPECT_TRUE(barState().is<CompanionState::Connecting>());
        ASSERT_TRUE(driver.release(true));
    }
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
        delegate->bar->apply(CompanionState::idle());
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
        EXPECT_EQ(web->scripts.size(), handled);
        EXPECT_EQ(calendarRequests(), refreshes + handled);
    }
    EXPECT_EQ(web->scripts[0], "window.dispatchEvent(new CustomEvent('korvu:settings-changed'))");

    // The notice is in the interface language.
    L::setLanguage("ar");
    loop.advance(10s);
    delegate->bar->apply(CompanionState::idle());
    delegate->calendarConnected("korvu://connected?what=microsoft-calendar");
    const std::string arabic = L::t("calendar.microsoft.connected");
    L::setLanguage("en");
    EXPECT_NE(arabic, "Microsoft calendar connected.");
    EXPECT_EQ(barState(), CompanionState::attention(arabic));
}

} // namespace
} // namespace korvu

namespace korvu {
namespace {

// The new meeting's body names the calendar event it was recorded for.
TEST(CaptureStartCalendar, TheMeetingBodyCarriesTheEventOfTheRecording) {
    auto event = [](std::string id, std::string title, Date startsAt, std::string link) {
        CalendarEvent e;
        e.id = std::move(id);
        e.title = std::move(title);
        e.startsAt = startsAt;
        e.endsAt = startsAt + 1h;
        e.joinUrl = std::move(link);
        return e;
    };
    struct Case {
        const char* name;
        bool detectionCard;
        bool accepted;
        std::optional<std::chrono::seconds> joinOfferLeft; // joinOfferUntil from now
        std::optional<std::string> titleOnScreen;
        nlohmann::json body;
    };
    const nlohmann::json plain = {{"title", "New meeting"}, {"mode", "live"}};
    const nlohmann::json reminded = {
        {"title", "Planning"}, {"mode", "live"}, {"calendarEventId", "e1"}};
    const nlohmann::json onScreen = {
        {"title", "Review"}, {"mode", "live"}, {"calendarEventId", "e2"}};
    const std::vector<Case> cases{
        {"the offer card over a reminder", true, false, std::nullopt, std::nullopt, reminded},
        {"Record on the notification", false, true, std::nullopt, std::nullopt, reminded},
        {"a join offer still on", false, false, 60s, std::nullopt, reminded},
        {"a join offer that has passed", false, false, -1s, meetTitle, onScreen},
        {"no offer answered", false, false, std::nullopt, meetTitle, onScreen},
        {"nothing to link", false, false, std::nullopt, "Zoom Meeting", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CaptureHarness h;
        auto notifications = std::make_shared<platform::FakeUserNotificationCenter>();
        h.delegate->meetingPorts = std::make_shared<AppDelegate::MeetingPorts>();
        h.delegate->meetingPorts->notifications = notifications;
        const Date now = h.loop.clock().wallNow();
        h.delegate->activeNudge = event("e1", "Planning", now - 2min, otherLink);
        h.delegate->calendarEvents = {*h.delegate->activeNudge,
                                      event("e2", "Review", now - 1min, meetLink + "?authuser=0")};
        h.bar->detectionCard = c.detectionCard;
        h.delegate->nudgeAccepted = c.accepted;
        if (c.joinOfferLeft)
            h.delegate->joinOfferUntil = now + *c.joinOfferLeft;
        h.delegate->meetingTitleOnScreen = c.titleOnScreen;
        ASSERT_TRUE(h.record());
        const auto created = h.requests("POST", "/meetings");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(created[0].body), c.body);
        // The recording takes the reminder down.
        ASSERT_TRUE(h.delegate->isRecording());
        EXPECT_EQ(h.delegate->activeNudge, std::nullopt);
        EXPECT_EQ(h.delegate->joinOfferUntil, std::nullopt);
        EXPECT_FALSE(h.delegate->nudgeAccepted);
        EXPECT_EQ(notifications->removed(),
                  (std::vector<std::string>{"example.korvu.calendarNudge.e1"}));
    }
}

} // namespace
} // namespace korvu
