#pragma once

#include "screen/ScreenConfig.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvu::screen {

// Rules for lines of text read from a screen picture: normalising Arabic and typographic
// characters and white space, the key of duplicate lines, the redaction of personal data
// (account and card numbers, identity numbers, secrets after a password label) and the lines
// that belong to a meeting application's own interface. Free of side effects; any thread.
namespace ScreenText {

inline constexpr std::string_view redactedMarker = "[redacted]";

struct Redaction {
    std::string text;
    std::int64_t count = 0;
    bool operator==(const Redaction&) const = default;
};

std::string normalise(std::string_view text);
std::string dedupeKey(std::string_view text);
Redaction redact(std::string_view text);
// The Luhn check of a text of digits; an empty text passes.
bool luhnValid(std::string_view digits);
bool isChrome(std::string_view line, const ScreenConfig& config);

} // namespace ScreenText
} // namespace korvu::screen
