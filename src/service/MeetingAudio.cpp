/*
 * Sends the requests that create, register, start, stop and discard a meeting on the service, each
 * a coroutine that awaits the local API's call. createMeeting yields the id; the other requests
 * put a meeting id into their path as one encoded segment. Two of them retry, on different errors:
 * start counts its tries while the instance drains, and stop repeats through session rotations
 * until a deadline passes. Errors they do not retry reach the caller as they were thrown.
 */
#include "service/MeetingAudio.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "core/json/JsonReader.h"
#include "service/HandoverError.h"
#include "service/LocalAPI.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korvu::service::LocalAPI {

namespace {

http::Bytes bytesOf(const std::string& text) {
    return http::Bytes(text.begin(), text.end());
}

audio::AudioLayout takenLayout(const http::Bytes& reply) {
    // By the time this runs the start request has succeeded, so a malformed or empty reply falls
    // back to mixed instead of failing the start.
    const nlohmann::json json = korvu::json::parseOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    if (json.is_discarded() || !json.is_object())
        return audio::AudioLayout::mixed;
    auto tracks = json.find("tracks");
    return (tracks != json.end() && tracks->is_object()) ? audio::AudioLayout::tracks
                                                         : audio::AudioLayout::mixed;
}

// The wait before the next stop try. Capped far beyond the stop's patience only so that a
// service naming an absurd wait cannot overflow the clock's arithmetic.
Executor::Duration stopWait(const HandoverError::SessionRotate& rotate) {
    constexpr std::int64_t capMs = 24LL * 3600 * 1000;
    // A negative wait becomes 0 here and then 50 ms through the minimum below; 20 ms also becomes
    // 50 ms, while 2000 ms stays as it is.
    const std::int64_t ms = std::clamp<std::int64_t>(rotate.retryAfterMs, 0, capMs);
    return std::max<Executor::Duration>(stopMinimumWait, std::chrono::milliseconds(ms));
}

} // namespace

Task<std::string> createMeeting(std::string title, std::optional<std::string> calendarEventId,
                                ApiTransport* session) {
    nlohmann::json meeting = {{"title", std::move(title)}, {"mode", "live"}};
    // Without an event the key is left out of the body altogether, not sent as null.
    if (calendarEventId)
        meeting["calendarEventId"] = *calendarEventId;
    CallOptions options;
    options.session = session;
    options.body = bytesOf(meeting.dump());
    http::Bytes reply = co_await call("/meetings", "POST", options);
    const nlohmann::json created = korvu::json::parseOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    // A reply without an id is a failed start, not a silent one.
    if (!created.is_object() || !created.contains("id") || !created["id"].is_string())
        throw Error(std::string(meetingErrorDomain), 1, "the service's new meeting has no id");
    co_return created["id"].get<std::string>();
}

Task<void> registerRecording(std::string meetingId, std::string deviceId, std::string recordingId,
                             ApiTransport* session) {
    CallOptions options;
    options.session = session;
    options.body = bytesOf(
        nlohmann::json{{"deviceId", std::move(deviceId)}, {"recordingId", recordingId}}.dump());
    // Only a thrown error matters here; the content of the reply is not looked at.
    http::Bytes reply =
        co_await call("/meetings/" + pathSegment(meetingId) + "/native", "POST", options);
    (void)reply;
}

Task<void> discardMeeting(std::string meetingId, ApiTransport* session) {
    CallOptions options;
    options.session = session;
    http::Bytes reply =
        co_await call("/meetings/" + pathSegment(meetingId) + "/discard", "POST", options);
    (void)reply;
}

Task<audio::AudioLayout> start(std::string meetingId, audio::AudioLayout audioLayout, int attempts,
                               ApiTransport* session) {
    CallOptions options;
    options.session = session;
    if (audioLayout == audio::AudioLayout::tracks)
        options.body = bytesOf(nlohmann::json{{"audioLayout", "tracks"}}.dump());
    const std::string path = "/meetings/" + pathSegment(meetingId) + "/start";
    // Zero or negative attempts still make one try. With 10 tries there are at most nine waits,
    // since the tenth failure is thrown.
    const int limit = std::max(attempts, 1);
    for (int attempt = 1;; ++attempt) {
        // Carries the decision out of the handler, because C++ does not allow co_await inside a
        // catch block.
        bool draining = false;
        try {
            http::Bytes reply = co_await call(path, "POST", options);
            co_return takenLayout(reply);
        } catch (const HandoverError& error) {
            if (!error.isInstanceDraining() || attempt >= limit)
                throw;
            draining = true;
        }
        if (draining)
            co_await sleepFor(startRetryInterval);
    }
}

Task<void> stop(std::string meetingId, std::int64_t expectedBytes,
                std::optional<std::int64_t> expectedCallSequence, std::optional<std::string> health,
                ApiTransport* session) {
    Executor& here = co_await currentExecutor();
    // Taken before the first try, so time spent in the requests counts against the patience as
    // well as the waits.
    const auto deadline = here.clock().monotonicNow() + HandoverError::patience;
    nlohmann::json body{{"expectedBytes", expectedBytes}};
    if (expectedCallSequence)
        body["expectedCallSequence"] = *expectedCallSequence;
    CallOptions options;
    options.session = session;
    options.body = bytesOf(body.dump());
    options.health = std::move(health);
    const std::string path = "/meetings/" + pathSegment(meetingId) + "/stop";
    for (;;) {
        Executor::Duration wait{};
        try {
            http::Bytes reply = co_await call(path, "POST", options);
            (void)reply;
            co_return;
        } catch (const HandoverError& error) {
            // A hand-over error without a rotation, such as a draining instance, is not waited out
            // here.
            const auto* rotate = error.rotation();
            if (!rotate)
                throw;
            // The deadline is looked at only after a failed try, so a wait begun just before it
            // still ends in one more try. With 4 s waits and instant replies, the failure at 44 s
            // leads to a last try at 48 s.
            if (here.clock().monotonicNow() >= deadline)
                throw;
            wait = stopWait(*rotate);
        }
        co_await sleepFor(wait);
    }
}

} // namespace korvu::service::LocalAPI
