/*
 * Maps roster entries to JSON objects and back under the shared keys "name" and "self", and builds
 * optional lists of people or texts item by item from a JsonReader.
 */
#include "call/CallPerson.h"

#include "core/json/JsonEncoder.h"

namespace korvu::call {

nlohmann::json CallPerson::json() const {
    return {{"name", json::JsonEncoder::outsideText(name)}, {"self", isSelf}};
}

CallPerson CallPerson::fromJson(const json::JsonReader& reader) {
    return CallPerson{reader.string("name"), reader.boolean("self")};
}

std::optional<std::vector<CallPerson>> optionalPeople(const json::JsonReader& reader,
                                                      std::string_view key) {
    auto items = reader.optionalArray(key);
    if (!items)
        return std::nullopt;
    // A present but empty array gives an engaged, empty list, which callers can tell apart from
    // none. An item that fails to decode throws out of the loop, so no partial list is returned.
    std::vector<CallPerson> out;
    out.reserve(items->size());
    for (const auto& item : *items)
        out.push_back(CallPerson::fromJson(item));
    return out;
}

std::optional<std::vector<std::string>> optionalStrings(const json::JsonReader& reader,
                                                        std::string_view key) {
    auto items = reader.optionalArray(key);
    if (!items)
        return std::nullopt;
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const auto& item : *items)
        out.push_back(item.asString());
    return out;
}

} // namespace korvu::call
