#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvu::screen {

// One picture that stayed on the followed screen (a slide) and the span of recording time it
// was shown. One line of "screen-events.jsonl"; an event whose span grows is written again under
// the same id with the next sequence, and readers keep each id's highest sequence.
struct ScreenEvent {
    std::string id; // "screen:" + a lower-case UUID
    std::string meetingId;
    std::int64_t sequence = 0;
    std::int64_t tStartMs = 0;
    std::int64_t tEndMs = 0;
    std::vector<std::string> lines;
    double meanConfidence = 0;
    std::string hash; // 16 lower-case hexadecimal digits
    bool thumbnail = false;
    std::string source = "image";
    std::int64_t cueMentions = 0;
    bool needsVision = false;
    std::int64_t redactedCount = 0;

    static constexpr const char* idPrefix = "screen:";

    // Every field under its name, none left out.
    nlohmann::json json() const;
    // Strict: all thirteen keys required with their types (an integer is accepted for
    // meanConfidence); other keys ignored. Throws korvu::Error of the JSON decoding domain.
    static ScreenEvent decode(const nlohmann::json& object);

    // Whether `id` is "screen:" followed by a UUID (either case), the only ids that may name a
    // picture file or a request path.
    static bool isValidId(std::string_view id);

    friend bool operator==(const ScreenEvent&, const ScreenEvent&) = default;
};

// The counters of one recording's screen pipeline, written once as "screen-metrics.json".
struct ScreenMetrics {
    std::int64_t framesSampled = 0;
    std::int64_t framesKept = 0;
    std::int64_t droppedBehind = 0;
    std::int64_t captureFailures = 0;
    std::int64_t ocrFailures = 0;
    double ocrMsP50 = 0;
    double ocrMsP95 = 0;
    std::int64_t linesAdded = 0;
    std::int64_t redactions = 0;
    std::int64_t thumbnails = 0;
    std::int64_t candidates = 0;
    std::int64_t eventsWritten = 0;
    std::int64_t bytesWritten = 0;

    // The thirteen counters by name: integers, and the two times as numbers.
    nlohmann::json json() const;
    // Strict, like ScreenEvent::decode.
    static ScreenMetrics decode(const nlohmann::json& object);

    friend bool operator==(const ScreenMetrics&, const ScreenMetrics&) = default;
};

} // namespace korvu::screen
