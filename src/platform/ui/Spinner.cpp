/*
 * Draws a ring of fading spokes whose brightest one is picked from the media clock at each draw.
 * No timer or angle is stored: starting and stopping only flip a flag, which drawsOverTime()
 * reports.
 */
#include "platform/ui/Spinner.h"

#include "platform/ui/Canvas.h"
#include "platform/ui/MediaTime.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvu::platform {

Spinner::Spinner(ControlSize size) : size_(size) {
    setAccessibilityRole("progressIndicator");
}

void Spinner::startAnimation() {
    if (animating_)
        return;
    animating_ = true;
    ++starts_;
    setNeedsDisplay();
}

void Spinner::stopAnimation() {
    if (!animating_)
        return;
    animating_ = false;
    setNeedsDisplay();
}

std::optional<Size> Spinner::intrinsicContentSize() const {
    const double side = size_ == ControlSize::small ? 16 : 32;
    return Size{side, side};
}

void Spinner::draw(Canvas& canvas) {
    if (!animating_ && !displayedWhenStopped_)
        return;
    constexpr int spokes = 12;
    const Rect b = bounds();
    const double radius = std::min(b.width(), b.height()) / 2;
    const Point c{b.midX(), b.midY()};
    const double lineWidth = std::max(1.0, radius / 5);
    // The brightest spoke turns clockwise once a second.
    const int lead = animating_ ? static_cast<int>(std::fmod(mediaTime(), 1.0) * spokes) : 0;
    for (int i = 0; i < spokes; ++i) {
        // Spoke 0 points up and later ones go clockwise, with y running upwards.
        const double angle = std::numbers::pi / 2 - 2 * std::numbers::pi * i / spokes;
        // Adding spokes avoids a negative remainder: lead 2 and spoke 5 give 9.
        const int age = (lead - i + spokes) % spokes;
        // The alpha falls from full at age 0 to a quarter at age 11.
        const Color shade = color_.withAlpha(color_.alpha * (1 - 0.75 * age / (spokes - 1)));
        const Point from{c.x + std::cos(angle) * radius * 0.45,
                         c.y + std::sin(angle) * radius * 0.45};
        // Stops half a line width short, leaving room for the stroke's end inside the radius.
        const Point to{c.x + std::cos(angle) * (radius - lineWidth / 2),
                       c.y + std::sin(angle) * (radius - lineWidth / 2)};
        canvas.strokeLine(from, to, lineWidth, shade, true);
    }
}

} // namespace korvu::platform
