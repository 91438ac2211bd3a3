/*
 * Turns the service's calendar reply into CalendarEvent values. decodeList() walks the "events"
 * array and decode() fills one event, field by field, through a JsonReader. Dates go through
 * time() to parseISO8601(), which moves a single index through the text with digits() and take()
 * and converts the result to UTC. Errors are thrown up through decodeList(), so no partial list is
 * returned, while an unknown provider or an unreadable "earlier" value falls back to a default.
 */
#include "meetings/CalendarEvent.h"

#include "core/json/JsonReader.h"

namespace korvu::meetings {
namespace {

// Reads `count` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
    // The index moves only when all `count` digits were read; a failed call leaves it where it
    // was. Callers ask for four digits at most, so the value fits an int.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

// Leaves the index alone on a mismatch, which lets parse() try an optional character and carry on
// from the same place.
bool take(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

// One reading: with fractional seconds required, or with none allowed.
std::optional<CalendarEvent::Time> parse(std::string_view text, bool fractional) {
    using namespace std::chrono;
    std::size_t at = 0;
    const auto y = digits(text, at, 4);
    if (!y || !take(text, at, '-'))
        return std::nullopt;
    const auto mo = digits(text, at, 2);
    if (!mo || !take(text, at, '-'))
        return std::nullopt;
    const auto d = digits(text, at, 2);
    if (!d || !take(text, at, 'T'))
        return std::nullopt;
    const auto h = digits(text, at, 2);
    if (!h || !take(text, at, ':'))
        return std::nullopt;
    const auto mi = digits(text, at, 2);
    if (!mi || !take(text, at, ':'))
        return std::nullopt;
    const auto s = digits(text, at, 2);
    if (!s)
        return std::nullopt;
    nanoseconds fraction{0};
    if (fractional) {
        if (!take(text, at, '.'))
            return std::nullopt;
        const std::size_t first = at;
        // The first digit is worth 100,000,000 ns and each later one a tenth of that: ".250" adds
        // 200,000,000 and 50,000,000, a quarter of a second. After nine digits the scale is 0, so
        // further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        // A point with no digit after it is not a fraction.
        if (at == first)
            return std::nullopt;
    }
    minutes offset{0};
    // "Z" means UTC, so the offset stays zero and the branch has nothing to do.
    if (take(text, at, 'Z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool behind = text[at] == '-';
        ++at;
        const auto oh = digits(text, at, 2);
        if (!oh)
            return std::nullopt;
        // The result is ignored because the colon is optional: "+0300" reads the same as "+03:00".
        take(text, at, ':');
        const auto om = digits(text, at, 2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (behind)
            offset = -offset;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole date invalid.
    if (at != text.size())
        return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                              day(static_cast<unsigned>(*d))};
    // digits() checks only the form, so ranges are checked here. ok() refuses days the month
    // lacks, such as 30 February, and a seconds value of 60 is refused as well.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    // An offset ahead of UTC is subtracted: 09:30 at +03:00 becomes 06:30 UTC. The cast then drops
    // whatever is finer than the system clock's tick.
    const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

CalendarEvent::Time time(const json::JsonReader& event, std::string_view key) {
    const auto text = event.string(key);
    if (auto parsed = CalendarEvent::parseISO8601(text))
        return *parsed;
    throw Error(json::errorDomain, static_cast<std::int64_t>(json::DecodeError::dataCorrupted),
                "Not an ISO 8601 date: " + text);
}

CalendarEvent::Provider provider(const json::JsonReader& event) {
    const auto text = event.string("provider");
    if (text == "googleMeet")
        return CalendarEvent::Provider::googleMeet;
    if (text == "zoom")
        return CalendarEvent::Provider::zoom;
    if (text == "teams")
        return CalendarEvent::Provider::teams;
    // A service name not known here still gives a usable event instead of failing the list.
    return CalendarEvent::Provider::other;
}

// Never fails: anything unreadable counts no earlier notes.
CalendarEvent::Earlier earlier(const nlohmann::json& value) {
    CalendarEvent::Earlier result;
    if (value.is_object()) {
        // A missing count, or one that is not an exact integer, leaves 0.
        if (const auto it = value.find("count"); it != value.end())
            result.count = json::exactInteger(*it).value_or(0);
    }
    return result;
}

CalendarEvent decode(const json::JsonReader& event) {
    event.requireObject();
    CalendarEvent result;
    result.id = event.string("id");
    result.provider = provider(event);
    result.title = event.string("title");
    result.startsAt = time(event, "startsAt");
    result.endsAt = time(event, "endsAt");
    result.joinUrl = event.optionalString("joinUrl");
    for (const auto& participant : event.array("participants")) {
        participant.requireObject();
        result.participants.push_back(
            {participant.string("email"), participant.optionalString("name")});
    }
    result.meetingId = event.optionalString("meetingId");
    // Without the key `earlier` stays empty, while an unreadable value sets it with a count of 0.
    // hasEarlierNotes() is false for both, but operator== tells them apart.
    if (event.hasValue("earlier"))
        result.earlier = earlier(event.value().at("earlier"));
    return result;
}

} // namespace

std::optional<CalendarEvent::Time> CalendarEvent::parseISO8601(std::string_view text) {
    // No text fits both readings, since one demands a fraction and the other refuses it, so the
    // order of the two attempts does not affect the result.
    if (auto withFraction = parse(text, true))
        return withFraction;
    return parse(text, false);
}

std::vector<CalendarEvent> CalendarEvent::decodeList(std::string_view reply) {
    const auto document = json::JsonReader::parse(reply);
    const json::JsonReader root(document);
    root.requireObject();
    std::vector<CalendarEvent> events;
    for (const auto& event : root.array("events"))
        events.push_back(decode(event));
    return events;
}

} // namespace korvu::meetings
