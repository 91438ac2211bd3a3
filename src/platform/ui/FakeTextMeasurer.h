#pragma once

#include "platform/ui/TextMeasurer.h"

namespace korvu::platform {

// A measurer with simple, exact rules for unit tests: every character (code point) advances
// half the font size plus the run's kerning, a line is 1.25 × the largest size high
// (plus the line spacing between lines); words wrap
// greedily at spaces; text from the Arabic block runs right to left.
class FakeTextMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(const AttributedText& text, const TextOptions& options) const override;
};

} // namespace korvu::platform
