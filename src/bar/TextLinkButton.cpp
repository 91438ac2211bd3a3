/*
 * Draws a text link whose capsule colour follows the pointer. Its size is that of the words alone,
 * the alignment insets add the capsule around them, and draw() takes the same insets off again, so
 * the three must agree. State changes go through refresh(), which picks the colour from
 * background().
 */
#include "bar/TextLinkButton.h"

#include "bar/HoverLook.h"
#include "bar/Palette.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/TextMeasurer.h"

namespace korvu::bar {

using namespace platform;

TextLinkButton::TextLinkButton() {
    setCursor(Cursor::pointingHand);
    refresh(false);
}

void TextLinkButton::setText(std::string text) {
    text_ = std::move(text);
    setAccessibilityLabel(text_);
    invalidateIntrinsicContentSize();
    refresh(false);
}

Color TextLinkButton::background(bool pressed, bool hovered) {
    // Pressed comes first, as a pressed link is usually hovered too.
    if (pressed)
        return Palette::mint.withAlpha(0.28);
    if (hovered)
        return Palette::mint.withAlpha(0.18);
    return Color::clear();
}

AttributedText TextLinkButton::attributedTitle() const {
    return AttributedText::plain(text_, Font::system(12, Font::Weight::semibold), Palette::mint);
}

std::optional<Size> TextLinkButton::intrinsicContentSize() const {
    return ceilSize(textMeasurer().measure(attributedTitle(), {}).size);
}

void TextLinkButton::layout() {
    layer().setCornerRadius(bounds().height() / 2);
}

void TextLinkButton::refresh(bool animated) {
    setNeedsDisplay();
    applyLook(layer(),
              {{"backgroundColor", "hover-color", background(isHighlighted(), isHovered())}},
              animated, isHighlighted());
}

void TextLinkButton::viewDidHide() {
    // The hover is cleared first, because refresh() reads it; without animation no fade is left to
    // be seen on return.
    setHoveredState(false);
    refresh(false);
}

void TextLinkButton::draw(Canvas& canvas) {
    canvas.drawText(attributedTitle(), bounds().inset(alignmentRectInsets()), {});
}

} // namespace korvu::bar
