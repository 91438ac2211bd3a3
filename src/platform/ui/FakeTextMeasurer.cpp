/*
 * Measures text by arithmetic alone, so that results do not depend on installed fonts. `glyphs`
 * turns the runs into code points with advances and finds the line height; `measure` then gathers
 * words into line widths, applies the line and width limits and adds up the size.
 */
#include "platform/ui/FakeTextMeasurer.h"

#include <algorithm>
#include <cmath>

namespace korvu::platform {

namespace {
struct Glyph {
    char32_t codePoint;
    double advance;
};

std::vector<Glyph> glyphs(const AttributedText& text, double& lineHeight) {
    std::vector<Glyph> out;
    for (const TextRun& run : text.runs) {
        lineHeight = std::max(lineHeight, run.font.size * 1.25);
        const std::string& s = run.text;
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            // The shift keeps the lead byte's payload bits. For the bytes C3 A9, `length` is 2, C3
            // & 1F gives 3, and (3 << 6) | 29 gives E9. The loop below stops at the string's end
            // if a sequence is cut short.
            char32_t cp = length == 1 ? c : c & (0x7F >> length);
            for (int k = 1; k < length && i + k < s.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            out.push_back({cp, run.font.size / 2 + run.kerning});
            i += length;
        }
    }
    return out;
}
} // namespace

TextMetrics FakeTextMeasurer::measure(const AttributedText& text,
                                      const TextOptions& options) const {
    double lineHeight = 0;
    const std::vector<Glyph> all = glyphs(text, lineHeight);
    TextMetrics m;
    m.rightToLeft = std::any_of(all.begin(), all.end(), [](const Glyph& g) {
        return g.codePoint >= 0x0600 && g.codePoint <= 0x06FF;
    });
    if (all.empty())
        return m;

    // Lines as widths: break at spaces once a word would pass the width.
    std::vector<double> lines{0};
    const bool wraps = options.width && options.lineBreak == LineBreak::wordWrap;
    double word = 0;
    // Runs one step past the last glyph so that the final word is placed too.
    for (std::size_t i = 0; i <= all.size(); ++i) {
        const bool end = i == all.size() || all[i].codePoint == ' ' || all[i].codePoint == '\n';
        if (!end) {
            word += all[i].advance;
            continue;
        }
        // The test for a line already begun keeps an overlong word from leaving an empty line
        // before it. With advances of 5 and a width of 30, "aaa bbb" breaks: 15 + 5 for the space,
        // + 15 makes 35.
        if (wraps && lines.back() > 0 && lines.back() + word > *options.width)
            lines.push_back(0);
        lines.back() += word;
        word = 0;
        if (i < all.size()) {
            if (all[i].codePoint == '\n')
                lines.push_back(0);
            else
                lines.back() += all[i].advance;
        }
    }
    if (options.maxLines > 0 && static_cast<int>(lines.size()) > options.maxLines) {
        lines.resize(options.maxLines);
        m.truncated = true;
    }
    double width = 0;
    for (double& w : lines) {
        if (options.width && w > *options.width) {
            w = *options.width;
            m.truncated = true;
        }
        width = std::max(width, w);
    }
    m.lineCount = static_cast<int>(lines.size());
    // Spacing lies only between lines: three lines of 10 with a spacing of 2 make 34.
    m.size = {width, lineHeight * m.lineCount + options.lineSpacing * (m.lineCount - 1)};
    return m;
}

} // namespace korvu::platform
