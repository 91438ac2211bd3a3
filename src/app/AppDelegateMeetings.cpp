// Meeting detection and the calendar in the shell: the 5 s detector tick and its offers on the
// bar, the 60 s calendar refresh, reminders on the bar and as notifications, joins from the
// workspace and calendar connections.
#include "app/AppDelegate.h"
#include "app/CaptureBar.h"
#include "app/CapturePorts.h"
#include "app/MeetingPorts.h"
#include "app/UrlScheme.h"
#include "bar/CompanionBar.h"
#include "core/PageEvent.h"
#include "core/async/Await.h"
#include "core/async/ThreadPool.h"
#include "core/http/Url.h"
#include "core/json/JsonReader.h"
#include "core/text/L.h"
#include "meetings/MeetingDetector.h"
#include "meetings/WorkspacePage.h"
#include "platform/browser/BrowserOpener.h"
#include "platform/notifications/HeadlessUserNotificationCenter.h"
#include "platform/windows/HeadlessOnScreenWindows.h"
#include "service/LocalAPI.h"
#include "service/SessionController.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace korvu {

using bar::CompanionState;
using meetings::CalendarEvent;
namespace CalendarNudge = meetings::CalendarNudge;
namespace MeetingDetector = meetings::MeetingDetector;

namespace {

using Weak = std::weak_ptr<AppDelegate>;

constexpr std::string_view calendarPath = "/calendar/events";
// The two values calendarConnected accepts as "what" in a connection link; anything else is
// ignored there.
constexpr std::string_view googleCalendar = "google-calendar";
constexpr std::string_view microsoftCalendar = "microsoft-calendar";

// Both posting and removing a reminder build the identifier here, so a delivered notification can
// be found again from the event id alone. Event "e7" gives the category name followed by ".e7".
std::string reminderIdentifier(const std::string& eventId) {
    return std::string(AppDelegate::nudgeCategory) + "." + eventId;
}

// A meeting link the browser may be sent to: https exactly, with a host.
bool isJoinLink(std::string_view link) {
    // A link that does not parse, uses http or has no host is refused, so callers can pass strings
    // straight from a payload or a notification.
    const std::optional<service::OriginURL> url = service::OriginURL::parse(link);
    return url && url->scheme == "https" && url->host && !url->host->empty();
}

// True for whichever suggestion is up: a reminder, a join offer or a detected call. Callers that
// must tell them apart also look at activeNudge or shownOffer.
bool suggests(const bar::CompanionBar& bar) {
    return bar.state().is<CompanionState::Suggested>();
}

// A missing dictation controller counts as idle, so offers still appear without one.
bool dictationIdle(const std::shared_ptr<dictation::DictationController>& dictation) {
    return !dictation || dictation->phase() == dictation::DictationController::Phase::idle;
}

// Takes the weak pointer by value so that the coroutine frame owns its copy, and locks it only
// when the body runs. If the delegate is gone by then, the tick ends quietly; otherwise the lock
// keeps it alive until sampling finishes.
Task<void> detectorTick(Weak weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self)
        co_return;
    Task<void> sampling = self->sampleMeetingSignal();
    co_await sampling;
}

Task<void> calendarTick(Weak weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self)
        co_return;
    Task<void> refreshing = self->refreshCalendar();
    co_await refreshing;
}

// Turns a failed read into nullopt, which is different from an empty list: empty means nobody
// holds the microphone, while nullopt makes the tick stop without touching the offers.
std::optional<std::vector<platform::MicrophoneHolder>>
readHolders(std::shared_ptr<const platform::MicrophoneHolders> holders) {
    try {
        return holders->read();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// Created on first use and then kept in the meeting ports, so a calendar placed there beforehand
// is used instead of the current one.
const meetings::DayCalendar& AppDelegate::dayCalendar() {
    std::optional<meetings::DayCalendar>& calendar = meetingSignals().calendar;
    if (!calendar)
        calendar = meetings::DayCalendar::current();
    return *calendar;
}

// Fills only the ports that are still unset, so values put in earlier win and repeated calls are
// cheap. The microphone holders may stay null after this, which sampleMeetingSignal checks;
// windows and notifications fall back to headless versions.
AppDelegate::MeetingPorts& AppDelegate::meetingSignals() {
    if (!meetingPorts)
        meetingPorts = std::make_shared<MeetingPorts>();
    MeetingPorts& p = *meetingPorts;
    if (!p.microphoneHolders)
        p.microphoneHolders = ports().microphoneHolders;
    if (!p.permissions)
        p.permissions = capturePorts && capturePorts->permissions ? capturePorts->permissions
                                                                  : bridge().permissions;
    if (!p.windows)
        p.windows = ports().onScreenWindows ? ports().onScreenWindows
                                            : std::make_shared<platform::HeadlessOnScreenWindows>();
    if (!p.notifications)
        p.notifications =
            ports().notifications
                ? ports().notifications
                : std::make_shared<platform::HeadlessUserNotificationCenter>(executor());
    // Zero stands for "not set yet". The pid is later handed to the offers together with the list
    // of microphone holders.
    if (p.ownPid == 0)
        p.ownPid = static_cast<std::int32_t>(::getpid());
    return p;
}

void AppDelegate::startMeetingTimers() {
    Weak weak = weak_from_this();
    // The timer callback only spawns a coroutine and returns. A tick can therefore outlast the
    // interval, and the lookingForMeetings and calendarBusy flags keep a slow run from overlapping
    // with the next.
    detectorTimer = std::make_unique<RepeatingTimer>(
        executor(), RepeatingTimer::Options{detectorInterval}, weak,
        std::function<void(AppDelegate&)>([](AppDelegate& self) {
            spawn(self.executor(), detectorTick(self.weak_from_this()));
        }));
    calendarTimer = std::make_unique<RepeatingTimer>(
        executor(), RepeatingTimer::Options{calendarInterval}, weak,
        std::function<void(AppDelegate&)>([](AppDelegate& self) {
            spawn(self.executor(), calendarTick(self.weak_from_this()));
        }));
    installCalendarNotifications();
}

// ---- the detector tick ----

Task<void> AppDelegate::sampleMeetingSignal() {
    if (!bar || lookingForMeetings)
        co_return;
    MeetingPorts& ports = meetingSignals();
    // A machine that cannot tell who holds the microphone has no meeting signal.
    if (!ports.microphoneHolders)
        co_return;
    // Holds the delegate across the suspensions below, since the timer keeps only a weak
    // reference.
    std::shared_ptr<AppDelegate> self = shared_from_this();
    // While this run is suspended, a further tick sees the flag and returns at the top. An exit
    // that forgets to clear it would stop detection for good.
    lookingForMeetings = true;
    const std::int32_t ownPid = ports.ownPid;
    std::shared_ptr<const platform::Permissions> permissions = ports.permissions;
    std::shared_ptr<platform::OnScreenWindows> windowList = ports.windows;
    std::shared_ptr<const platform::MicrophoneHolders> holderList = ports.microphoneHolders;
    // The read may block, so it runs on the given executor or on the blocking workers, and the
    // coroutine awaits its result.
    Executor& reader =
        ports.holdersExecutor ? *ports.holdersExecutor : ThreadPool::blockingWorkers();
    auto read = [holderList] { return readHolders(holderList); };
    std::optional<std::vector<platform::MicrophoneHolder>> holders = co_await runOn(reader, read);
    if (!holders) {
        detectorLog.error("the apps using the microphone could not be read");
        lookingForMeetings = false;
        co_return;
    }

    std::vector<meetings::MeetingWindow> candidates;
    try {
        candidates = co_await MeetingDetector::meetingWindows(*permissions, *windowList);
    } catch (const Cancelled&) {
        // Cancellation is caught ahead of the general handler so that it reaches the caller
        // instead of passing for an unreadable window list. The flag must be cleared before
        // rethrowing.
        lookingForMeetings = false;
        throw;
    } catch (const std::exception& error) {
        // Unlike a failed microphone read, this does not end the tick: it goes on with no windows,
        // and the microphone holders alone can still lead to an offer.
        detectorLog.notice(std::string("the meeting windows could not be read: ") + error.what());
    }
    std::vector<std::string> titles;
    std::vector<meetings::MeetingOffers::Window> windows;
    for (const meetings::MeetingWindow& window : candidates) {
        if (!MeetingDetector::isMeetingWindow(window.bundleId, window.title))
            continue;
        titles.push_back(window.title);
        windows.push_back(
            {window.bundleId, window.title, MeetingDetector::meetingURL(window.title)});
    }
    // Kept beyond the tick because recordingEvent later derives a meeting link from it. With no
    // meeting window on screen it is computed from an empty list, so an old title does not linger.
    meetingTitleOnScreen = MeetingDetector::meetingTitle(titles);

    const Date now = executor().clock().wallNow();
    // Runs before the branches, so the offers keep following calls even while a recording,
    // dictation or a hidden bar prevents showing them.
    meetingOffers.update(now, *holders, windows, ownPid);
    if (isRecording()) {
        // Whatever is on screen during a recording counts as handled.
        meetingOffers.settleAll();
    } else if (busy_ || !dictationIdle(dictation) || !bar || bar->isHidden()) {
        // Nothing is drawn from the offers: a call that a hidden bar (signed out) could not
        // show is offered once the bar shows again.
    } else if (updateCalendarNudge(now)) {
        // Meetings on screen during a reminder are not offered after it.
        while (meetingOffers.next(now)) {
        }
        // The card now belongs to the reminder. Were the old offer remembered, showMeetingOffer
        // could take down someone else's suggestion once that call ended.
        shownOffer.reset();
    } else {
        showMeetingOffer(now);
    }
    lookingForMeetings = false;
}

// Puts up the next detected call if the bar is free, or first takes down an offer whose call has
// ended. In that case the same pass may go straight on to another offer.
void AppDelegate::showMeetingOffer(Date now) {
    if (!bar)
        return;
    const CompanionState& state = bar->state();
    if (state.is<CompanionState::Idle>()) {
        shownOffer.reset();
    } else if (state.is<CompanionState::Suggested>()) {
        // Another suggestion (a join offer), or a meeting offer whose call goes on.
        if (!shownOffer || !meetingOffers.hasEnded(*shownOffer, now))
            return;
        detectorLog.notice("the call in " + *shownOffer + " ended; its offer comes down");
        shownOffer.reset();
        bar->setSuggestionLink(std::nullopt);
        bar->apply(CompanionState::idle());
    } else {
        // The bar is busy with something else. Returning before next() leaves a waiting offer
        // unconsumed for a later tick.
        shownOffer.reset();
        return;
    }
    std::optional<meetings::MeetingOffers::Offer> offer = meetingOffers.next(now);
    if (!offer)
        return;
    detectorLog.notice(
        "offering the call in " + offer->app + ", " +
        (offer->title ? "meeting window on screen" : "held the microphone a minute"));
    // The app name is what hasEnded is asked about on later ticks, and a set shownOffer marks the
    // visible suggestion as the detector's own.
    shownOffer = offer->app;
    bar->setSuggestionLink(offer->link);
    bar->apply(CompanionState::suggested(offer->title.value_or(L::t("bar.meetingDetected"))));
}

// ---- the calendar ----

Task<void> AppDelegate::refreshCalendar() {
    // Also covers the spawn from calendarSessionChanged after a sign-out, which ends here without
    // a request.
    if (!session || !session->restored() || !session->signedIn())
        co_return;
    if (calendarBusy || barPreview)
        co_return;
    std::shared_ptr<AppDelegate> self = shared_from_this();
    // Set before the await and cleared on each way out, including cancellation, because a set flag
    // turns later refreshes away.
    calendarBusy = true;
    std::optional<std::vector<CalendarEvent>> decoded;
    try {
        service::LocalAPI::CallOptions options;
        options.session = bridgePorts.api;
        http::Bytes reply =
            co_await service::LocalAPI::call(std::string(calendarPath), "GET", std::move(options));
        decoded = CalendarEvent::decodeList(
            std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    } catch (const Cancelled&) {
        calendarBusy = false;
        throw;
    } catch (const std::exception&) {
        // An unreachable service, a refusal or an unreadable reply: nothing to remind of.
    }
    // A reply that arrives after a sign-out is the previous account's.
    if (!decoded || !session || !session->signedIn()) {
        // A failed refresh also empties the list, so no new reminder comes due until a refresh
        // succeeds. An active reminder is left alone.
        calendarEvents.clear();
        calendarBusy = false;
        co_return;
    }
    const Date horizon = executor().clock().wallNow() + calendarHorizon;
    calendarEvents.clear();
    // Only the far end is cut off: an event starting exactly at the horizon stays, and one already
    // begun stays too.
    std::copy_if(decoded->begin(), decoded->end(), std::back_inserter(calendarEvents),
                 [&](const CalendarEvent& event) { return event.startsAt <= horizon; });
    if (activeNudge) {
        // Searches the full reply, not the filtered list, so a reminded event moved past the
        // horizon still gets its new details. An event missing from the reply leaves the reminder
        // as it was.
        const auto same =
            std::find_if(decoded->begin(), decoded->end(),
                         [&](const CalendarEvent& event) { return event.id == activeNudge->id; });
        if (same != decoded->end()) {
            activeNudge = *same;
            if (bar)
                bar->setLastTime(CalendarNudge::remindsOfLastTime(*activeNudge));
        }
    }
    // Permission is requested once per delegate, and not until a reply holds at least one event
    // that could be reminded of.
    if (!decoded->empty() && !notificationPermissionRequested) {
        notificationPermissionRequested = true;
        meetingSignals().notifications->requestAuthorization();
    }
    calendarBusy = false;
}

void AppDelegate::calendarSessionChanged() {
    if (!session || !session->signedIn()) {
        // The previous account's meetings must not go on being reminded of.
        calendarEvents.clear();
        // Must be read before clearCalendarNudge, which empties activeNudge. It limits the
        // takedown to the case where a reminder was active, leaving a plain detected call on the
        // bar.
        const bool reminded = activeNudge.has_value();
        clearCalendarNudge();
        if (reminded && bar && suggests(*bar)) {
            bar->setSuggestionLink(std::nullopt);
            bar->apply(CompanionState::idle());
        }
    }
    spawn(executor(), calendarTick(weak_from_this()));
}

// Ends, refreshes or starts a reminder, in that order, and returns true while one is active so
// that the caller holds back detected calls. When one ends, the same tick can already start the
// next.
bool AppDelegate::updateCalendarNudge(Date now) {
    const meetings::DayCalendar& calendar = dayCalendar();
    nudged.reset(now, calendar);
    if (activeNudge) {
        // A join offer lives until its own deadline and ignores the reminder window. With a
        // deadline of 10:05:00, a tick at 10:04:58 keeps it and one at 10:05:00 ends it.
        const bool ends = joinOfferUntil ? now >= *joinOfferUntil
                                         : !CalendarNudge::isWithinWindow(*activeNudge, now);
        if (ends) {
            clearCalendarNudge();
            if (bar && suggests(*bar)) {
                bar->setSuggestionLink(std::nullopt);
                bar->apply(CompanionState::idle());
            }
        }
    }
    if (activeNudge) {
        if (bar) {
            bar->setSuggestionLink(activeNudge->joinUrl);
            bar->setLastTime(CalendarNudge::remindsOfLastTime(*activeNudge));
            const std::string label = CalendarNudge::label(*activeNudge, now);
            // An idle bar gets the reminder back, a visible suggestion changes only when its label
            // differs, and any other state is not interrupted.
            const CompanionState& state = bar->state();
            if (state.is<CompanionState::Idle>())
                bar->apply(CompanionState::suggested(label));
            else if (const auto* shown = state.as<CompanionState::Suggested>();
                     shown && shown->title != label)
                bar->updateSuggestion(label);
        }
        return true;
    }
    if (!bar)
        return false;
    // A bar already showing a suggestion counts as idle here, so a calendar reminder can replace a
    // detected call.
    const bool barIdle = bar->state().is<CompanionState::Idle>() || suggests(*bar);
    std::optional<CalendarEvent> due = CalendarNudge::due(calendarEvents, now, nudged.ids, barIdle);
    if (!due)
        return false;
    // Recorded before anything is shown, since due() is given these ids on the following ticks.
    nudged.insert(due->id, now, calendar);
    activeNudge = *due;
    bar->setSuggestionLink(due->joinUrl);
    bar->setLastTime(CalendarNudge::remindsOfLastTime(*due));
    bar->apply(CompanionState::suggested(CalendarNudge::label(*due, now)));

    platform::NotificationContent content;
    content.title = due->title;
    content.body = CalendarNudge::notificationBody(*due, now);
    content.categoryIdentifier = std::string(nudgeCategory);
    // The id and link travel with the notification and come back to handleNudgeResponse, which may
    // run after this reminder has ended.
    content.userInfo = {{"eventId", due->id}, {"joinUrl", due->joinUrl.value_or("")}};
    meetingSignals().notifications->add(reminderIdentifier(due->id), std::move(content));
    return true;
}

// Forgets the reminder and its join deadline, settles its call and withdraws its notification. It
// does not change the bar's state or link; callers that want the suggestion gone do that
// themselves.
void AppDelegate::clearCalendarNudge() {
    joinOfferUntil.reset();
    nudgeAccepted = false;
    if (bar)
        bar->setLastTime(false);
    if (!activeNudge)
        return;
    // Moved out first because the id and link are still needed after activeNudge is reset.
    const CalendarEvent event = std::move(*activeNudge);
    activeNudge.reset();
    // Its meeting is handled: the detector does not offer it again.
    if (std::optional<std::string> link = MeetingDetector::meetingURL(event.joinUrl))
        meetingOffers.settle(*link);
    meetingSignals().notifications->removeDelivered({reminderIdentifier(event.id)});
}

// Picks the calendar event a recording belongs to. An offer the user answered comes first, if it
// is still current and linkable; otherwise the link found in the on-screen meeting title is
// matched against the calendar.
std::optional<CalendarEvent> AppDelegate::recordingEvent(Date now) const {
    const bool answersOffer = pressedOnCard_ || nudgeAccepted || joinOfferUntil.has_value();
    if (answersOffer && activeNudge) {
        const bool current = joinOfferUntil ? now < *joinOfferUntil
                                            : CalendarNudge::isWithinWindow(*activeNudge, now);
        if (current && CalendarNudge::isLinkable(*activeNudge, now))
            return activeNudge;
    }
    const std::optional<std::string> link = MeetingDetector::meetingURL(meetingTitleOnScreen);
    return CalendarNudge::eventMatching(link, calendarEvents, now);
}

void AppDelegate::openLastTime() {
    if (!activeNudge)
        return;
    std::optional<std::string> script = meetings::WorkspacePage::event(activeNudge->id).script();
    if (!script)
        return;
    bringWindowToFront();
    if (webView)
        webView->evaluateScript(std::move(*script));
}

// ---- notifications ----

void AppDelegate::installCalendarNotifications() {
    if (barPreview)
        return;
    platform::UserNotificationCenter& center = *meetingSignals().notifications;
    Weak weak = weak_from_this();
    Executor* main = &executor();
    // The handler holds the delegate weakly and posts to the main executor. The needed strings are
    // copied out first, because the response is only a reference and the posted work runs later.
    center.setResponseHandler([weak, main](const platform::NotificationResponse& response) {
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto found = response.userInfo.find(key);
            if (found == response.userInfo.end())
                return std::nullopt;
            return found->second;
        };
        main->post([weak, action = response.actionIdentifier, eventId = text("eventId"),
                    joinUrl = text("joinUrl")] {
            if (auto self = weak.lock())
                self->handleNudgeResponse(action, eventId, joinUrl);
        });
    });
    platform::NotificationCategory category;
    category.identifier = std::string(nudgeCategory);
    category.actions = {{std::string(nudgeRecordAction), L::t("calendar.notification.record")},
                        {std::string(nudgeJoinAction), L::t("calendar.notification.join")}};
    // Asks for dismissals to be reported as well, which the dismiss branch of handleNudgeResponse
    // depends on.
    category.customDismissAction = true;
    center.setCategories({std::move(category)});
}

void AppDelegate::handleNudgeResponse(std::string_view action, std::optional<std::string> eventId,
                                      std::optional<std::string> joinUrl) {
    // False for a notification whose reminder has ended or been replaced, so a late press cannot
    // start a recording or clear a newer reminder.
    const bool matches = activeNudge && eventId && activeNudge->id == *eventId;
    if (action == nudgeRecordAction) {
        if (matches && !isRecording() && !busy_) {
            // Set before the capture starts because recordingEvent reads it to tie the recording
            // to this event.
            nudgeAccepted = true;
            toggleCapture();
        } else {
            bringWindowToFront();
        }
    } else if (action == nudgeJoinAction) {
        // Needs no matching reminder, so an older notification can still open its meeting. The
        // link is checked again as it comes from the notification's data.
        if (joinUrl && isJoinLink(*joinUrl))
            bridge().opener->open(*joinUrl, [](bool) {});
    } else if (action == platform::UserNotificationCenter::dismissAction) {
        if (!matches)
            return;
        clearCalendarNudge();
        if (bar && suggests(*bar))
            bar->apply(CompanionState::idle());
    } else {
        bringWindowToFront();
    }
}

// ---- joins from the workspace ----

void AppDelegate::joinMeeting(std::string_view payload) {
    nlohmann::json request;
    try {
        request = json::JsonReader::parse(payload);
    } catch (const std::exception&) {
        return;
    }
    if (!request.is_object())
        return;
    // One non-string value rejects the whole request, for example a null title. The string
    // conversions below therefore cannot fail on type.
    for (const auto& [key, value] : request.items())
        if (!value.is_string())
            return;
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!request.contains(key))
            return std::nullopt;
        return request[key].get<std::string>();
    };
    const std::optional<std::string> url = text("url");
    if (!url || !isJoinLink(*url))
        return;
    // Opening comes before the recording check: during a recording the user still joins, and only
    // the new suggestion is skipped.
    bridge().opener->open(*url, [](bool) {});
    if (isRecording() || busy_ || !bar)
        return;
    bar->setSuggestionLink(*url);
    std::string title = text("title").value_or("");
    // The host stands in only when the title key is absent; a title sent as an empty string is
    // kept.
    if (!request.contains("title")) {
        const std::optional<service::OriginURL> parsed = service::OriginURL::parse(*url);
        title = parsed && parsed->host ? *parsed->host : *url;
    }
    const std::optional<std::string> eventId = text("eventId");
    if (!eventId || eventId->empty()) {
        // With shownOffer empty, showMeetingOffer treats the card as another's suggestion and does
        // not take it down when a detected call ends.
        shownOffer.reset();
        bar->apply(CompanionState::suggested(title));
        return;
    }
    const Date now = executor().clock().wallNow();
    const std::optional<std::string> startsAt = text("startsAt");
    const std::optional<std::string> endsAt = text("endsAt");
    std::optional<CalendarEvent> offered =
        CalendarNudge::joinOffer(*eventId, title, *url, startsAt, endsAt, calendarEvents, now);
    if (!offered)
        return;
    // A join for the event already being reminded of keeps that reminder and its notification; a
    // different event replaces it.
    if (!activeNudge || activeNudge->id != *eventId) {
        clearCalendarNudge();
        activeNudge = *offered;
    }
    bar->setLastTime(CalendarNudge::remindsOfLastTime(*activeNudge));
    // Has to follow clearCalendarNudge, which resets this deadline.
    joinOfferUntil = now + joinOfferLasts;
    // Counts the event as reminded, so its id is among those passed to due() once the join offer
    // has run out.
    nudged.insert(*eventId, now, dayCalendar());
    shownOffer.reset();
    bar->apply(CompanionState::suggested(CalendarNudge::label(*offered, now)));
}

// ---- calendar connection ----

void AppDelegate::calendarConnected(const std::string& url) {
    const std::optional<UrlScheme::Parsed> parsed = UrlScheme::parse(url);
    if (!parsed || parsed->host != "connected")
        return;
    const std::optional<std::string> what = http::queryValue(url, "what");
    if (!what || (*what != googleCalendar && *what != microsoftCalendar))
        return;
    const Date now = executor().clock().wallNow();
    // Only the same calendar within the interval is dropped; connecting the other one right after
    // goes through. A dropped repeat does not update lastConnected, so the interval runs from the
    // last handled link.
    if (lastConnected && lastConnected->what == *what && now - lastConnected->at < connectedRepeat)
        return;
    lastConnected = Connected{*what, now};
    if (webView)
        webView->evaluateScript(PageEvent::script("settings-changed"));
    // Fetches the events now instead of waiting for the next timer tick; a refresh already under
    // way makes this one return early.
    spawn(executor(), calendarTick(weak_from_this()));
    notice(
        L::t(*what == microsoftCalendar ? "calendar.microsoft.connected" : "calendar.connected"));
    bringWindowToFront();
}

} // namespace korvu
