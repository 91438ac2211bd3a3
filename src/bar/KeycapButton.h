#pragma once

#include "platform/ui/Control.h"
#include "platform/ui/Spinner.h"
#include "platform/ui/Text.h"

#include <functional>
#include <memory>
#include <optional>

namespace korvu::bar {

// The key of a notice, drawn as a keyboard key with its word; while busy it is disabled, sits
// lower and spins a spinner in place of the word.
class KeycapButton : public platform::Control {
public:
    static constexpr double faceHeight = 32;
    static constexpr double depth = 4;
    static platform::Font font() {
        return platform::Font::system(14, platform::Font::Weight::semibold);
    }

    KeycapButton();

    std::function<void()> onPress;

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const std::optional<std::string>& busyLabel() const { return busyLabel_; }
    void setBusyLabel(std::optional<std::string> label);
    bool isBusy() const { return busy_; }
    void setBusy(bool busy);
    bool showsSpinner() const { return !spinner_->isHidden(); }
    const platform::Spinner& spinner() const { return *spinner_; }

    // How far the face stands above the base now.
    double lift() const;

    std::optional<platform::Size> intrinsicContentSize() const override;
    void layout() override;
    void draw(platform::Canvas& canvas) override;

protected:
    void highlightChanged() override { setNeedsDisplay(); }
    void hoverChanged() override { setNeedsDisplay(); }

private:
    void refreshAccessibilityLabel();

    std::string text_;
    std::optional<std::string> busyLabel_;
    bool busy_ = false;
    std::shared_ptr<platform::Spinner> spinner_;
};

} // namespace korvu::bar
