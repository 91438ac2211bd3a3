/*
 * Fixed colours as red, green, blue and alpha from 0 to 1; the two text colours are white at
 * different opacities.
 */
#include "bar/Palette.h"

namespace korvu::bar {

using platform::Color;

const Color Palette::forest{0.11, 0.35, 0.28, 1};
const Color Palette::deep{0.035, 0.15, 0.12, 1};
const Color Palette::mint{0.87, 0.96, 0.89, 1};
const Color Palette::purple{0.58, 0.36, 0.88, 1};
const Color Palette::coral{0.85, 0.43, 0.31, 1};
const Color Palette::text = Color::white(1, 0.9);
const Color Palette::softText = Color::white(1, 0.6);

} // namespace korvu::bar
