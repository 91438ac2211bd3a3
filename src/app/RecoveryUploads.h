#pragma once

#include "core/async/Task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// What the recovery of an unfinished recording asks of the call and screen contexts, whose
// uploaders send a folder's logs from disk. Each hook is set by its context at launch; while one
// is unset (its context has not launched) a screen log keeps the recording pending and a call
// log is reported as not sent.
struct RecoveryUploads {
    // The folder's files that these hooks send.
    static constexpr std::string_view screenEventsFileName = "screen-events.jsonl";
    static constexpr std::string_view callEventsFileName = "call-events.jsonl";

    // Sends a log of the meeting from the recording's folder (enqueue, then finish); ends when
    // the service holds it, throws when it does not.
    using Upload = std::function<Task<void>(std::string meetingId, std::filesystem::path folder)>;

    // The screen events log and its pictures.
    Upload screenEvents;
    // The call log.
    Upload callLog;
    // The sequence of the call log's last whole line in the folder; none without one.
    std::function<std::optional<std::int64_t>(const std::filesystem::path& folder)>
        expectedCallSequence;
};

} // namespace korvu
