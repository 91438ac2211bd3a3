/*
 * Declares the adapter that lets the capture flow drive a companion bar through the CaptureBar
 * interface, without seeing the bar's own type.
 */
#pragma once

#include "app/CaptureBar.h"

#include <memory>

namespace korvu::bar {
// A forward declaration is enough for the shared_ptr member.
class CompanionBar;
}

namespace korvu {

// The companion bar as the capture flow drives it.
class CompanionCaptureBar final : public AppDelegate::CaptureBar {
public:
    explicit CompanionCaptureBar(std::shared_ptr<bar::CompanionBar> bar) : bar_(std::move(bar)) {}

    State state() const override;
    bool showsDetectionCard() const override;
    void applyIdle() override;
    void applyConnecting() override;
    void applyRecording(AppDelegate::Date since) override;
    void applyAttention(std::string text) override;
    void notice(std::string text) override;

private:
    // Must not be null: the methods use it without a check.
    std::shared_ptr<bar::CompanionBar> bar_;
};

} // namespace korvu
