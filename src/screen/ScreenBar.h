#pragma once

#include "bar/ScreenBarStatus.h"

#include <functional>
#include <string>

namespace korvu::screen {

// What the screen context shows on the companion bar. Main thread.
class ScreenBar {
public:
    using Callback = std::function<void()>;
    virtual ~ScreenBar() = default;
    virtual void setScreen(bar::ScreenBarStatus status) = 0;
    virtual void showScreenNotice(const std::string& text) = 0;
    virtual void showScreenConsent(Callback follow, Callback notNow) = 0;
};

} // namespace korvu::screen
