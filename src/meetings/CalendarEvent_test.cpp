/*
 * Checks how JSON calendar replies become CalendarEvent values and which replies are refused. Many
 * cases send decodeList() a text that reply() builds around one valid event, and compare times
 * with those made by at(), so the expected values do not come from the parser under test. Unknown
 * provider names and unusable earlier notes are tolerated, while a broken required member fails
 * the whole reply with an Error. The last test calls parseISO8601() directly, where a refused text
 * gives no value instead of an exception.
 */
#include "core/Error.h"
#include "core/json/JsonReader.h"
#include "meetings/CalendarEvent.h"

#include <gtest/gtest.h>

namespace korvu::meetings {
namespace {

using namespace std::chrono;

// The parts are taken as UTC, because sys_days counts days in UTC. Nothing checks their range, so
// callers must pass a real date.
CalendarEvent::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s,
                       milliseconds ms = milliseconds(0)) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + ms;
}

// One event with the given members in place of (or beside) the defaults; "-key" removes one.
std::string reply(const std::string& members) {
    // The extra members follow the defaults in the same object, so a repeated key stands after its
    // default. An empty argument adds no comma, which keeps the JSON valid. The members "unknown"
    // and "other" also make the decoder pass over keys it does not know.
    return R"({"events": [{"id": "e1", "provider": "googleMeet", "title": "Planning",
        "startsAt": "2026-03-01T09:30:00Z", "endsAt": "2026-03-01T10:00:00Z",
        "participants": [], "unknown": {"nested": true})" +
           (members.empty() ? "" : ", " + members) + "}], \"other\": 1}";
}

TEST(CalendarEvent, DecodesEveryField) {
    const auto events = CalendarEvent::decodeList(R"({"events": [
        {"id": "e1", "provider": "teams", "title": "Weekly", "startsAt": "2026-03-01T09:30:00.250Z",
         "endsAt": "2026-03-01T12:00:00+02:00", "joinUrl": "https://example.org/j/1",
         "participants": [{"email": "a@example.org", "name": "Tavi"}, {"email": "b@example.org"}],
         "meetingId": "m7", "earlier": {"count": 3}},
        {"id": "e2", "provider": "zoom", "title": "", "startsAt": "2026-03-01T23:59:59-01:30",
         "endsAt": "2026-03-02T00:30:00Z", "participants": [], "joinUrl": null, "earlier": null}
    ]})");
    // Fatal on a mismatch, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(events.size(), 2u);
    const auto& first = events[0];
    EXPECT_EQ(first.id, "e1");
    EXPECT_EQ(first.provider, CalendarEvent::Provider::teams);
    EXPECT_EQ(first.startsAt, at(2026, 3, 1, 9, 30, 0, milliseconds(250)));
    EXPECT_EQ(first.endsAt, at(2026, 3, 1, 10, 0, 0));
    EXPECT_EQ(first.joinUrl, "https://example.org/j/1");
    const std::vector<CalendarEvent::Participant> participants{{"a@example.org", "Tavi"},
                                                               {"b@example.org", std::nullopt}};
    EXPECT_EQ(first.participants, participants);
    EXPECT_EQ(first.meetingId, "m7");
    EXPECT_TRUE(first.hasEarlierNotes());
    const auto& second = events[1];
    EXPECT_EQ(second.provider, CalendarEvent::Provider::zoom);
    // 23:59:59 at -01:30 is 90 minutes later in UTC, which carries into the next day.
    EXPECT_EQ(second.startsAt, at(2026, 3, 2, 1, 29, 59));
    EXPECT_EQ(second.joinUrl, std::nullopt);
    EXPECT_EQ(second.earlier, std::nullopt);
    EXPECT_FALSE(second.hasEarlierNotes());

    EXPECT_TRUE(CalendarEvent::decodeList(R"({"events": []})").empty());
}

TEST(CalendarEvent, LenientProvidersAndEarlierNotes) {
    struct Case {
        std::string members;
        CalendarEvent::Provider provider;
        std::optional<CalendarEvent::Earlier> earlier;
    };
    using P = CalendarEvent::Provider;
    // Provider names match by exact case, so GoogleMeet becomes other. An earlier member that is
    // present but has no usable count still gives an Earlier with count 0, as for the string "3"
    // or 1.5, while null gives none.
    const std::vector<Case> cases{
        {R"("provider": "webex")", P::other, std::nullopt},
        {R"("provider": "")", P::other, std::nullopt},
        {R"("provider": "GoogleMeet")", P::other, std::nullopt},
        {R"("provider": "other")", P::other, std::nullopt},
        {R"("earlier": {"count": "3"})", P::googleMeet, CalendarEvent::Earlier{0}},
        {R"("earlier": 4)", P::googleMeet, CalendarEvent::Earlier{0}},
        {R"("earlier": {})", P::googleMeet, CalendarEvent::Earlier{0}},
        {R"("earlier": {"count": null})", P::googleMeet, CalendarEvent::Earlier{0}},
        {R"("earlier": {"count": 1.5})", P::googleMeet, CalendarEvent::Earlier{0}},
        {R"("earlier": {"count": 2})", P::googleMeet, CalendarEvent::Earlier{2}},
        {R"("earlier": null)", P::googleMeet, std::nullopt},
    };
    for (const auto& c : cases) {
        // A later duplicate key wins in the parser, which is how a case overrides a default.
        const auto events = CalendarEvent::decodeList(reply(c.members));
        ASSERT_EQ(events.size(), 1u) << c.members;
        EXPECT_EQ(events[0].provider, c.provider) << c.members;
        EXPECT_EQ(events[0].earlier, c.earlier) << c.members;
    }
}

TEST(CalendarEvent, OneMalformedEventFailsTheReply) {
    // A text that lacks a default member has to be written in full, as the first one is to leave
    // out participants. An unknown provider name is accepted, but a provider that is not a string
    // is an error.
    const std::vector<std::string> broken{
        R"({"events": [{"id": "e1", "provider": "zoom", "title": "T",
            "startsAt": "2026-03-01T09:30:00Z", "endsAt": "2026-03-01T10:00:00Z"}]})",
        R"({"events": [{"id": "e1", "provider": 3, "title": "T", "participants": [],
            "startsAt": "2026-03-01T09:30:00Z", "endsAt": "2026-03-01T10:00:00Z"}]})",
        reply(R"("participants": [{"name": "no email"}])"),
        reply(R"("title": null)"),
        reply(R"("joinUrl": 5)"),
        R"({"events": {}})",
        R"({"items": []})",
        R"([])",
        "not json",
    };
    for (const auto& text : broken)
        EXPECT_THROW(CalendarEvent::decodeList(text), Error) << text;

    // Caught by hand to compare the message and the code. startsAt keeps its valid default, so the
    // error has to come from endsAt and quote its text.
    try {
        CalendarEvent::decodeList(reply(R"("endsAt": "2026-03-01 10:00")"));
        FAIL() << "a time without separator and seconds was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Not an ISO 8601 date: 2026-03-01 10:00");
        EXPECT_EQ(e.code(), static_cast<std::int64_t>(json::DecodeError::dataCorrupted));
    }
}

TEST(CalendarEvent, ReadsInternetDateTimes) {
    struct Case {
        std::string text;
        std::optional<CalendarEvent::Time> time;
    };
    // An offset is subtracted to reach UTC: 12:30 at +03:00 is 09:30, and 00:15 at -05:00 is
    // 05:15. The fraction is part of a second, so .5 means 500 ms.
    const std::vector<Case> cases{
        {"2026-03-01T09:30:00Z", at(2026, 3, 1, 9, 30, 0)},
        {"2026-03-01T09:30:00.000Z", at(2026, 3, 1, 9, 30, 0)},
        {"2026-03-01T09:30:00.5Z", at(2026, 3, 1, 9, 30, 0, milliseconds(500))},
        {"2026-03-01T12:30:00+03:00", at(2026, 3, 1, 9, 30, 0)},
        {"2026-03-01T00:15:00-05:00", at(2026, 3, 1, 5, 15, 0)},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T09:30:00", std::nullopt}, // no time zone
        {"2026-03-01T09:30Z", std::nullopt},
        {"2026-03-01 09:30:00Z", std::nullopt},
        {"2026-03-01T09:30:00.Z", std::nullopt},
        {"2026-03-01", std::nullopt},
        {"2026-03-01T09:30:00Z trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CalendarEvent::parseISO8601(c.text), c.time) << c.text;
}

} // namespace
} // namespace korvu::meetings
