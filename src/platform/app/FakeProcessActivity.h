/*
 * Hands out tokens whose lifetime marks how long an activity lasts, and keeps a record of each
 * one.
 */
#pragma once

#include "platform/app/ProcessActivity.h"

#include <string>
#include <vector>

namespace korvu::platform {

// Records every activity begun; `active()` counts the tokens still alive.
class FakeProcessActivity final : public ProcessActivity {
public:
    struct Begun {
        Kind kind;
        std::string reason;
        // Weak, so the record does not prolong the activity; the entry stays in the list after its
        // token is gone.
        std::weak_ptr<Token> token;
    };
    std::vector<Begun> begun;

    std::shared_ptr<Token> begin(Kind kind, std::string reason) override {
        auto token = std::make_shared<Token>();
        begun.push_back({kind, std::move(reason), token});
        return token;
    }
    int active() const {
        int n = 0;
        for (const auto& b : begun)
            n += b.token.expired() ? 0 : 1;
        return n;
    }
};

} // namespace korvu::platform
