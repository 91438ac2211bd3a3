/*
 * Turns pointer events into callbacks; the hover flag changes first, so a callback that asks
 * isHovered gets the new state.
 */
#include "bar/HoverView.h"

#include "platform/ui/Desktop.h"

namespace korvu::bar {

void HoverView::mouseEntered() {
    hovered_ = true;
    if (onHover)
        onHover(true);
}

void HoverView::mouseExited() {
    hovered_ = false;
    if (onHover)
        onHover(false);
}

void HoverView::drag(DragPhase phase) {
    if (onDrag)
        onDrag(phase, platform::desktop().pointerLocation());
}

} // namespace korvu::bar
