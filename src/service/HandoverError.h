#pragma once

#include "core/http/Request.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace korvu::service {

// The service's hand-over replies: the instance serving this client hands the session over
// (409 "session_rotate") or is draining (503 "instance_draining"). Not a korvu::Error: it carries
// no refusal status, and callers retry it rather than report it.
class HandoverError : public std::exception {
public:
    struct SessionRotate {
        // Where an upload resumes, when the service names it.
        std::optional<std::int64_t> nextSequence;
        // How long to wait before trying again; never negative.
        std::int64_t retryAfterMs = defaultRetryAfterMs;
        bool operator==(const SessionRotate&) const = default;
    };
    struct InstanceDraining {
        bool operator==(const InstanceDraining&) const = default;
    };
    using Kind = std::variant<SessionRotate, InstanceDraining>;

    // The wait when a "session_rotate" reply names none.
    static constexpr std::int64_t defaultRetryAfterMs = 500;
    // How long the meeting stop keeps retrying through hand-overs.
    static constexpr std::chrono::seconds patience{45};

    explicit HandoverError(Kind kind);
    static HandoverError sessionRotate(std::optional<std::int64_t> nextSequence,
                                       std::int64_t retryAfterMs);
    static HandoverError instanceDraining();

    // Reads a reply: only 409 "session_rotate" and 503 "instance_draining" (a JSON object whose
    // "code" member is that string) give a hand-over; everything else gives none.
    static std::optional<HandoverError> parse(int status, const http::Bytes& body);

    const Kind& kind() const noexcept { return kind_; }
    // The payload of a session rotation, nullptr when draining.
    const SessionRotate* rotation() const noexcept { return std::get_if<SessionRotate>(&kind_); }
    bool isSessionRotate() const noexcept { return rotation() != nullptr; }
    bool isInstanceDraining() const noexcept { return !isSessionRotate(); }

    // 1 s when draining; retryAfterMs / 1000 for a rotation.
    std::chrono::duration<double> retryAfter() const noexcept;

    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const HandoverError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
    std::string description_;
};

} // namespace korvu::service
