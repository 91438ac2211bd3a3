#pragma once

#include "platform/app/ProcessActivity.h"

namespace korvu::platform {

// Nothing idles this process to sleep on a machine without a display session, so an activity
// only lives as its token. (A desktop session would take a logind idle inhibitor here.)
class HeadlessProcessActivity final : public ProcessActivity {
public:
    std::shared_ptr<Token> begin(Kind kind, std::string reason) override {
        return std::make_shared<Token>();
    }
};

} // namespace korvu::platform
