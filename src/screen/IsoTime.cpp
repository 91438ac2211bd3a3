/*
 * Turns a time point into UTC text.
 */
#include "screen/IsoTime.h"

#include <ctime>

namespace korvu::screen {

std::string isoSecondsUtc(std::chrono::system_clock::time_point at) {
    // The floor rounds towards the past, so half a second before 1970 gives second -1, not 0.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace korvu::screen
