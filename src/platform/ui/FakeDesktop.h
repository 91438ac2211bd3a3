#pragma once

#include "platform/ui/HeadlessDesktop.h"

namespace korvu::platform {

// A scriptable desktop for tests: set the screens, the main screen's index, the pointer and
// the reduce-motion setting; `changeScreens` also tells the observers.
class FakeDesktop final : public HeadlessDesktop {
public:
    std::vector<Screen> screenList;
    std::optional<std::size_t> mainIndex = 0;
    Point pointer;
    bool reduceMotionOn = false;

    std::vector<Screen> screens() const override { return screenList; }
    std::optional<Screen> mainScreen() const override {
        if (mainIndex && *mainIndex < screenList.size())
            return screenList[*mainIndex];
        return std::nullopt;
    }
    Point pointerLocation() const override { return pointer; }
    bool reduceMotion() const override { return reduceMotionOn; }

    void changeScreens(std::vector<Screen> screens) {
        screenList = std::move(screens);
        notifyScreensChanged();
    }
};

} // namespace korvu::platform
