#pragma once

#include "app/AppDelegate.h"

#include <string>

namespace korvu {

// The companion bar as the capture flow drives it: its capture states, passing notices and what
// the start reads of it. CompanionCaptureBar implements it over the companion bar.
class AppDelegate::CaptureBar {
public:
    enum class State { idle, connecting, recording, attention, other };

    virtual ~CaptureBar() = default;

    virtual State state() const = 0;
    // Unfolded on a meeting offer.
    virtual bool showsDetectionCard() const = 0;
    virtual void applyIdle() = 0;
    virtual void applyConnecting() = 0;
    virtual void applyRecording(Date since) = 0;
    virtual void applyAttention(std::string text) = 0;
    // A passing notice: kept over a recording for a while, else shown as attention.
    virtual void notice(std::string text) = 0;
};

} // namespace korvu
