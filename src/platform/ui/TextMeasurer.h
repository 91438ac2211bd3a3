#pragma once

#include "platform/ui/Text.h"

#include <memory>

namespace korvu::platform {

// Measures text as the interface draws it. Main thread only.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual TextMetrics measure(const AttributedText& text, const TextOptions& options) const = 0;
};

// The measurer labels and controls use; set by the application and by tests. Without one, the
// pinned-font measurer (Pango) answers.
const TextMeasurer& textMeasurer();
void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer);

class ScopedTextMeasurer {
public:
    explicit ScopedTextMeasurer(std::shared_ptr<TextMeasurer> measurer);
    ~ScopedTextMeasurer();
    ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
    ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

private:
    std::shared_ptr<TextMeasurer> previous_;
};

} // namespace korvu::platform
