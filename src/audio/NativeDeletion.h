#pragma once

#include "core/json/JsonReader.h"

#include <string>
#include <string_view>
#include <vector>

namespace korvu::audio {

// One deletion order the service holds for this installation.
struct NativeDeletion {
    std::string meetingId;
    std::string recordingId;

    // Both keys are required strings; other keys are ignored. Throws the JSON decoding error.
    static NativeDeletion decode(const json::JsonReader& object);
    // A JSON array of orders, as the service lists them.
    static std::vector<NativeDeletion> decodeList(std::string_view text);

    bool operator==(const NativeDeletion&) const = default;
};

} // namespace korvu::audio
