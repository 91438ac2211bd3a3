#pragma once

#include "platform/accessibility/Accessibility.h"
#include "platform/window/Geometry.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvu::platform {

// An element of another application's accessibility tree. Opaque and shared: an
// implementation knows its own elements; a stale one (its application gone, its node removed)
// still answers, with errors.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
};
using AXElement = std::shared_ptr<const AccessibilityElement>;

// An attribute's value in the kinds the tree gives: a Boolean, a number, a text, a point or
// size (positions and sizes, screen points with the origin at the top left), one element or a
// list of elements.
using AXValue =
    std::variant<bool, double, std::string, Point, Size, AXElement, std::vector<AXElement>>;

// The accessibility service's result codes (0 is success).
namespace AXError {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t failure = -25200;
inline constexpr std::int32_t illegalArgument = -25201;
inline constexpr std::int32_t invalidElement = -25202;
inline constexpr std::int32_t cannotComplete = -25204;
inline constexpr std::int32_t attributeUnsupported = -25205;
inline constexpr std::int32_t noValue = -25212;
inline constexpr std::int32_t apiDisabled = -25211;
} // namespace AXError

// Reading and driving other applications through the accessibility service. Every read is a
// synchronous request to the other process, made on the caller's thread.
class AccessibilityElements : public Accessibility {
public:
    // One attribute; none when the request fails (no permission, stale element, unsupported
    // attribute, time-out).
    virtual std::optional<AXValue> attribute(const AXElement& element, std::string_view name) = 0;
    // Several attributes in one request: none when the request fails, else one answer per
    // name in order, none for an attribute that failed.
    virtual std::optional<std::vector<std::optional<AXValue>>>
    attributes(const AXElement& element, const std::vector<std::string_view>& names) = 0;
    // Sets a Boolean attribute; the service's result code.
    virtual std::int32_t setBool(const AXElement& element, std::string_view name, bool value) = 0;
    // The element of the application with this process id (made whether or not it runs).
    virtual AXElement application(std::int32_t pid) = 0;
    // Reads made of many requests (an element's children) fail once past this time, as if
    // they had timed out, so that a caller's budget reaches into them; none: no deadline.
    // Set and cleared by that caller, where the reads run.
    virtual void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        (void)deadline;
    }
};

} // namespace korvu::platform
