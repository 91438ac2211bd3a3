/*
 * Picks the accessibility bus version of each port when its `open()` yields one, and a headless
 * object otherwise, so callers get a non-null pointer. The two choices are made separately and may
 * differ.
 */
#include "platform/linux/accessibility/DesktopAccessibility.h"

#include "platform/accessibility/HeadlessAccessibilityElements.h"
#include "platform/linux/accessibility/AtspiAccessibilityElements.h"
#include "platform/linux/accessibility/AtspiFocusedElement.h"

namespace korvu::platform {

std::shared_ptr<AccessibilityElements> desktopAccessibilityElements() {
    if (auto elements = AtspiAccessibilityElements::open())
        return elements;
    return std::make_shared<HeadlessAccessibilityElements>();
}

std::shared_ptr<FocusedElement> desktopFocusedElement() {
    if (auto focus = AtspiFocusedElement::open())
        return focus;
    return std::make_shared<HeadlessFocusedElement>();
}

} // namespace korvu::platform
