#pragma once

#include "platform/ui/Text.h"
#include "platform/window/View.h"

#include <optional>

namespace korvu::platform {

// Text that is shown, not edited: a plain string in one font and colour, or attributed text of
// several runs. By default one line truncated at its tail; with `maxLines` 0 and word wrapping
// it wraps in its preferred width. Its intrinsic size is the text's, each dimension raised to
// the next whole point. Measured by the process's text measurer.
class Label : public View {
public:
    Label() { setAccessibilityRole("staticText"); }

    const std::string& text() const { return text_; }
    void setText(std::string text);
    // Attributed text takes precedence over the plain text until cleared.
    const std::optional<AttributedText>& attributedText() const { return attributed_; }
    void setAttributedText(std::optional<AttributedText> text);
    const Font& font() const { return font_; }
    void setFont(Font font) { font_ = std::move(font), textChanged(); }
    const Color& textColor() const { return color_; }
    void setTextColor(Color c) { color_ = c, setNeedsDisplay(); }
    TextAlignment alignment() const { return options_.alignment; }
    void setAlignment(TextAlignment a) { options_.alignment = a, setNeedsDisplay(); }
    LineBreak lineBreak() const { return options_.lineBreak; }
    void setLineBreak(LineBreak b) { options_.lineBreak = b, textChanged(); }
    double lineSpacing() const { return options_.lineSpacing; }
    void setLineSpacing(double s) { options_.lineSpacing = s, textChanged(); }
    int maxLines() const { return options_.maxLines; }
    void setMaxLines(int n) { options_.maxLines = n, textChanged(); }
    // The width a wrapping label measures its lines in.
    std::optional<double> preferredMaxLayoutWidth() const { return preferredWidth_; }
    void setPreferredMaxLayoutWidth(std::optional<double> w) { preferredWidth_ = w, textChanged(); }

    // What is drawn: the attributed text, or the plain text in the font and colour.
    AttributedText shownText() const;
    // The text's size on one line without any width limit, not rounded.
    Size naturalSize() const;
    // The text's size laid out in `width` by this label's rules, each dimension rounded up.
    Size sizeThatFits(double width) const;

    std::optional<Size> intrinsicContentSize() const override;
    void draw(Canvas& canvas) override;

private:
    void textChanged();
    TextOptions measuringOptions(std::optional<double> width) const;

    std::string text_;
    std::optional<AttributedText> attributed_;
    Font font_ = Font::system(13);
    Color color_ = Color::white(0);
    TextOptions options_{std::nullopt, 1, LineBreak::truncateTail, TextAlignment::natural};
    std::optional<double> preferredWidth_;
};

} // namespace korvu::platform
