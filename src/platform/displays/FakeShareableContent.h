#pragma once

#include "core/Error.h"
#include "platform/displays/ShareableContent.h"

#include <optional>

namespace korvu::platform {

// Answers the displays the test sets, or throws the error it sets; counts the questions.
class FakeShareableContent final : public ShareableContent {
public:
    std::vector<std::shared_ptr<Display>> current{std::make_shared<Display>(1, 1920, 1080)};
    std::optional<Error> failure;
    int queries = 0;

    Task<std::vector<std::shared_ptr<Display>>> displays() override {
        ++queries;
        if (failure)
            throw *failure;
        co_return current;
    }
};

} // namespace korvu::platform
