/*
 * Hands the screen context's status, notices and consent question on to the shared companion bar,
 * moving the status and both callbacks along.
 */
#include "app/CompanionScreenBar.h"

#include "bar/CompanionBar.h"

namespace korvu {

void CompanionScreenBar::setScreen(bar::ScreenBarStatus status) {
    bar_->setScreen(std::move(status));
}
void CompanionScreenBar::showScreenNotice(const std::string& text) {
    bar_->showScreenNotice(text);
}
void CompanionScreenBar::showScreenConsent(Callback follow, Callback notNow) {
    bar_->showScreenConsent(std::move(follow), std::move(notNow));
}

} // namespace korvu
