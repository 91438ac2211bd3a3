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
};

} // namespace korvu::call
