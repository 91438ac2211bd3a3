#pragma once

#include "platform/ui/Control.h"
#include "platform/ui/Text.h"

namespace korvu::platform {

// A plain push button: its title on a rounded face, sized to fit the title; lit while hovered,
// darker while pressed.
class PushButton : public Control {
public:
    explicit PushButton(std::string title = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const Font& font() const { return font_; }
    void setFont(Font font);
    const Color& titleColor() const { return titleColor_; }
    void setTitleColor(Color c) { titleColor_ = c, setNeedsDisplay(); }
    const Color& faceColor() const { return faceColor_; }
    void setFaceColor(Color c) { faceColor_ = c, setNeedsDisplay(); }

    // The face shown now for the press and hover state.
    Color shownFace() const;

    // The title with 10 points on each side and 3 above and below.
    std::optional<Size> intrinsicContentSize() const override;
    void draw(Canvas& canvas) override;

protected:
    void highlightChanged() override { setNeedsDisplay(); }
    void hoverChanged() override { setNeedsDisplay(); }

private:
    AttributedText attributedTitle() const;

    std::string title_;
    Font font_ = Font::system(11, Font::Weight::semibold);
    Color titleColor_ = Color::white(1);
    Color faceColor_ = Color::white(1, 0.16);
};

} // namespace korvu::platform
