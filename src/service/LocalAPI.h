#pragma once

#include "audio/AudioLayout.h"
#include "core/Error.h"
#include "core/async/Task.h"
#include "core/http/CookieJar.h"
#include "core/http/Request.h"
#include "core/http/Response.h"
#include "service/ApiTransport.h"
#include "service/HandoverError.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The client of the Korvu service's HTTP API: the client headers, the reply rules and the error
// model every service request follows.
namespace korvu::service::LocalAPI {

// User-info keys of the refusal error (domain "Korvu", code = the HTTP status).
inline constexpr std::string_view errorDomain = "Korvu";
inline constexpr std::string_view statusKey = "KorvuAPIStatus";
inline constexpr std::string_view codeKey = "KorvuAPICode";

// Posted on the main executor, through NotificationCenter::defaultCenter(), when the service
// answers 401; the signed-in session observes it.
inline constexpr std::string_view sessionRejectedNotification = "example.korvu.sessionRejected";

// The default time-out of a service request.
inline constexpr std::chrono::milliseconds defaultTimeout{15000};

// What a request carries besides its path and method. Leave out what you do not use.
struct CallOptions {
    std::optional<http::Bytes> body;
    std::optional<std::int64_t> sequence;          // "X-Audio-Sequence"
    std::optional<std::int64_t> offset;            // "X-Audio-Offset"
    std::optional<std::string> levels;             // "X-Audio-Levels"
    std::optional<std::int64_t> lagMs;             // "X-Audio-Lag-Ms"
    std::optional<std::string> microphone;         // "X-Audio-Microphone"
    std::optional<std::string> health;             // "X-Audio-Health"
    std::optional<audio::AudioLayout> audioLayout; // "X-Audio-Layout"
    std::chrono::milliseconds timeout = defaultTimeout;
    // Where the request goes; nullptr: sharedSession(). Must outlive the call.
    ApiTransport* session = nullptr;
    bool replay = false;                    // "X-Korvu-Replay" "1"
    std::optional<std::string> dictationId; // "X-Korvu-Dictation-Id"
    // Whether a repeat of the request is harmless (an upload placed by its sequence or
    // offset). Otherwise a POST or PATCH goes out on a fresh connection, so that the client
    // never sends it twice (see http::Request::idempotent).
    bool idempotent = false;
};

// Sends one request to the API origin (Origins::api() text followed by `path`, which begins
// with "/") and gives the reply body of a 2xx reply. Throws: the transport's own error
// unchanged (and Cancelled); HandoverError for 409 "session_rotate" / 503 "instance_draining";
// otherwise the refusal error, after announcing a 401 on the main executor. Never retries.
// A header value holding CR, LF or NUL, or a path that does not begin with "/" or holds white
// space or control characters, fails with the HTTP client's ErrorCode::invalidRequest before
// anything is sent.
Task<http::Bytes> call(std::string path, std::string method, CallOptions options = {});

// The request `call` sends, for request builders that send on their own (same URL rule, same
// headers). Throws like `call` for an unusable path or header value.
http::Request request(const std::string& path, const std::string& method, CallOptions options);

// The reply rules shared by every request builder: a 2xx reply's body, or the error above
// (announcing a 401 first, then resuming on the caller's executor).
Task<http::Bytes> replyBody(http::Response response);

// Throws the HTTP client's ErrorCode::invalidRequest unless `path` begins with "/" and holds no
// white space or control characters: what every request builder checks before sending.
void requireUsablePath(const std::string& path);

// Posts the rejected-session notification on the main executor and lets its observers run,
// then resumes on the caller's executor: what every requester does on a 401 before failing.
Task<void> announceRejectedSession();

// The refusal error of a status and reply body (no announcement, no hand-over check).
Error refusalError(int status, const http::Bytes& body);

// The service code of a refusal error ("KorvuAPICode"), none for any other error.
std::optional<std::string> code(const std::exception& error);
std::optional<std::string> code(const std::exception_ptr& error);

// A refusal's status and code; none when the error is not a refusal (a transport failure, a
// HandoverError, a cancellation).
struct Refusal {
    std::int64_t status = 0;
    std::optional<std::string> code;
    bool operator==(const Refusal&) const = default;
};
std::optional<Refusal> refusal(const std::exception& error);
std::optional<Refusal> refusal(const std::exception_ptr& error);

// One identifier as one URL path segment: everything but unreserved characters
// (A-Z a-z 0-9 - . _ ~) percent-encoded, so an id can never add a segment or a query.
std::string pathSegment(std::string_view id);

// The process's cookie store, shared by both sessions (the signed-in session's cookie).
const std::shared_ptr<http::CookieJar>& cookies();
// The shared session: service requests. Made at first use, lives for the process.
ApiTransport& sharedSession();
// The audio session: uploads, on an HTTP client of its own sharing cookies(). Made at first use.
ApiTransport& audioSession();

} // namespace korvu::service::LocalAPI
