#pragma once

#include "platform/accessibility/Accessibility.h"

namespace korvu::platform {

// Answers what the test sets.
class FakeAccessibility final : public Accessibility {
public:
    bool trusted = false;
    bool isProcessTrusted() const override { return trusted; }
};

} // namespace korvu::platform
