/*
 * Turns a service reply into a hand-over value with its text and waiting time. parse() filters by
 * status, then by JSON shape, then by code, and builds its result through the two factory
 * functions. The description is composed once, at construction, so what() only hands out a
 * pointer.
 */
#include "service/HandoverError.h"

#include "core/json/JsonReader.h"

#include <nlohmann/json.hpp>

namespace korvu::service {

namespace {

std::string describe(const HandoverError::Kind& kind) {
    if (const auto* rotate = std::get_if<HandoverError::SessionRotate>(&kind)) {
        std::string text =
            "session hand-over: retry after " + std::to_string(rotate->retryAfterMs) + " ms";
        if (rotate->nextSequence)
            text += ", next sequence " + std::to_string(*rotate->nextSequence);
        return text;
    }
    return "instance draining";
}

// A JSON number with an integral value that fits an int64 (250.0 counts, like 250); fractions,
// Booleans and texts do not.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return json::exactInteger(*it);
}

} // namespace

// describe() reads the member, not the moved-from parameter. This needs kind_ to be declared
// before description_, because members are initialised in declaration order.
HandoverError::HandoverError(Kind kind) : kind_(std::move(kind)), description_(describe(kind_)) {}

HandoverError HandoverError::sessionRotate(std::optional<std::int64_t> nextSequence,
                                           std::int64_t retryAfterMs) {
    // A wait of zero or less becomes 0: -20 gives 0, 250 stays 250.
    return HandoverError(SessionRotate{nextSequence, retryAfterMs < 1 ? 0 : retryAfterMs});
}

HandoverError HandoverError::instanceDraining() {
    return HandoverError(InstanceDraining{});
}

std::optional<HandoverError> HandoverError::parse(int status, const http::Bytes& body) {
    // Tested first, so the bodies of other replies are not parsed at all.
    if (status != 409 && status != 503)
        return std::nullopt;
    const nlohmann::json json = korvu::json::parseOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto code = json.find("code");
    if (code == json.end() || !code->is_string())
        return std::nullopt;
    const auto& text = code->get_ref<const std::string&>();
    if (status == 409 && text == "session_rotate") {
        // A missing or unreadable wait falls back to 500 ms instead of rejecting the reply.
        const std::int64_t wait = integerMember(json, "retryAfterMs").value_or(defaultRetryAfterMs);
        return sessionRotate(integerMember(json, "nextSequence"), wait);
    }
    if (status == 503 && text == "instance_draining")
        return instanceDraining();
    // A known code under the wrong status, such as 503 with "session_rotate", also ends here.
    return std::nullopt;
}

std::chrono::duration<double> HandoverError::retryAfter() const noexcept {
    if (const auto* rotate = rotation())
        return std::chrono::duration<double>(static_cast<double>(rotate->retryAfterMs) / 1000.0);
    return std::chrono::duration<double>(1.0);
}

} // namespace korvu::service
