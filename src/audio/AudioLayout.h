#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace korvu::audio {

// How a recording's audio is stored and sent: one mixed track, or microphone and call side by
// side. Coded in JSON as its raw text.
enum class AudioLayout { mixed, tracks };

// Exactly "mixed" or "tracks"; none for any other text (the match is case-sensitive).
std::optional<AudioLayout> audioLayoutFromRaw(std::string_view raw);
std::string_view rawValue(AudioLayout layout);
// "mixed.pcm" or "tracks.pcm".
std::string_view fileName(AudioLayout layout);
// Bytes of one 100 ms block: 3200 (mixed) or 6400 (tracks).
std::int64_t blockBytes(AudioLayout layout);

// JSON: the raw text. Decoding anything but the string "mixed" or "tracks" throws korvu::Error.
void to_json(nlohmann::json& json, AudioLayout layout);
void from_json(const nlohmann::json& json, AudioLayout& layout);

} // namespace korvu::audio
