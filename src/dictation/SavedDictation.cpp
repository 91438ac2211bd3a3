/*
 * Turns a dictation's record into JSON text and back. encoded and decode mirror each other: a
 * field added to one needs the same key and type in the other. Dates travel as seconds from the
 * start of 2001 and are rounded to microseconds on the way in. A text that cannot be read in full
 * gives no record, not a partly filled one.
 */
#include "dictation/SavedDictation.h"

#include "core/json/JsonEncoder.h"
#include "core/json/JsonReader.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace korvu::dictation {

namespace {

using namespace std::chrono;

constexpr sys_days reference = sys_days(year(2001) / January / 1);

std::vector<std::string> strings(const std::vector<json::JsonReader>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const json::JsonReader& item : items)
        out.push_back(item.asString());
    return out;
}

// Dates far outside any clock's range are no dates (and would overflow the conversion).
SavedDictation::Date date(double seconds) {
    // NaN compares false with everything and would slip past the range check alone, hence
    // isfinite. The exception makes decode reject the whole record.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11)
        throw std::range_error("a date out of range");
    return SavedDictation::fromReferenceSeconds(seconds);
}

// A missing date is allowed and gives none, but one that is present and out of range throws, so it
// is not mistaken for a missing one.
std::optional<SavedDictation::Date> optionalDate(const json::JsonReader& root,
                                                 std::string_view key) {
    std::optional<double> seconds = root.optionalNumber(key);
    if (!seconds)
        return std::nullopt;
    return date(*seconds);
}

} // namespace

double SavedDictation::referenceSeconds(Date date) {
    // Dates before 2001 come out negative; 2 January 2001 at midnight UTC is 86400.
    return duration<double>(date - Date(reference)).count();
}

SavedDictation::Date SavedDictation::fromReferenceSeconds(double seconds) {
    // Rounded, not cut off, because a double may fall just below the intended value: 0.1234567
    // becomes 123457 microseconds, where cutting would give 123456.
    const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    return Date(reference) + duration_cast<Date::duration>(microseconds(micros));
}

// Sends a date through both conversions, giving the value a saved record would hold, so it can be
// compared with one that was read back.
SavedDictation::Date SavedDictation::storable(Date date) {
    return fromReferenceSeconds(referenceSeconds(date));
}

std::string SavedDictation::encoded() const {
    nlohmann::json object = {
        {"id", json::JsonEncoder::outsideText(id)},
        {"createdAt", referenceSeconds(createdAt)},
        {"origin", json::JsonEncoder::outsideText(origin)},
        {"pastes", pastes},
        {"serverIds", nlohmann::json::array()},
        {"leftovers", nlohmann::json::array()},
        {"refusals", refusals},
        {"finished", finished},
        {"bytes", bytes},
        {"settled", settled},
    };
    for (const std::string& s : serverIds)
        object["serverIds"].push_back(json::JsonEncoder::outsideText(s));
    for (const std::string& s : leftovers)
        object["leftovers"].push_back(json::JsonEncoder::outsideText(s));
    // Optional fields are left out when unset, and decode reads their absence as none; the two
    // lists above are written even when empty.
    if (account)
        object["account"] = json::JsonEncoder::outsideText(*account);
    if (stoppedAt)
        object["stoppedAt"] = referenceSeconds(*stoppedAt);
    if (finishedAt)
        object["finishedAt"] = referenceSeconds(*finishedAt);
    return json::JsonEncoder::encode(object);
}

// Parse errors, wrong types and bad dates all arrive as exceptions, and the single handler turns
// each into no record.
std::optional<SavedDictation> SavedDictation::decode(std::string_view text) {
    try {
        const nlohmann::json document = json::JsonReader::parse(text);
        const json::JsonReader root(document);
        root.requireObject();
        SavedDictation record;
        record.id = root.string("id");
        record.createdAt = date(root.number("createdAt"));
        record.account = root.optionalString("account");
        record.origin = root.string("origin");
        record.pastes = root.boolean("pastes");
        record.serverIds = strings(root.array("serverIds"));
        record.leftovers = strings(root.array("leftovers"));
        record.stoppedAt = optionalDate(root, "stoppedAt");
        record.refusals = root.integer("refusals");
        record.finished = root.boolean("finished");
        record.finishedAt = optionalDate(root, "finishedAt");
        record.bytes = root.integer("bytes");
        record.settled = root.boolean("settled");
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace korvu::dictation
