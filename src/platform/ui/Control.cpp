/*
 * Turns pointer events and key equivalents into calls of one action. A press sets `tracking_`,
 * drags then keep the highlight in step with whether the pointer is inside, and the release sends
 * the action only when it lands inside. Subclasses follow through the virtual hooks, which run
 * after the field has changed.
 */
#include "platform/ui/Control.h"

namespace korvu::platform {

void Control::setEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    if (!enabled && highlighted_)
        highlight(false);
    enabledChanged();
    setNeedsDisplay();
}

void Control::highlight(bool on) {
    highlighted_ = on;
    highlightChanged();
}

void Control::sendAction() {
    // `mouseUp` does not look at `enabled_`, so this test is what keeps a control disabled during
    // a press from sending.
    if (enabled_ && action_) {
        // A copy: the action may replace itself.
        const std::function<void()> action = action_;
        action();
    }
}

void Control::performClick() {
    if (!enabled_)
        return;
    highlight(true);
    highlight(false);
    sendAction();
}

bool Control::performKeyEquivalent(const std::string& key) {
    if (keyEquivalent_.empty() || key != keyEquivalent_ || !enabled_)
        return false;
    performClick();
    return true;
}

bool Control::insideBounds(Point inWindow) const {
    return convertToWindow(bounds()).contains(inWindow);
}

void Control::mouseDown(const PointerEvent& event) {
    if (!enabled_)
        return;
    tracking_ = true;
    highlight(true);
}

void Control::mouseDragged(const PointerEvent& event) {
    if (!tracking_)
        return;
    const bool inside = insideBounds(event.location);
    if (inside != highlighted_)
        highlight(inside);
}

void Control::mouseUp(const PointerEvent& event) {
    if (!tracking_)
        return;
    // Cleared before the action runs, so a second release without a new press does nothing.
    tracking_ = false;
    const bool inside = insideBounds(event.location);
    if (highlighted_)
        highlight(false);
    if (inside)
        sendAction();
}

void Control::mouseEntered() {
    hovered_ = true;
    hoverChanged();
}

void Control::mouseExited() {
    hovered_ = false;
    hoverChanged();
}

} // namespace korvu::platform
