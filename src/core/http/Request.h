#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

using Headers = std::vector<Header>;
using Bytes = std::vector<std::uint8_t>;

// Reply body caps: the service's JSON replies are kilobytes; a web page with its inline
// resources may be a few megabytes.
inline constexpr std::uint64_t defaultMaximumReplyBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t pageMaximumReplyBytes = 64 * 1024 * 1024;

// One request, sent as given: the method, the headers in their order, the body. Names must be
// HTTP tokens and values must not hold CR, LF or NUL, or the request fails with
// ErrorCode::invalidRequest before anything is sent.
struct Request {
    std::string method = "GET";
    std::string url; // absolute http or https URL
    Headers headers;
    // Sent as is. Empty: no body; methods other than GET, HEAD, DELETE and OPTIONS then carry
    // "Content-Length: 0".
    Bytes body;
    // Deadline of the whole exchange, from the start of the request (connect, send, wait, read)
    // to the last byte of the reply; it must be positive.
    std::chrono::milliseconds timeout{15000};
    // Deadline of the connection alone; none: only `timeout` bounds it.
    std::optional<std::chrono::milliseconds> connectTimeout;
    // Whether sending the request twice does no harm. A reused keep-alive connection that dies
    // before any reply makes libcurl send the request again on a new one; so a request that is
    // neither of an idempotent method (GET, HEAD, OPTIONS, TRACE, PUT, DELETE) nor marked here
    // goes out on a fresh connection, where nothing is ever sent twice.
    bool idempotent = false;
    // The most reply body bytes this request takes (after any transfer coding). A reply that
    // announces or delivers more fails with ErrorCode::replyTooLarge, holding no more than this
    // many bytes meanwhile; other requests go on. It must be positive.
    std::uint64_t maximumReplyBytes = defaultMaximumReplyBytes;
};

} // namespace korvu::http
