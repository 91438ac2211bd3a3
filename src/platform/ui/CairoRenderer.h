#pragma once

#include "platform/ui/Layer.h"
#include "platform/ui/PangoTextMeasurer.h"
#include "platform/ui/ViewRenderer.h"

#include <cstdint>
#include <memory>
#include <vector>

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
    // With `onlyWhereClipped`, views that end well outside `cr`'s clip are not drawn at all.
    void renderInto(cairo_t* cr, View& view, double scale, double heightInPoints,
                    bool onlyWhereClipped = false);

private:
    std::shared_ptr<PangoTextMeasurer> text_;
};

// A rectangle of whole pixels, y down.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const PixelRect&) const = default;
};
PixelRect intersect(const PixelRect& a, const PixelRect& b);

// An on-screen panel's picture kept between frames (ARGB32, premultiplied, y down, one pixel a
// point): each update redraws only where the view tree changed since the last one: a view that
// asked for display, whose shown layer values moved, that came, went or moved in the tree, or
// whose drawing follows the clock, with everything under them.
class RetainedPicture {
public:
    explicit RetainedPicture(std::shared_ptr<CairoRenderer> renderer);

    // Brings the picture up to `content` on `background` at `opacity`, `width`×`height` pixels.
    // Answers the rectangle whose pixels changed; empty when none did. A new size, background
    // or opacity, or an invalidation, redraws and answers the whole.
    PixelRect update(View& content, const Color& background, double opacity, int width, int height);
    // The next update redraws everything.
    void invalidate();
    const std::vector<std::uint32_t>& pixels() const { return pixels_; }
    // Whether the last change touched any pixel's alpha (the outline of the picture).
    bool outlineChanged() const { return outlineChanged_; }

    // What one drawn view looked like, for telling what changed.
    struct Mark {
        const View* view = nullptr;
        const View* parent = nullptr;
        int parentIndex = -1; // the parent's mark in the same walk
        std::uint64_t requests = 0;
        LayerState shown;
        bool overTime = false;
        PixelRect box; // what its drawing may cover, in the picture
    };

private:
    std::shared_ptr<CairoRenderer> renderer_;
    std::vector<std::uint32_t> pixels_;
    std::vector<Mark> marks_;
    // Kept between updates so a frame allocates nothing.
    std::vector<Mark> nextMarks_;
    std::vector<char> dirty_;
    std::vector<std::uint32_t> drawn_;
    int width_ = 0, height_ = 0;
    Color background_;
    double opacity_ = 1;
    bool outlineChanged_ = false;
};

} // namespace korvu::platform
