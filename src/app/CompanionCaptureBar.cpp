/*
 * Translates between the capture flow's view of the bar and the companion bar's own states. Calls
 * go straight to the shared bar and nothing is cached, so state() reflects what the bar holds at
 * that moment, including changes made by its other users.
 */
#include "app/CompanionCaptureBar.h"

#include "bar/CompanionBar.h"

namespace korvu {

using bar::CompanionState;

AppDelegate::CaptureBar::State CompanionCaptureBar::state() const {
    const CompanionState& s = bar_->state();
    if (s.is<CompanionState::Idle>())
        return State::idle;
    if (s.is<CompanionState::Connecting>())
        return State::connecting;
    if (s.is<CompanionState::Recording>())
        return State::recording;
    if (s.is<CompanionState::Attention>())
        return State::attention;
    // A bar state without a counterpart in the capture flow ends here, and so would a newly added
    // one.
    return State::other;
}

bool CompanionCaptureBar::showsDetectionCard() const {
    return bar_->showsDetectionCard();
}
void CompanionCaptureBar::applyIdle() {
    bar_->apply(CompanionState::idle());
}
void CompanionCaptureBar::applyConnecting() {
    bar_->apply(CompanionState::connecting());
}
void CompanionCaptureBar::applyRecording(AppDelegate::Date since) {
    bar_->apply(CompanionState::recording(since));
}
void CompanionCaptureBar::applyAttention(std::string text) {
    bar_->apply(CompanionState::attention(std::move(text)));
}
void CompanionCaptureBar::notice(std::string text) {
    bar_->notice(text);
}

} // namespace korvu
