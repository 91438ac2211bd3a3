/*
 * Converts one call log event to a JSON object and back. Encoding sets five members
 * unconditionally and adds the others just when they hold a value, so decoding can tell an absent
 * member from an empty one. Names, page, source, state and reason pass through the encoder's
 * outsideText, while kind, id and meetingId go in as they are.
 */
#include "call/CallEvent.h"

#include "core/json/JsonEncoder.h"

namespace korvu::call {

namespace {

// Starts from an explicit array so that no texts encode as [] and not as null.
nlohmann::json outsideTexts(const std::vector<std::string>& texts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& text : texts)
        list.push_back(json::JsonEncoder::outsideText(text));
    return list;
}

void setText(nlohmann::json& object, const char* key, const std::optional<std::string>& text) {
    if (text)
        object[key] = json::JsonEncoder::outsideText(*text);
}

} // namespace

nlohmann::json CallEvent::json() const {
    nlohmann::json object = {
        {"kind", kind}, {"id", id}, {"meetingId", meetingId}, {"sequence", sequence}, {"t", t}};
    setText(object, "page", page);
    // Tests for presence, not for content: an empty roster still writes "people":[].
    if (people) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& person : *people)
            list.push_back(person.json());
        object["people"] = std::move(list);
    }
    if (names)
        object["names"] = outsideTexts(*names);
    setText(object, "source", source);
    setText(object, "name", name);
    setText(object, "state", state);
    setText(object, "reason", reason);
    return object;
}

CallEvent CallEvent::fromJson(const json::JsonReader& reader) {
    CallEvent event;
    event.kind = reader.string("kind");
    event.id = reader.string("id");
    event.meetingId = reader.string("meetingId");
    event.sequence = reader.integer("sequence");
    event.t = reader.integer("t");
    event.page = reader.optionalString("page");
    event.people = optionalPeople(reader, "people");
    event.names = optionalStrings(reader, "names");
    event.source = reader.optionalString("source");
    event.name = reader.optionalString("name");
    event.state = reader.optionalString("state");
    event.reason = reader.optionalString("reason");
    return event;
}

} // namespace korvu::call
