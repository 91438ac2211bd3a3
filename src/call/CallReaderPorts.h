#pragma once

#include "core/async/Clock.h"
#include "platform/accessibility/AccessibilityElements.h"
#include "platform/windowpictures/WindowPictures.h"

namespace korvu::call {

// What the page readers read through; all outlive the readers.
struct CallReaderPorts {
    platform::AccessibilityElements& accessibility;
    platform::WindowPictures& pictures;
    const Clock& clock;
    // Where a browser's switch is set, when not `accessibility`: a hold of the switch may
    // outlive the reader, so it must go through a port that outlives them all.
    platform::AccessibilityElements* switches = nullptr;
};

} // namespace korvu::call
