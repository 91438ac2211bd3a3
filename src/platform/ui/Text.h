#pragma once

#include "platform/window/Geometry.h"

#include <string>
#include <vector>

namespace korvu::platform {

// A face of the interface's pinned fonts. An empty family is the system face (Latin and Arabic
// faces of one family); `monospacedDigits` gives every digit the same advance.
struct Font {
    enum class Weight { regular = 400, medium = 500, semibold = 600, bold = 700 };

    std::string family;
    double size = 13;
    Weight weight = Weight::regular;
    bool monospacedDigits = false;

    static Font system(double size, Weight weight = Weight::regular) {
        return {{}, size, weight, false};
    }
    static Font monospacedDigitSystem(double size, Weight weight = Weight::regular) {
        return {{}, size, weight, true};
    }
    bool operator==(const Font&) const = default;
};

// A stretch of text with one look. `kerning` is extra space after each character, in points.
struct TextRun {
    std::string text; // UTF-8
    Font font;
    Color color = Color::white(0);
    double kerning = 0;
    bool operator==(const TextRun&) const = default;
};

// Text of one or more runs, laid out as one paragraph stream.
struct AttributedText {
    std::vector<TextRun> runs;

    static AttributedText plain(std::string text, Font font, Color color = Color::white(0)) {
        return {{TextRun{std::move(text), std::move(font), color, 0}}};
    }
    std::string string() const {
        std::string s;
        for (const TextRun& r : runs)
            s += r.text;
        return s;
    }
    bool empty() const { return string().empty(); }
    bool operator==(const AttributedText&) const = default;
};

enum class LineBreak { wordWrap, truncateTail, truncateMiddle, clip };
// `natural` is left for left-to-right text and right for right-to-left text.
enum class TextAlignment { natural, left, center, right };

struct TextOptions {
    // The width to wrap or truncate in; none: one line per paragraph at its natural width.
    std::optional<double> width;
    // At most this many lines (0: any number); the last one truncated at its tail.
    int maxLines = 0;
    LineBreak lineBreak = LineBreak::wordWrap;
    TextAlignment alignment = TextAlignment::natural;
    // Extra space between lines, in points.
    double lineSpacing = 0;
    bool operator==(const TextOptions&) const = default;
};

// The size text takes (points, not rounded), its lines, whether something was cut off and
// whether its first paragraph runs right to left.
struct TextMetrics {
    Size size;
    int lineCount = 0;
    bool truncated = false;
    bool rightToLeft = false;
};

} // namespace korvu::platform
