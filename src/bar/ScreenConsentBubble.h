#pragma once

#include "bar/CompanionState.h"
#include "platform/ui/Label.h"
#include "platform/ui/Panel.h"
#include "platform/ui/PushButton.h"

#include <functional>
#include <memory>
#include <string>

namespace korvu::bar {

// The question whether to follow the shared screen, next to the bar's screen button: a
// sentence, "Follow" (answered by Return too) and "Not now". It only shows and reports; the
// callbacks decide. Main thread only.
class ScreenConsentBubble {
public:
    static constexpr double width = 280;

    ScreenConsentBubble();

    void show(const std::string& text, const std::string& followTitle,
              const std::string& notNowTitle, const platform::View& anchor, CompanionEdge edge,
              std::function<void()> onFollow, std::function<void()> onNotNow);
    void hide();
    void followPressed();
    void notNowPressed();

    std::shared_ptr<platform::Panel> panel;
    std::shared_ptr<platform::View> card;
    std::shared_ptr<platform::Label> label;
    std::shared_ptr<platform::PushButton> followButton;
    std::shared_ptr<platform::PushButton> notNowButton;
    std::function<void()> onFollow;
    std::function<void()> onNotNow;
};

} // namespace korvu::bar
