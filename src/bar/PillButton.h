#pragma once

#include "platform/ui/Control.h"
#include "platform/ui/Text.h"

#include <functional>
#include <optional>
#include <string>

namespace korvu::bar {

// The bar's round icon button, 26 points across, coloured by its role; with a title it becomes
// a capsule holding the icon and the words. Hover and press change its colours and scale.
class PillButton : public platform::Control {
public:
    enum class Role { neutral, primary, destructive, confirm, armed, following };
    static constexpr double diameter = 26;

    PillButton(std::string symbol, std::string label, std::string tooltip, Role role);

    Role role() const { return role_; }
    void setRole(Role role);
    const std::optional<std::string>& titleText() const { return titleText_; }
    void setTitleText(std::optional<std::string> title);
    const std::string& symbol() const { return symbol_; }

    // The words the bar shows in its hover label for this button.
    std::string hint;
    // How a title wider than the pill is cut.
    platform::LineBreak titleLineBreak = platform::LineBreak::truncateTail;
    std::function<void(bool inside)> onHover;

    // The colours of a role in a state (hovered or pressed counts as lit).
    struct Look {
        platform::Color background;
        platform::Color foreground;
    };
    static Look look(Role role, bool lit);
    // The scale for the press and hover state.
    static double scale(bool pressed, bool hovered);

    const platform::Color& foreground() const { return foreground_; }
    // The title as drawn: a kerned space, then the title, in the foreground colour.
    std::optional<platform::AttributedText> attributedTitle() const;

    std::optional<platform::Size> intrinsicContentSize() const override;
    platform::EdgeInsets alignmentRectInsets() const override { return {}; }
    void layout() override;
    void draw(platform::Canvas& canvas) override;

    void refresh(bool animated);

protected:
    void highlightChanged() override { refresh(true); }
    void hoverChanged() override;

private:
    std::string symbol_;
    Role role_;
    std::optional<std::string> titleText_;
    platform::Color foreground_;
};

} // namespace korvu::bar
