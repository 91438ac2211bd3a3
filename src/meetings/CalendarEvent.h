#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::meetings {

// One event of the user's calendar as the service lists it.
struct CalendarEvent {
    using Time = std::chrono::system_clock::time_point;

    enum class Provider { googleMeet, zoom, teams, other };

    struct Participant {
        std::string email;
        std::optional<std::string> name;
        friend bool operator==(const Participant&, const Participant&) = default;
    };

    // Notes of earlier occurrences of the same meeting.
    struct Earlier {
        std::int64_t count = 0;
        friend bool operator==(const Earlier&, const Earlier&) = default;
    };

    std::string id;
    Provider provider = Provider::other;
    std::string title;
    Time startsAt;
    Time endsAt;
    std::optional<std::string> joinUrl;
    std::vector<Participant> participants;
    // The recording the service already made for this event.
    std::optional<std::string> meetingId;
    std::optional<Earlier> earlier;

    bool hasEarlierNotes() const { return earlier && earlier->count > 0; }

    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;

    // The "events" of a "/calendar/events" reply. One malformed event fails the whole list:
    // throws `korvu::Error` (the JSON decoding domain and codes).
    static std::vector<CalendarEvent> decodeList(std::string_view reply);

    // An internet date-time ("2026-03-01T09:30:00Z", "2026-03-01T09:30:00.250+03:00"), with
    // or without fractional seconds; none for any other text.
    static std::optional<Time> parseISO8601(std::string_view text);
};

} // namespace korvu::meetings
