#pragma once

#include "platform/accessibility/Accessibility.h"

namespace korvu::platform {

// A machine without an accessibility service that grants trust to applications: never
// trusted, so nothing relies on reading or driving other windows.
class HeadlessAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() const override;
};

} // namespace korvu::platform
