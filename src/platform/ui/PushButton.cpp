/*
 * Sizes and paints a button from its title, font and colours. Sizing and drawing both measure the
 * same attributedTitle(), so they agree on the text. Changes to the title or font invalidate the
 * size as well as the picture.
 */
#include "platform/ui/PushButton.h"

#include "platform/ui/Canvas.h"
#include "platform/ui/TextMeasurer.h"

namespace korvu::platform {

PushButton::PushButton(std::string title) {
    setTitle(std::move(title));
}

void PushButton::setTitle(std::string title) {
    title_ = std::move(title);
    setAccessibilityLabel(title_);
    invalidateIntrinsicContentSize();
    setNeedsDisplay();
}

void PushButton::setFont(Font font) {
    font_ = std::move(font);
    invalidateIntrinsicContentSize();
    setNeedsDisplay();
}

AttributedText PushButton::attributedTitle() const {
    return AttributedText::plain(title_, font_, titleColor_);
}

Color PushButton::shownFace() const {
    // A press wins over hovering. Black is given the face's own alpha, so a translucent face
    // darkens without turning more opaque.
    if (isHighlighted())
        return faceColor_.blended(0.3, Color{0, 0, 0, faceColor_.alpha});
    if (isHovered() && isEnabled())
        return faceColor_.blended(0.15, Color::white(1));
    return faceColor_;
}

std::optional<Size> PushButton::intrinsicContentSize() const {
    // Rounded up before the padding is added, so the title is not squeezed: 33 × 13.75 becomes 53
    // × 20.
    const Size s = ceilSize(textMeasurer().measure(attributedTitle(), {}).size);
    return Size{s.width + 20, s.height + 6};
}

void PushButton::draw(Canvas& canvas) {
    const Rect b = bounds();
    canvas.fillRoundedRect(b, 5, shownFace());
    const Size s = textMeasurer().measure(attributedTitle(), {}).size;
    TextOptions centred;
    centred.alignment = TextAlignment::center;
    canvas.drawText(attributedTitle(), makeRect(0, b.midY() - s.height / 2, b.width(), s.height),
                    centred);
}

} // namespace korvu::platform
