#pragma once

#include "meetings/CalendarEvent.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unicode/uversion.h>
#include <vector>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace korvu::meetings {

// Days in one time zone: where each day starts, daylight-saving changes included.
class DayCalendar {
public:
    // The system's current time zone.
    static DayCalendar current();
    // A zone by its identifier ("Asia/Riyadh"); an unknown identifier reads as GMT.
    explicit DayCalendar(std::string_view zoneId);
    ~DayCalendar();
    DayCalendar(const DayCalendar&);
    DayCalendar& operator=(const DayCalendar&);

    CalendarEvent::Time startOfDay(CalendarEvent::Time time) const;

private:
    DayCalendar() = default;
    std::unique_ptr<icu::TimeZone> zone_;
};

// Which calendar event to remind the user of, and which one a new recording belongs to.
namespace CalendarNudge {

using Time = CalendarEvent::Time;

// Reminded of from five minutes before the start until ten minutes after it.
inline constexpr std::chrono::seconds leadTime{300};
inline constexpr std::chrono::seconds grace{600};
// A recording may be linked to an event from ten minutes before its start until its end.
inline constexpr std::chrono::seconds linkLead{600};

// The events already reminded of today.
struct Nudged {
    std::set<std::string> ids;
    std::optional<Time> day;

    // Forgets the ids when `now` is on another day than they were collected on.
    void reset(Time now, const DayCalendar& calendar = DayCalendar::current());
    void insert(const std::string& id, Time now,
                const DayCalendar& calendar = DayCalendar::current());

    friend bool operator==(const Nudged&, const Nudged&) = default;
};

bool isWithinWindow(const CalendarEvent& event, Time now);
bool isLinkable(const CalendarEvent& event, Time now);
// Has a join link and no recording yet.
bool isCandidate(const CalendarEvent& event);
// The event to remind of now: the earliest-starting candidate within the window that was not
// reminded of yet (ties by the smaller id); none while the bar is busy.
std::optional<CalendarEvent> due(const std::vector<CalendarEvent>& events, Time now,
                                 const std::set<std::string>& nudged, bool barIdle);
// "starts in 3 min", "starting now" or "started 4 min ago", in the interface language.
std::string timing(const CalendarEvent& event, Time now);
// The title and the timing, as the bar's suggestion shows them.
std::string label(const CalendarEvent& event, Time now);
// The timing with its first letter upper-cased.
std::string notificationBody(const CalendarEvent& event, Time now);
// Whether the bar's last-time link can open the event's earlier notes in the workspace.
bool remindsOfLastTime(const CalendarEvent& event);
// A join link's comparable form: no scheme, "www.", query, fragment or trailing slashes, lower
// case.
std::optional<std::string> callKey(std::string_view link);
// The one linkable event without a recording whose join link is the same call; none when no
// or several events are.
std::optional<CalendarEvent> eventMatching(std::optional<std::string_view> joinURL,
                                           const std::vector<CalendarEvent>& events, Time now);
// The event a join from the workspace offers to record: the schedule's event of that id, else
// one made from the page's start and end texts; none unless it is linkable now.
std::optional<CalendarEvent> joinOffer(const std::string& eventId, const std::string& title,
                                       const std::string& link,
                                       std::optional<std::string_view> startsAt,
                                       std::optional<std::string_view> endsAt,
                                       const std::vector<CalendarEvent>& schedule, Time now);

} // namespace CalendarNudge
} // namespace korvu::meetings
