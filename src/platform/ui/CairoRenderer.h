#pragma once

#include "platform/ui/PangoTextMeasurer.h"
#include "platform/ui/ViewRenderer.h"

#include <memory>

typedef struct _cairo cairo_t;

namespace korvu::platform {

// The view tree through Cairo, text through the pinned-font Pango measurer. `renderInto` draws
// onto any Cairo surface (an on-screen window's as well as a picture's).
class CairoRenderer final : public ViewRenderer {
public:
    explicit CairoRenderer(std::shared_ptr<PangoTextMeasurer> text = PangoTextMeasurer::shared());

    Bitmap render(View& view, double scale) override;
    // Draws `view`'s tree with its bounds' origin at the bottom-left of a surface
    // `heightInPoints` high; `cr`'s user space is in pixels with y down.
    void renderInto(cairo_t* cr, View& view, double scale, double heightInPoints);

private:
    std::shared_ptr<PangoTextMeasurer> text_;
};

} // namespace korvu::platform
