#pragma once

#include "core/Error.h"
#include "platform/windows/OnScreenWindows.h"

#include <optional>

namespace korvu::platform {

// Answers the table of windows a test sets, or throws the error it sets; counts the questions.
class FakeOnScreenWindows final : public OnScreenWindows {
public:
    std::vector<OnScreenWindow> windows;
    std::optional<Error> failure;
    int queries = 0;

    Task<std::vector<OnScreenWindow>> onScreenWindows() override {
        ++queries;
        if (failure)
            throw *failure;
        co_return windows;
    }
};

} // namespace korvu::platform
