#pragma once

#include "platform/accessibility/AccessibilityElements.h"
#include "platform/accessibility/FocusedElement.h"

#include <memory>

namespace korvu::platform {

// The accessibility bus's ports where the desktop has one, else the headless ones (never
// trusted, every read failing).
std::shared_ptr<AccessibilityElements> desktopAccessibilityElements();
std::shared_ptr<FocusedElement> desktopFocusedElement();

} // namespace korvu::platform
