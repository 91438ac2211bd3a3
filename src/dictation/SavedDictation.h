#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::dictation {

// A dictation kept on this machine until its text arrives: when and for whom it was made, which
// server dictations carry its audio or are still to be deleted, how often the service refused
// it and whether anything remains to be done. Its file, `<id>.json` in the store's folder, is
// its durable form.
struct SavedDictation {
    using Date = std::chrono::system_clock::time_point;

    std::string id; // a lower-case UUID; names `<id>.json` and `<id>.pcm`
    Date createdAt{};
    std::optional<std::string> account;
    std::string origin;
    bool pastes = false;
    std::vector<std::string> serverIds;
    std::vector<std::string> leftovers;
    std::optional<Date> stoppedAt;
    std::int64_t refusals = 0;
    bool finished = false;
    std::optional<Date> finishedAt;
    std::int64_t bytes = 0;
    bool settled = false;

    static constexpr std::int64_t maxRefusals = 3;
    static constexpr std::int64_t bytesPerSecond = 32000;

    bool paused() const { return refusals > 2; }
    double seconds() const { return static_cast<double>(bytes) / bytesPerSecond; }

    bool operator==(const SavedDictation&) const = default;

    // The compact JSON text of the record file.
    std::string encoded() const;
    // The record of a file's text; none when the text is not a record (no JSON object, a
    // required key missing, a value of the wrong type).
    static std::optional<SavedDictation> decode(std::string_view text);

    // Dates are stored as seconds since 2001-01-01 00:00:00 UTC with a fraction; a date kept to
    // the microsecond reads back unchanged.
    static double referenceSeconds(Date date);
    static Date fromReferenceSeconds(double seconds);
    static Date storable(Date date);
};

} // namespace korvu::dictation
