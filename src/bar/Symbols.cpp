/*
 * Draws each icon from strokes and boxes given in units of half the icon's square around the
 * centre, so one set of numbers serves every size. With a point size of 10 the square is 12, `u`
 * is 6 and the stroke 1.4; the cross then reaches 3.6 from the centre.
 */
#include "bar/Symbols.h"

#include <numbers>

namespace korvu::bar {

using namespace platform;

void Symbols::draw(Canvas& canvas, std::string_view name, Point c, double pointSize,
                   const Color& color) {
    const double u = side(pointSize) / 2; // half the icon's square
    const double w = pointSize * 0.14;    // semibold stroke
    const auto line = [&](double x0, double y0, double x1, double y1) {
        canvas.strokeLine({c.x + x0 * u, c.y + y0 * u}, {c.x + x1 * u, c.y + y1 * u}, w, color,
                          true);
    };
    const auto box = [&](double x0, double y0, double x1, double y1, double r) {
        canvas.strokeRoundedRect(makeRect(c.x + x0 * u, c.y + y0 * u, (x1 - x0) * u, (y1 - y0) * u),
                                 r * u, w, color);
    };
    if (name == "xmark") {
        line(-0.6, -0.6, 0.6, 0.6);
        line(-0.6, 0.6, 0.6, -0.6);
    } else if (name == "checkmark") {
        line(-0.7, 0.0, -0.2, -0.55);
        line(-0.2, -0.55, 0.7, 0.6);
    } else if (name == "record.circle") {
        canvas.strokeArc(c, 0.85 * u, 0, 2 * std::numbers::pi, w, color, false);
        // A square rounded by half its side is a filled disc.
        canvas.fillRoundedRect(makeRect(c.x - 0.4 * u, c.y - 0.4 * u, 0.8 * u, 0.8 * u), 0.4 * u,
                               color);
    } else if (name == "waveform") {
        const double heights[] = {0.3, 0.7, 1.0, 0.55, 0.25};
        for (int i = 0; i < 5; ++i) {
            // Five bars from -0.8 to 0.8, each centred on the middle line.
            const double x = -0.8 + 0.4 * i;
            line(x, -0.8 * heights[i], x, 0.8 * heights[i]);
        }
    } else if (name == "rectangle.on.rectangle") {
        box(-0.9, -0.75, 0.45, 0.35, 0.2);
        // Only the top and right edges of the rear rectangle are drawn, as the front one covers
        // the rest.
        line(-0.45, 0.75, 0.9, 0.75);
        line(0.9, 0.75, 0.9, -0.3);
    } else if (name == "link") {
        // The radius is half the height of 0.7, which makes capsules; they overlap from -0.15 to
        // 0.15.
        box(-0.95, -0.35, 0.15, 0.35, 0.35);
        box(-0.15, -0.35, 0.95, 0.35, 0.35);
    } else if (name == "display") {
        box(-0.9, -0.35, 0.9, 0.8, 0.12);
        line(0, -0.35, 0, -0.75);
        line(-0.4, -0.8, 0.4, -0.8);
    }
}

} // namespace korvu::bar
