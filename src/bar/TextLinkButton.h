#pragma once

#include "platform/ui/Control.h"
#include "platform/ui/Text.h"

namespace korvu::bar {

// A text link in a capsule: the words align with the text around them while the capsule
// reaches 8 points beyond them on each side and 3 above and below.
class TextLinkButton : public platform::Control {
public:
    TextLinkButton();

    const std::string& text() const { return text_; }
    void setText(std::string text);

    static platform::Color background(bool pressed, bool hovered);
    platform::AttributedText attributedTitle() const;

    std::optional<platform::Size> intrinsicContentSize() const override;
    platform::EdgeInsets alignmentRectInsets() const override { return {3, 8, 3, 8}; }
    void layout() override;
    void draw(platform::Canvas& canvas) override;
    void refresh(bool animated);

protected:
    void highlightChanged() override { refresh(true); }
    void hoverChanged() override { refresh(true); }
    // A link hidden under the pointer comes back unhovered.
    void viewDidHide() override;

private:
    std::string text_;
};

} // namespace korvu::bar
