#pragma once

#include "platform/window/Geometry.h"

namespace korvu::bar {

// The companion bar's colours, each made once.
struct Palette {
    static const platform::Color forest;
    static const platform::Color deep;
    static const platform::Color mint;
    static const platform::Color purple;
    static const platform::Color coral;
    static const platform::Color text;
    static const platform::Color softText;
};

} // namespace korvu::bar
