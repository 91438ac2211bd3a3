/*
 * Turns the service's JSON text into deletion orders, keeping the array's order; one element that
 * fails to decode throws, so a partial list is not returned.
 */
#include "audio/NativeDeletion.h"

namespace korvu::audio {

NativeDeletion NativeDeletion::decode(const json::JsonReader& object) {
    object.requireObject();
    return {object.string("meetingId"), object.string("recordingId")};
}

std::vector<NativeDeletion> NativeDeletion::decodeList(std::string_view text) {
    auto document = json::JsonReader::parse(text);
    std::vector<NativeDeletion> orders;
    for (const auto& element : json::JsonReader(document).asArray())
        orders.push_back(decode(element));
    return orders;
}

} // namespace korvu::audio
