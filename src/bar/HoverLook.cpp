/*
 * Moves a layer to a new look by setting its model values at once; animations only cover the
 * visible way there.
 */
#include "bar/HoverLook.h"

#include "platform/ui/Desktop.h"

namespace korvu::bar {

using namespace platform;

TimingCurve hoverCurve() {
    return {0.2, 0.8, 0.2, 1.0};
}

void applyLook(Layer& layer, const std::vector<LookChange>& changes, bool animated, bool pressed) {
    const bool animate = animated && !desktop().reduceMotion();
    // Taken before the loop sets a value, so a change that comes mid-animation starts from what is
    // on screen.
    const LayerState shown = animate ? layer.presentation() : LayerState{};
    for (const LookChange& c : changes) {
        if (animate && layer.model().value(c.keyPath) != c.value) {
            BasicAnimation a;
            a.keyPath = c.keyPath;
            a.from = shown.value(c.keyPath);
            a.to = c.value;
            a.duration = pressed ? 0.08 : 0.22;
            a.timing = hoverCurve();
            layer.addAnimation(std::move(a), c.key);
        }
        layer.setValue(c.keyPath, c.value);
    }
}

} // namespace korvu::bar
