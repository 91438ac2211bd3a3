#pragma once

#include "audio/AudioLayout.h"
#include "core/async/Task.h"
#include "service/ApiTransport.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A meeting's audio beginning and end on the service.
namespace korvu::service::LocalAPI {

// The start's wait between tries while the instance drains, and its default number of tries.
inline constexpr std::chrono::seconds startRetryInterval{1};
inline constexpr int defaultStartAttempts = 10;
// The shortest wait of the stop between hand-overs.
inline constexpr std::chrono::milliseconds stopMinimumWait{50};

// The failures of the meeting requests themselves (not of the transport).
inline constexpr std::string_view meetingErrorDomain = "KorvuMeeting";

// POST "/meetings" for a live meeting titled `title`, tied to `calendarEventId` when given; the
// new meeting's id. A reply without a text "id" throws (meetingErrorDomain, 1).
Task<std::string> createMeeting(std::string title, std::optional<std::string> calendarEventId,
                                ApiTransport* session = nullptr);

// POST "/meetings/{id}/native": the recording of this installation belongs to the meeting.
Task<void> registerRecording(std::string meetingId, std::string deviceId, std::string recordingId,
                             ApiTransport* session = nullptr);

// POST "/meetings/{id}/discard": the meeting and what the service holds of it go.
Task<void> discardMeeting(std::string meetingId, ApiTransport* session = nullptr);

// POST "/meetings/{id}/start", asking for `audioLayout` ({"audioLayout":"tracks"} or no body),
// and gives the layout the service takes: tracks when the reply's "tracks" member is an object,
// mixed otherwise. Tries again after 1 s while the instance drains, `attempts` tries at most
// (at least 1); every other error, and the last draining one, is thrown unchanged. `session`
// nullptr: the shared session. The id is sent as one percent-encoded path segment.
Task<audio::AudioLayout> start(std::string meetingId, audio::AudioLayout audioLayout,
                               int attempts = defaultStartAttempts,
                               ApiTransport* session = nullptr);

// POST "/meetings/{id}/stop" with {"expectedBytes", "expectedCallSequence" when given} and
// "X-Audio-Health" when given. Tries again through session hand-overs (waiting the larger of
// 50 ms and the reply's retryAfterMs) until a hand-over comes at or after 45 s from the start;
// every other error is thrown unchanged. Time is the executor's clock.
Task<void> stop(std::string meetingId, std::int64_t expectedBytes,
                std::optional<std::int64_t> expectedCallSequence, std::optional<std::string> health,
                ApiTransport* session = nullptr);

} // namespace korvu::service::LocalAPI
