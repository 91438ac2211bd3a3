#pragma once

#include "platform/ui/Layer.h"

#include <string>
#include <vector>

namespace korvu::bar {

// One property of a control's look: the layer key path, the key its animation goes under and
// the new value.
struct LookChange {
    std::string keyPath;
    std::string key;
    platform::AnimatedValue value;
};

// The curve of every hover and press change.
platform::TimingCurve hoverCurve();

// Sets the changes' model values on `layer`. When `animated` and motion is allowed, each
// property whose value changes first gets an animation from the value shown now, 0.08 s while
// pressed and 0.22 s otherwise.
void applyLook(platform::Layer& layer, const std::vector<LookChange>& changes, bool animated,
               bool pressed);

} // namespace korvu::bar
