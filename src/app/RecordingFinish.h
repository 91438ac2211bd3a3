#pragma once

#include "core/async/Task.h"
#include "service/ApiTransport.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace korvu {

// The end of a recording, whether the live finish or a recovery from disk runs it: the audio's
// last blocks, the screen log, the call log, the service's stop with what it should now hold,
// and the manifest's mark. The steps are the caller's; their order is written here once.
struct RecordingFinish {
    enum class Step { audio, screenLog, callLog, stop, mark };

    // A step's failure, with the step it came from. A cancellation is thrown as it is.
    struct Failed {
        Step step;
        std::exception_ptr error;
    };

    std::string meetingId;
    // Waits until the service holds the audio; the bytes per track it should hold.
    std::function<Task<std::int64_t>()> audio;
    // Sends the screen log, when there is one; a throw fails the finish.
    std::function<Task<void>()> screenLog;
    // Sends the call log; the expected sequence of its last line for the stop. Its own failure
    // is the step's to log: a call log that cannot be sent does not hold back the recording.
    std::function<Task<std::optional<std::int64_t>>()> callLog;
    std::optional<std::string> health;
    service::ApiTransport* service = nullptr; // null: the shared session
    std::function<void()> mark;
    // Runs after each wait; throws to end the finish there (a cancelled recovery).
    std::function<void()> checkpoint;

    // Throws Failed, or what the checkpoint throws.
    Task<void> run() const;
};

} // namespace korvu
