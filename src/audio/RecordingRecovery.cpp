/*
 * Turns a recovery manifest into compact JSON and back. Decoding is the stricter side: it checks
 * key types, the range of the process id and the layout names, and throws on the first problem, so
 * a caller gets a complete manifest or none.
 */
#include "audio/RecordingRecovery.h"

#include "core/json/JsonEncoder.h"
#include "core/json/JsonReader.h"

#include <limits>

namespace korvu::audio {
namespace {

// An absent key and a null both give nullopt, but an unknown name throws: "Tracks" is an error and
// not a missing layout. The error is raised on the member, so it concerns that key and not the
// whole object.
std::optional<AudioLayout> layout(const json::JsonReader& object, std::string_view key) {
    auto raw = object.optionalString(key);
    if (!raw)
        return std::nullopt;
    auto value = audioLayoutFromRaw(*raw);
    if (!value)
        throw object.member(key).error(json::DecodeError::dataCorrupted,
                                       "not an audio layout: " + *raw);
    return value;
}

} // namespace

// nlohmann::json keeps object keys sorted, so the text does not depend on the order of these
// insertions.
std::string RecordingRecovery::encode() const {
    nlohmann::json object = {{"meetingId", meetingId},
                             {"recordingId", recordingId},
                             {"state", state},
                             {"processId", processId}};
    if (audioLayout)
        object["audioLayout"] = std::string(rawValue(*audioLayout));
    if (meetingLayout)
        object["meetingLayout"] = std::string(rawValue(*meetingLayout));
    return json::JsonEncoder::encode(object);
}

RecordingRecovery RecordingRecovery::decode(std::string_view text) {
    auto document = json::JsonReader::parse(text);
    json::JsonReader object(document);
    object.requireObject();
    RecordingRecovery recovery;
    recovery.meetingId = object.string("meetingId");
    recovery.recordingId = object.string("recordingId");
    // Any string is accepted as the state; its meaning is left to the caller.
    recovery.state = object.string("state");
    auto processId = object.integer("processId");
    // Checked before narrowing, as the cast would turn 2147483648 into -2147483648 without an
    // error.
    if (processId < std::numeric_limits<std::int32_t>::min() ||
        processId > std::numeric_limits<std::int32_t>::max())
        throw object.member("processId")
            .error(json::DecodeError::typeMismatch, "processId outside 32 bits");
    recovery.processId = static_cast<std::int32_t>(processId);
    recovery.audioLayout = layout(object, "audioLayout");
    recovery.meetingLayout = layout(object, "meetingLayout");
    return recovery;
}

} // namespace korvu::audio
