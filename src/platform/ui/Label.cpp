/*
 * Sizes and draws text by one set of rules. Both the measuring methods and `draw` take their text
 * from `shownText`, and all but `naturalSize` take their options from `measuringOptions`, so the
 * measured layout matches the drawn one at equal width. Changes that can alter the size go through
 * `textChanged`.
 */
#include "platform/ui/Label.h"

#include "platform/ui/Canvas.h"
#include "platform/ui/TextMeasurer.h"

namespace korvu::platform {

void Label::setText(std::string text) {
    if (text == text_)
        return;
    text_ = std::move(text);
    setAccessibilityLabel(text_);
    textChanged();
}

void Label::setAttributedText(std::optional<AttributedText> text) {
    attributed_ = std::move(text);
    textChanged();
}

void Label::textChanged() {
    invalidateIntrinsicContentSize();
    setNeedsDisplay();
}

AttributedText Label::shownText() const {
    return attributed_ ? *attributed_ : AttributedText::plain(text_, font_, color_);
}

TextOptions Label::measuringOptions(std::optional<double> width) const {
    TextOptions o = options_;
    o.width = width;
    return o;
}

Size Label::naturalSize() const {
    TextOptions o;
    o.maxLines = 0;
    o.lineBreak = LineBreak::clip;
    return textMeasurer().measure(shownText(), o).size;
}

Size Label::sizeThatFits(double width) const {
    return ceilSize(textMeasurer().measure(shownText(), measuringOptions(width)).size);
}

std::optional<Size> Label::intrinsicContentSize() const {
    // Only a label that may take several lines is measured in its preferred width. Otherwise the
    // full one-line width is reported, and truncation is left to the width the layout gives.
    const bool wraps = options_.lineBreak == LineBreak::wordWrap && options_.maxLines != 1;
    return ceilSize(
        textMeasurer()
            .measure(shownText(), measuringOptions(wraps ? preferredWidth_ : std::nullopt))
            .size);
}

void Label::draw(Canvas& canvas) {
    canvas.drawText(shownText(), bounds(), measuringOptions(bounds().width()));
}

} // namespace korvu::platform
