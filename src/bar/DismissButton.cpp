/*
 * Draws a round button whose colours and scale follow from two flags, hovered and pressed. Each
 * change of either flag runs refresh, which puts fill, border and transform on the layer and keeps
 * the cross colour for draw. Layout reapplies the parts that depend on the bounds.
 */
#include "bar/DismissButton.h"

#include "bar/HoverLook.h"
#include "bar/Palette.h"
#include "platform/ui/Canvas.h"

#include <algorithm>

namespace korvu::bar {

using namespace platform;

DismissButton::DismissButton(double diameter, std::string label) {
    setToolTip(label);
    setAccessibilityLabel(std::move(label));
    setCursor(Cursor::pointingHand);
    layer().setCornerRadius(diameter / 2);
    layer().setBorderWidth(1.5);
    // Sets the resting look at once, without animation, before the first hover or press.
    refresh(false);
}

DismissButton::Look DismissButton::look(bool lit) {
    if (lit)
        return {Palette::forest, Color::white(1, 0.75), Color::white(1, 1.0)};
    return {Palette::deep, Color::white(1, 0.32), Color::white(1, 0.85)};
}

// Pressed is tested first, so a button both hovered and pressed shrinks to 0.92 instead of
// growing.
double DismissButton::scale(bool pressed, bool hovered) {
    return pressed ? 0.92 : hovered ? 1.12 : 1.0;
}

void DismissButton::refresh(bool animated) {
    const bool pressed = isHighlighted();
    const Look l = look(pressed || isHovered());
    crossColor_ = l.cross;
    // The cross is painted by draw and is no layer property, so its new colour shows only after a
    // redraw.
    setNeedsDisplay();
    const Rect b = bounds();
    const AffineTransform t =
        AffineTransform::scale(scale(pressed, isHovered()), Point{b.midX(), b.midY()});
    applyLook(layer(),
              {{"backgroundColor", "hover-backgroundColor", l.background},
               {"borderColor", "hover-borderColor", l.border},
               {"transform", "hover-transform", t}},
              animated, pressed);
}

// The radius and the scaling centre derive from the bounds, so a new frame needs both again; the
// shorter side keeps the corners from exceeding a half circle.
void DismissButton::layout() {
    const Rect b = bounds();
    layer().setCornerRadius(std::min(b.width(), b.height()) / 2);
    layer().setTransform(
        AffineTransform::scale(scale(isHighlighted(), isHovered()), Point{b.midX(), b.midY()}));
}

void DismissButton::draw(Canvas& canvas) {
    const Rect b = bounds();
    const double x = b.midX(), y = b.midY();
    canvas.strokeLine({x - 3, y - 3}, {x + 3, y + 3}, 1.35, crossColor_, true);
    canvas.strokeLine({x - 3, y + 3}, {x + 3, y - 3}, 1.35, crossColor_, true);
}

} // namespace korvu::bar
