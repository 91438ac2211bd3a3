/*
 * Maps each audio layout to its text, file name and block size, and decodes text and JSON through
 * the same exact match.
 */
#include "audio/AudioLayout.h"

#include "core/Error.h"

#include <nlohmann/json.hpp>
#include <string>

namespace korvu::audio {

std::optional<AudioLayout> audioLayoutFromRaw(std::string_view raw) {
    if (raw == "mixed")
        return AudioLayout::mixed;
    if (raw == "tracks")
        return AudioLayout::tracks;
    return std::nullopt;
}

std::string_view rawValue(AudioLayout layout) {
    return layout == AudioLayout::mixed ? "mixed" : "tracks";
}

std::string_view fileName(AudioLayout layout) {
    return layout == AudioLayout::mixed ? "mixed.pcm" : "tracks.pcm";
}

std::int64_t blockBytes(AudioLayout layout) {
    return layout == AudioLayout::mixed ? 3200 : 6400;
}

void to_json(nlohmann::json& json, AudioLayout layout) {
    json = std::string(rawValue(layout));
}

void from_json(const nlohmann::json& json, AudioLayout& layout) {
    // get_ptr yields null when the JSON value holds no string, so the number 1 ends in the same
    // Error as an unknown text.
    const std::string* text = json.get_ptr<const std::string*>();
    auto decoded = text ? audioLayoutFromRaw(*text) : std::nullopt;
    if (!decoded)
        throw Error("KorvuAudio", 20, "not an audio layout");
    // Assigned only after decoding succeeded, so a throw leaves the caller's layout as it was.
    layout = *decoded;
}

} // namespace korvu::audio
