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
    // Set: pointer moves are told to a watch, by `movePointer`.
    bool announcesPointer = false;

    std::vector<Screen> screens() const override { return screenList; }
    std::optional<Screen> mainScreen() const override {
        if (mainIndex && *mainIndex < screenList.size())
            return screenList[*mainIndex];
        return std::nullopt;
    }
    Point pointerLocation() const override { return pointer; }
    bool reduceMotion() const override { return reduceMotionOn; }

    std::shared_ptr<void> watchPointer(std::chrono::milliseconds,
                                       std::function<void()> moved) override {
        if (!announcesPointer)
            return nullptr;
        auto watch = std::make_shared<std::function<void()>>(std::move(moved));
        pointerWatch = watch;
        return watch;
    }
    void movePointer(Point p) {
        pointer = p;
        if (auto watch = pointerWatch.lock())
            (*watch)();
    }
    std::weak_ptr<std::function<void()>> pointerWatch;

    void changeScreens(std::vector<Screen> screens) {
        screenList = std::move(screens);
        notifyScreensChanged();
    }
};

} // namespace korvu::platform
