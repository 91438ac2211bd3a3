/*
 * Picks the calendar event to remind the user of, words the reminder, and finds the event that a
 * recording or a join belongs to. The functions take the current time as an argument, and Nudged
 * carries the state between calls: the ids already reminded of, dropped once DayCalendar puts the
 * time on another day. due() reads such ids but records nothing, so it returns the same event
 * until its id is inserted or another condition changes. It uses the narrow isWithinWindow()
 * range, while eventMatching() and joinOffer() use the wider isLinkable() one.
 */
#include "meetings/CalendarNudge.h"

#include "core/text/L.h"
#include "core/text/Text.h"
#include "meetings/WorkspacePage.h"

#include <algorithm>
#include <cmath>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace korvu::meetings {

DayCalendar DayCalendar::current() {
    DayCalendar calendar;
    calendar.zone_.reset(icu::TimeZone::createDefault());
    return calendar;
}

DayCalendar::DayCalendar(std::string_view zoneId)
    : zone_(icu::TimeZone::createTimeZone(
          icu::UnicodeString::fromUTF8(icu::StringPiece(zoneId.data(), zoneId.size())))) {}

// Defined here because the header only forward-declares icu::TimeZone, and unique_ptr needs the
// complete type to delete it.
DayCalendar::~DayCalendar() = default;

// Each calendar owns its zone, so a copy clones it. Declaring the copy operations also rules out
// implicit moves, so no calendar loses its zone to another.
DayCalendar::DayCalendar(const DayCalendar& other) : zone_(other.zone_->clone()) {}

DayCalendar& DayCalendar::operator=(const DayCalendar& other) {
    if (this != &other)
        zone_.reset(other.zone_->clone());
    return *this;
}

CalendarEvent::Time DayCalendar::startOfDay(CalendarEvent::Time time) const {
    using namespace std::chrono;
    UErrorCode status = U_ZERO_ERROR;
    // The ICU calendar takes ownership of the zone it is given, so it gets a clone; zone_ itself
    // would be deleted twice.
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(zone_->clone(), icu::Locale::getRoot(), status));
    // Floor, so that a time just before midnight is not rounded into the next day.
    const auto floored = floor<milliseconds>(time.time_since_epoch()).count();
    if (U_FAILURE(status))
        return time;
    calendar->setTime(static_cast<UDate>(floored), status);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    // ICU calls keep an earlier failure in status, so the one check below covers setTime() too. On
    // failure the caller gets its own time back.
    const UDate start = calendar->getTime(status);
    if (U_FAILURE(status))
        return time;
    return CalendarEvent::Time(
        duration_cast<system_clock::duration>(milliseconds(static_cast<std::int64_t>(start))));
}

namespace CalendarNudge {
namespace {

std::chrono::system_clock::duration untilStart(const CalendarEvent& event, Time now) {
    return event.startsAt - now;
}

} // namespace

void Nudged::reset(Time now, const DayCalendar& calendar) {
    const auto start = calendar.startOfDay(now);
    // A different day in either direction clears the ids, so a clock set back by a day does too.
    if (day && *day != start)
        ids.clear();
    day = start;
}

void Nudged::insert(const std::string& id, Time now, const DayCalendar& calendar) {
    // Has to come before the insertion: an id added under the old day would be lost at the next
    // reset().
    reset(now, calendar);
    ids.insert(id);
}

bool isWithinWindow(const CalendarEvent& event, Time now) {
    const auto d = untilStart(event, now);
    // 300 s before the start is inside and 600 s after it is outside. An event that ends exactly
    // now is outside as well.
    return d <= leadTime && d > -grace && event.endsAt > now;
}

bool isLinkable(const CalendarEvent& event, Time now) {
    // Both limits are included, so an event that ends exactly now still counts here.
    return untilStart(event, now) <= linkLead && event.endsAt >= now;
}

std::string timing(const CalendarEvent& event, Time now) {
    const double d = std::chrono::duration<double>(untilStart(event, now)).count();
    if (d > 0) {
        // std::round takes halves away from zero.
        const auto m = static_cast<std::int64_t>(std::round(d / 60));
        // 20 s rounds to 0 and is raised to 1, 89 s gives 1, and 90 s gives 2.
        return L::startsIn(m < 2 ? 1 : m);
    }
    if (d > -60)
        return L::t("calendar.startingNow");
    // Counts full minutes only: 119 s after the start is still 1.
    return L::startedAgo(static_cast<std::int64_t>(std::floor(-d / 60)));
}

std::string label(const CalendarEvent& event, Time now) {
    return event.title + " \u00b7 " + timing(event, now);
}

std::string notificationBody(const CalendarEvent& event, Time now) {
    return Text::withUpperFirst(timing(event, now));
}

bool remindsOfLastTime(const CalendarEvent& event) {
    return event.hasEarlierNotes() && WorkspacePage::isId(event.id);
}

bool isCandidate(const CalendarEvent& event) {
    return event.joinUrl && !event.meetingId;
}

std::optional<CalendarEvent> due(const std::vector<CalendarEvent>& events, Time now,
                                 const std::set<std::string>& nudged, bool barIdle) {
    if (!barIdle)
        return std::nullopt;
    const CalendarEvent* best = nullptr;
    for (const auto& event : events) {
        if (!isCandidate(event) || nudged.contains(event.id) || !isWithinWindow(event, now))
            continue;
        // The id settles equal starts, so the result does not depend on the order of the list.
        if (!best || event.startsAt < best->startsAt ||
            (event.startsAt == best->startsAt && event.id < best->id))
            best = &event;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

std::optional<std::string> callKey(std::string_view link) {
    auto key = Text::lowercased(Text::trimmingWhitespaceAndNewlines(link));
    if (const auto scheme = key.find("://"); scheme != std::string::npos)
        key.erase(0, scheme + 3);
    if (key.starts_with("www."))
        key.erase(0, 4);
    if (const auto cut = key.find_first_of("?#"); cut != std::string::npos)
        key.erase(cut);
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    if (key.empty())
        return std::nullopt;
    return key;
}

std::optional<CalendarEvent> eventMatching(std::optional<std::string_view> joinURL,
                                           const std::vector<CalendarEvent>& events, Time now) {
    if (!joinURL)
        return std::nullopt;
    const auto key = callKey(*joinURL);
    if (!key)
        return std::nullopt;
    const CalendarEvent* found = nullptr;
    for (const auto& event : events) {
        if (event.meetingId || !isLinkable(event, now) || !event.joinUrl ||
            callKey(*event.joinUrl) != key)
            continue;
        // Two events with the same call leave no way to choose, so neither is returned.
        if (found)
            return std::nullopt;
        found = &event;
    }
    if (!found)
        return std::nullopt;
    return *found;
}

std::optional<CalendarEvent> joinOffer(const std::string& eventId, const std::string& title,
                                       const std::string& link,
                                       std::optional<std::string_view> startsAt,
                                       std::optional<std::string_view> endsAt,
                                       const std::vector<CalendarEvent>& schedule, Time now) {
    std::optional<CalendarEvent> event;
    const auto known = std::find_if(schedule.begin(), schedule.end(),
                                    [&](const CalendarEvent& e) { return e.id == eventId; });
    // A scheduled event wins over the page's title, link and times. If it is not linkable now, the
    // page's times are not tried instead.
    if (known != schedule.end()) {
        event = *known;
    } else if (startsAt && endsAt) {
        // An event the last refresh did not bring, as the page describes it.
        const std::optional<Time> start = CalendarEvent::parseISO8601(*startsAt);
        const std::optional<Time> end = CalendarEvent::parseISO8601(*endsAt);
        if (start && end) {
            event.emplace();
            event->id = eventId;
            event->provider = CalendarEvent::Provider::other;
            event->title = title;
            event->startsAt = *start;
            event->endsAt = *end;
            event->joinUrl = link;
        }
    }
    if (!event || !isLinkable(*event, now))
        return std::nullopt;
    return event;
}

} // namespace CalendarNudge
} // namespace korvu::meetings
