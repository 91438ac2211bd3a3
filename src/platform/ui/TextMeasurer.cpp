/*
 * Keeps one current text measurer in a function-local static, makes the Pango one when none is
 * set, and lets a scoped object swap it and put the earlier one back.
 */
#include "platform/ui/TextMeasurer.h"

#include "platform/ui/PangoTextMeasurer.h"

namespace korvu::platform {

namespace {
std::shared_ptr<TextMeasurer>& current() {
    static std::shared_ptr<TextMeasurer> measurer;
    return measurer;
}
} // namespace

const TextMeasurer& textMeasurer() {
    std::shared_ptr<TextMeasurer>& m = current();
    if (!m)
        m = PangoTextMeasurer::shared();
    return *m;
}

void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer) {
    current() = std::move(measurer);
}

ScopedTextMeasurer::ScopedTextMeasurer(std::shared_ptr<TextMeasurer> measurer)
    : previous_(current()) {
    current() = std::move(measurer);
}

ScopedTextMeasurer::~ScopedTextMeasurer() {
    // An earlier null comes back as null, so Pango answers again.
    current() = std::move(previous_);
}

} // namespace korvu::platform
