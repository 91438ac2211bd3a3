#pragma once

#include "platform/ui/HeadlessDesktop.h"

namespace korvu::bar {

// A desktop with one screen where the machine has none, for looks and checks that need a
// screen: 1440 × 900 points at the origin, visible frame (0, 80, 1440, 820), two pixels a
// point, the pointer far away from it.
class StandInDesktop final : public platform::HeadlessDesktop {
public:
    explicit StandInDesktop(bool reduceMotion) : reduceMotion_(reduceMotion) {}
    std::vector<platform::Screen> screens() const override { return {screen}; }
    std::optional<platform::Screen> mainScreen() const override { return screen; }
    platform::Point pointerLocation() const override { return {-20000, -20000}; }
    bool reduceMotion() const override { return reduceMotion_; }

    platform::Screen screen{platform::makeRect(0, 0, 1440, 900),
                            platform::makeRect(0, 80, 1440, 820), 2};

private:
    bool reduceMotion_;
};

// The reduce-motion setting of the desktop, or KORVU_REDUCE_MOTION=1 on a machine without one.
bool reduceMotionWanted();

} // namespace korvu::bar
