#pragma once

#include "bar/CompanionState.h"
#include "bar/KeycapButton.h"
#include "core/async/Executor.h"
#include "core/async/RepeatingTimer.h"
#include "platform/ui/Label.h"
#include "platform/ui/Panel.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvu::bar {

// A small floating text bubble beside or above a view of the bar: button hints, and notices
// too long for the bar or offering one key, with a countdown line that holds while paused.
// Main thread only; made with `make`, its timers hold it weakly.
class HintBubble : public std::enable_shared_from_this<HintBubble> {
public:
    enum class Style { hint, notice };
    // The one key a notice may offer.
    struct Action {
        std::string title;
        bool busy = false;
        std::function<void()> perform;
    };

    static std::shared_ptr<HintBubble> make(Style style);
    ~HintBubble();

    // Lays the contents out for the text and key; the bubble's size.
    platform::Size prepare(const std::string& text, std::optional<Action> action);
    void show(const std::string& text, const platform::View& beside, CompanionEdge edge,
              std::optional<Action> action);
    void show(const std::string& text, const platform::View& above, std::optional<Action> action);
    void present(const platform::Rect& rect);
    void hide(bool animated);
    // The view gives the bubble up: it hides shortly unless another view takes it over.
    void release(const platform::View& view);
    bool containsPointer() const;

    void startCountdown(double total);
    void stopCountdown();
    void tickCountdown();
    void drawCountdown();
    bool hasCountdownTimer() const { return countdownTimer != nullptr; }
    double countdownFraction() const;

    std::shared_ptr<platform::Panel> panel;
    std::shared_ptr<platform::Label> label;
    std::shared_ptr<platform::View> card;
    std::optional<Action> action;
    std::shared_ptr<KeycapButton> actionKey;
    std::shared_ptr<platform::View> timeline;
    std::shared_ptr<platform::View> timelineFill;
    double countdownTotal = 0;
    double countdownElapsed = 0;
    Date countdownLast{};
    std::unique_ptr<RepeatingTimer> countdownTimer;
    std::function<bool()> isPaused = [] { return false; };
    std::function<void()> onExpire;
    std::function<Date()> now;
    const platform::View* owner = nullptr;
    TimerHandle pendingHide;
    bool hidePending = false;
    double maximumTextWidth = 0;
    platform::Size padding;

    // Makes `view` the owner (the bubble speaks for it now).
    void setOwner(const platform::View* view) { owner = view; }

private:
    explicit HintBubble(Style style);
    void cancelPendingHide();
};

// The screen rectangle of a view in a panel: its bounds through its window; none without one.
std::optional<platform::Rect> screenRect(const platform::View& view);
// The visible frame of the screen holding `rect` (else the main screen, else none).
std::optional<platform::Rect> visibleFrameFor(const platform::Rect& rect);
// Seconds of a date, for arithmetic that must not overflow.
double secondsSinceEpoch(Date date);
Date dateFromSeconds(double seconds);
// The bar's clock: the main executor's wall time.
Date barNow();

} // namespace korvu::bar
