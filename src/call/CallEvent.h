#pragma once

#include "call/CallPerson.h"
#include "core/json/JsonReader.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// One line of a recording's call log: a roster, the people speaking, a changed caption's name
// or the page reader's state. The caption text itself is never kept.
struct CallEvent {
    std::string kind; // "roster", "speaking", "caption" or "reader"
    std::string id;   // "call:" and a lower-case UUID
    std::string meetingId;
    std::int64_t sequence = 0; // position in the file, from 0
    std::int64_t t = 0;        // milliseconds since the recording's origin
    std::optional<std::string> page;
    std::optional<std::vector<CallPerson>> people;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> source;
    std::optional<std::string> name;
    std::optional<std::string> state;
    std::optional<std::string> reason;

    // The line's object: members without a value are left out.
    nlohmann::json json() const;
    // Strict decoding of a line: "id", "kind", "meetingId", "sequence" and "t" are required.
    static CallEvent fromJson(const json::JsonReader& reader);

    friend bool operator==(const CallEvent&, const CallEvent&) = default;
};

} // namespace korvu::call
