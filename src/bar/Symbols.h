#pragma once

#include "platform/ui/Canvas.h"

#include <string_view>

namespace korvu::bar {

// The bar's small line icons, drawn from their names ("waveform", "record.circle",
// "rectangle.on.rectangle", "xmark", "checkmark", "link", "display"); an unknown name draws
// nothing.
struct Symbols {
    // The square an icon of `pointSize` takes.
    static double side(double pointSize) { return pointSize * 1.2; }
    static void draw(platform::Canvas& canvas, std::string_view name, platform::Point center,
                     double pointSize, const platform::Color& color);
};

} // namespace korvu::bar
