/*
 * Adapts the companion bar to the ScreenBar interface by passing each call straight on; over()
 * hands out the adapter as a plain ScreenBar.
 */
#include "screen/ScreenBar.h"

#include "bar/CompanionBar.h"

namespace korvu::screen {
namespace {

class CompanionScreenBar final : public ScreenBar {
public:
    explicit CompanionScreenBar(std::shared_ptr<bar::CompanionBar> bar) : bar_(std::move(bar)) {}
    void setScreen(bar::ScreenBarStatus status) override { bar_->setScreen(std::move(status)); }
    void showScreenNotice(const std::string& text) override { bar_->showScreenNotice(text); }
    void showScreenConsent(Callback follow, Callback notNow) override {
        bar_->showScreenConsent(std::move(follow), std::move(notNow));
    }

private:
    // Shared ownership keeps the bar alive as long as the adapter. It is used without a check, so
    // over() must be given a bar.
    const std::shared_ptr<bar::CompanionBar> bar_;
};

} // namespace

std::shared_ptr<ScreenBar> ScreenBar::over(std::shared_ptr<bar::CompanionBar> bar) {
    return std::make_shared<CompanionScreenBar>(std::move(bar));
}

} // namespace korvu::screen
