/*
 * Draws a two-layer key, a fixed base with a movable face over it, and switches it between its
 * word and a spinner. The busy flag drives the enabled state, spoken label, spinner and face
 * height together, so it should change only through setBusy.
 */
#include "bar/KeycapButton.h"

#include "bar/Palette.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/TextMeasurer.h"

#include <algorithm>
#include <cmath>

namespace korvu::bar {

using namespace platform;

KeycapButton::KeycapButton() : spinner_(std::make_shared<Spinner>(Spinner::ControlSize::small)) {
    spinner_->setHidden(true);
    spinner_->setColor(Palette::deep);
    addSubview(spinner_);
    setCursor(Cursor::pointingHand);
    // Looks up onPress at the time of the click, so it may be set or replaced after construction,
    // or left empty.
    setAction([this] {
        if (onPress)
            onPress();
    });
}

void KeycapButton::setText(std::string text) {
    text_ = std::move(text);
    refreshAccessibilityLabel();
    invalidateIntrinsicContentSize();
    setNeedsDisplay();
}

void KeycapButton::setBusyLabel(std::optional<std::string> label) {
    busyLabel_ = std::move(label);
    refreshAccessibilityLabel();
}

void KeycapButton::setBusy(bool busy) {
    // A repeated value stops here, so the spinner is not started a second time.
    if (busy == busy_)
        return;
    busy_ = busy;
    setEnabled(!busy);
    refreshAccessibilityLabel();
    spinner_->setHidden(!busy);
    if (busy)
        spinner_->startAnimation();
    else
        spinner_->stopAnimation();
    setNeedsDisplay();
}

void KeycapButton::refreshAccessibilityLabel() {
    setAccessibilityLabel(busy_ && busyLabel_ ? *busyLabel_ : text_);
}

double KeycapButton::lift() const {
    // A press is tested before busy, so a highlighted key stands at 1 even while busy.
    return isHighlighted() ? 1 : busy_ ? 2 : 4;
}

std::optional<Size> KeycapButton::intrinsicContentSize() const {
    const double words =
        std::ceil(textMeasurer().measure(AttributedText::plain(text_, font()), {}).size.width);
    // Words up to 72 points wide keep the minimum width of 112; at 175 points the key grows to
    // 215.
    return Size{std::max(112.0, words + 40), faceHeight + depth};
}

void KeycapButton::layout() {
    const Size s = spinner_->fittingSize();
    const double w = bounds().width();
    // The extra 2 is the busy lift: a 16-point spinner gets y = 8 + 2 = 10, the middle of a face
    // spanning 2 to 34.
    spinner_->setFrame(makeRect(std::round((w - s.width) / 2),
                                std::round((faceHeight - s.height) / 2 + 2), s.width, s.height));
}

void KeycapButton::draw(Canvas& canvas) {
    const double width = bounds().width();
    const double up = lift();
    canvas.fillRoundedRect(makeRect(0, 0, width, faceHeight), 8,
                           Palette::forest.blended(0.35, Palette::mint));
    const Color face =
        isHovered() && !busy_ ? Palette::mint.blended(0.45, Color::white(1)) : Palette::mint;
    canvas.fillRoundedRect(makeRect(0, up, width, faceHeight), 8, face);
    if (busy_)
        return;
    const AttributedText word = AttributedText::plain(text_, font(), Palette::deep);
    const Size s = textMeasurer().measure(word, {}).size;
    const double x = std::round((width - s.width) / 2);
    // The face's middle is 16 above its lower edge, so the word rises and sinks with the lift.
    const double y = std::round(up + 16 - s.height / 2);
    canvas.drawText(word, makeRect(x, y, std::ceil(s.width) + 1, s.height), {});
}

} // namespace korvu::bar
