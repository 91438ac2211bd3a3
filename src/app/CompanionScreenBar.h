#pragma once

#include "screen/ScreenBar.h"

#include <memory>

namespace korvu::bar {
class CompanionBar;
}

namespace korvu {

// The companion bar as the screen context drives it.
class CompanionScreenBar final : public screen::ScreenBar {
public:
    explicit CompanionScreenBar(std::shared_ptr<bar::CompanionBar> bar) : bar_(std::move(bar)) {}

    void setScreen(bar::ScreenBarStatus status) override;
    void showScreenNotice(const std::string& text) override;
    void showScreenConsent(Callback follow, Callback notNow) override;

private:
    const std::shared_ptr<bar::CompanionBar> bar_;
};

} // namespace korvu
