/*
 * Turns slide events and pipeline counters into JSON objects and reads them back. Within each
 * type, json() and decode() must name the same keys with matching types: decode asks for each of
 * them, so a key renamed or dropped on one side makes written data unreadable.
 */
#include "screen/ScreenEvent.h"

#include "core/json/JsonReader.h"
#include "core/uuid/Uuid.h"

namespace korvu::screen {

// The list of key and value pairs becomes a JSON object; `lines` becomes an array in its own
// order.
nlohmann::json ScreenEvent::json() const {
    return {
        {"id", id},
        {"meetingId", meetingId},
        {"sequence", sequence},
        {"tStartMs", tStartMs},
        {"tEndMs", tEndMs},
        {"lines", lines},
        {"meanConfidence", meanConfidence},
        {"hash", hash},
        {"thumbnail", thumbnail},
        {"source", source},
        {"cueMentions", cueMentions},
        {"needsVision", needsVision},
        {"redactedCount", redactedCount},
    };
}

ScreenEvent ScreenEvent::decode(const nlohmann::json& object) {
    const json::JsonReader r(object);
    // Checked before any key is read. A failure throws out of decode, so the caller never gets a
    // half-filled event.
    r.requireObject();
    ScreenEvent e;
    e.id = r.string("id");
    e.meetingId = r.string("meetingId");
    e.sequence = r.integer("sequence");
    e.tStartMs = r.integer("tStartMs");
    e.tEndMs = r.integer("tEndMs");
    for (const json::JsonReader& line : r.array("lines"))
        e.lines.push_back(line.asString());
    e.meanConfidence = r.number("meanConfidence");
    e.hash = r.string("hash");
    e.thumbnail = r.boolean("thumbnail");
    e.source = r.string("source");
    e.cueMentions = r.integer("cueMentions");
    e.needsVision = r.boolean("needsVision");
    e.redactedCount = r.integer("redactedCount");
    return e;
}

bool ScreenEvent::isValidId(std::string_view id) {
    const std::string_view prefix(idPrefix);
    // The prefix test must come first: it guarantees that substr starts inside the string or at
    // its end, and past the end it would throw. "screen:" alone leaves an empty rest to the UUID
    // check.
    return id.starts_with(prefix) && Uuid::isValid(id.substr(prefix.size()));
}

nlohmann::json ScreenMetrics::json() const {
    return {
        {"framesSampled", framesSampled}, {"framesKept", framesKept},
        {"droppedBehind", droppedBehind}, {"captureFailures", captureFailures},
        {"ocrFailures", ocrFailures},     {"ocrMsP50", ocrMsP50},
        {"ocrMsP95", ocrMsP95},           {"linesAdded", linesAdded},
        {"redactions", redactions},       {"thumbnails", thumbnails},
        {"candidates", candidates},       {"eventsWritten", eventsWritten},
        {"bytesWritten", bytesWritten},
    };
}

ScreenMetrics ScreenMetrics::decode(const nlohmann::json& object) {
    const json::JsonReader r(object);
    r.requireObject();
    ScreenMetrics m;
    m.framesSampled = r.integer("framesSampled");
    m.framesKept = r.integer("framesKept");
    m.droppedBehind = r.integer("droppedBehind");
    m.captureFailures = r.integer("captureFailures");
    m.ocrFailures = r.integer("ocrFailures");
    // The two times are fractional and read as numbers; the other counters must be integers.
    m.ocrMsP50 = r.number("ocrMsP50");
    m.ocrMsP95 = r.number("ocrMsP95");
    m.linesAdded = r.integer("linesAdded");
    m.redactions = r.integer("redactions");
    m.thumbnails = r.integer("thumbnails");
    m.candidates = r.integer("candidates");
    m.eventsWritten = r.integer("eventsWritten");
    m.bytesWritten = r.integer("bytesWritten");
    return m;
}

} // namespace korvu::screen
