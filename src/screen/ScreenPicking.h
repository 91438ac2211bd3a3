#pragma once

#include "platform/screenpicker/ContentPicker.h"

#include <functional>
#include <string>

namespace korvu::screen {

// How the screen context lets the user choose what to follow. Main thread.
class ScreenPicking {
public:
    using OnFilter = std::function<void(platform::PickedContent content)>;
    using OnCancel = std::function<void()>;
    virtual ~ScreenPicking() = default;
    // Shows the picker without the application `excluding`; later calls `onFilter` with the
    // user's choice or `onCancel` when there is none.
    virtual void present(const std::string& excluding, OnFilter onFilter, OnCancel onCancel) = 0;
    // Takes the picker down and forgets both callbacks.
    virtual void dismiss() = 0;
};

} // namespace korvu::screen
