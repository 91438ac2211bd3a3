#pragma once

#include "core/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvu::http {

// Domain of the HTTP client's own failures: the request never got a complete reply. A reply
// with any status is not one of these; statuses are the caller's business.
inline constexpr std::string_view errorDomain = "HTTP";

// User-info key with libcurl's result code, for diagnostics only.
inline constexpr std::string_view curlCodeKey = "CurlCode";

enum class ErrorCode : std::int64_t {
    cancelled = 1,      // RequestHandle::cancel() or the client shut down
    timedOut = 2,       // the request's total or connect time-out passed
    cannotConnect = 3,  // refused, unreachable, name not resolved
    connectionLost = 4, // the connection closed or failed before the reply was complete
    invalidRequest = 5, // refused before sending: bad URL, method, header or time-out
    failed = 6,         // any other transport failure
    replyTooLarge = 7,  // the reply body is larger than Request::maximumReplyBytes
};

Error makeError(ErrorCode code, std::string message, std::int64_t curlCode = 0);

// True when `error` is the client's transport error with that code.
bool isError(const Error& error, ErrorCode code);

} // namespace korvu::http
