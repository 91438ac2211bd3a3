#pragma once

#include "core/json/JsonReader.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::call {

// One entry of a call's roster as the meeting page shows it.
struct CallPerson {
    std::string name;
    bool isSelf = false; // the page marks this entry as the local user

    // {"name": …, "self": …}; decoding needs both members.
    nlohmann::json json() const;
    static CallPerson fromJson(const json::JsonReader& reader);

    friend bool operator==(const CallPerson&, const CallPerson&) = default;
};

// Decoding of the call types' optional lists: none for an absent or null member; a wrong type
// throws.
std::optional<std::vector<CallPerson>> optionalPeople(const json::JsonReader& reader,
                                                      std::string_view key);
std::optional<std::vector<std::string>> optionalStrings(const json::JsonReader& reader,
                                                        std::string_view key);

} // namespace korvu::call
