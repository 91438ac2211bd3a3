#include "bar/PillButton.h"

#include "bar/HoverLook.h"
#include "bar/Palette.h"
#include "bar/Symbols.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/TextMeasurer.h"

#include <algorithm>
#include <cmath>

namespace korvu::bar {

using namespace platform;

namespace {
constexpr double symbolPoints = 11;
constexpr double symbolTitleGap = 2;
Font titleFont() {
    return Font::system(12, Font::Weight::semibold);
}
} // namespace

PillButton::PillButton(std::string symbol, std::string label, std::string tooltip, Role role)
    : symbol_(std::move(symbol)), role_(role) {
    setAccessibilityLabel(std::move(label));
    setToolTip(std::move(tooltip));
    setCursor(Cursor::pointingHand);
    sizeConstraints().width = diameter;
    sizeConstraints().height = diameter;
    layer().setCornerRadius(diameter / 2);
    layer().setMasksToBounds(true);
    refresh(false);
}

void PillButton::setRole(Role role) {
    role_ = role;
    refresh(false);
}

void PillButton::setTitleText(std::optional<std::string> title) {
    if (title == titleText_)
        return;
    titleText_ = std::move(title);
    // The width follows the words; the height stays the circle's.
    sizeConstraints().width = titleText_ ? std::nullopt : std::optional(diameter);
    sizeConstraints().height = diameter;
    invalidateIntrinsicContentSize();
    refresh(false);
}

PillButton::Look PillButton::look(Role role, bool lit) {
    const Color white = Color::white(1);
    switch (role) {
    case Role::neutral:
        return lit ? Look{Color::white(1, 0.16), white}
                   : Look{Color::white(1, 0.08), Color::white(1, 0.9)};
    case Role::destructive:
        return lit ? Look{Palette::coral.withAlpha(0.55), white}
                   : Look{Color::white(1, 0.08), Color::white(1, 0.9)};
    case Role::primary:
    case Role::confirm:
        return lit ? Look{Palette::mint, Palette::deep}
                   : Look{Palette::mint.withAlpha(0.18), Color::white(1, 0.92)};
    case Role::armed:
        return lit ? Look{Color{0.784, 0.365, 0.251, 1}, white} : Look{Palette::coral, white};
    case Role::following:
        return lit ? Look{Palette::purple.blended(0.15, white), white}
                   : Look{Palette::purple, white};
    }
    return {};
}

double PillButton::scale(bool pressed, bool hovered) {
    return pressed ? 0.96 : hovered ? 1.05 : 1.0;
}

std::optional<AttributedText> PillButton::attributedTitle() const {
    if (!titleText_)
        return std::nullopt;
    return AttributedText{{TextRun{" ", titleFont(), foreground_, 4},
                           TextRun{*titleText_, titleFont(), foreground_, 0}}};
}

std::optional<Size> PillButton::intrinsicContentSize() const {
    const double icon = Symbols::side(symbolPoints);
    if (!titleText_)
        return Size{icon, icon};
    const Size title = ceilSize(textMeasurer().measure(*attributedTitle(), {}).size);
    return Size{icon + symbolTitleGap + title.width + 20, 34};
}

void PillButton::layout() {
    const Rect b = bounds();
    layer().setCornerRadius(std::min(b.width(), b.height()) / 2);
    // The scale is about the centre, which moves with the size.
    layer().setTransform(
        AffineTransform::scale(scale(isHighlighted(), isHovered()), Point{b.midX(), b.midY()}));
}

void PillButton::refresh(bool animated) {
    const bool pressed = isHighlighted();
    const Look l = look(role_, pressed || isHovered());
    foreground_ = l.foreground;
    setNeedsDisplay();
    const Rect b = bounds();
    const AffineTransform t =
        AffineTransform::scale(scale(pressed, isHovered()), Point{b.midX(), b.midY()});
    applyLook(layer(),
              {{"backgroundColor", "hover-color", l.background}, {"transform", "hover-scale", t}},
              animated, pressed);
}

void PillButton::hoverChanged() {
    refresh(true);
    if (onHover)
        onHover(isHovered());
}

void PillButton::draw(Canvas& canvas) {
    const Rect b = bounds();
    const double icon = Symbols::side(symbolPoints);
    const std::optional<AttributedText> title = attributedTitle();
    if (!title) {
        Symbols::draw(canvas, symbol_, {b.midX(), b.midY()}, symbolPoints, foreground_);
        return;
    }
    // The icon leads, the words follow on one line; the pair sits in the middle. Words wider
    // than the pill leaves them (its width capped) are cut, never wrapped.
    const Size words = textMeasurer().measure(*title, {}).size;
    const double room = std::max(0.0, b.width() - 20 - icon - symbolTitleGap);
    const double shown = std::min(std::ceil(words.width) + 1, room);
    const double width = icon + symbolTitleGap + std::min(words.width, shown);
    const double x = std::round(b.midX() - width / 2);
    Symbols::draw(canvas, symbol_, {x + icon / 2, b.midY()}, symbolPoints, foreground_);
    const double top = b.midY() + words.height / 2;
    // Measured without a width the words come out a little narrower than laid out in one, so
    // words that fit get some slack rather than a cut.
    const bool cut = words.width > room + 1;
    TextOptions line;
    line.maxLines = 1;
    line.width = cut ? shown : std::ceil(words.width) + 6;
    line.alignment = TextAlignment::left;
    if (cut)
        line.lineBreak = titleLineBreak;
    // The title's leading space is the gap beside the icon; drawn as its own width, since in a
    // right-to-left title the space would go to the far end.
    AttributedText label = *title;
    label.runs.erase(label.runs.begin());
    const double space = std::max(0.0, words.width - textMeasurer().measure(label, {}).size.width);
    canvas.drawText(label,
                    makeRect(x + icon + symbolTitleGap + space, top - words.height,
                             std::max(0.0, *line.width - space), words.height),
                    line);
}

} // namespace korvu::bar
