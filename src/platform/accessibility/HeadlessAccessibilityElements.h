/*
 * Refuses every request with a fixed answer, so callers take their untrusted path without special
 * handling.
 */
#pragma once

#include "platform/accessibility/AccessibilityElements.h"

namespace korvu::platform {

// A machine without an accessibility service: never trusted, no application answers.
class HeadlessAccessibilityElements final : public AccessibilityElements {
public:
    bool isProcessTrusted() const override { return false; }
    std::optional<AXValue> attribute(const AXElement&, std::string_view) override {
        return std::nullopt;
    }
    std::optional<std::vector<std::optional<AXValue>>>
    attributes(const AXElement&, const std::vector<std::string_view>&) override {
        return std::nullopt;
    }
    std::int32_t setBool(const AXElement&, std::string_view, bool) override {
        // The same code AccessibilityTree returns while it is untrusted.
        return AXError::apiDisabled;
    }
    AXElement application(std::int32_t) override {
        // A bare element rather than null, so callers hold something they can pass back; asking it
        // for attributes still gives nothing.
        return std::make_shared<const AccessibilityElement>();
    }
};

} // namespace korvu::platform
