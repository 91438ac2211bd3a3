#pragma once

#include "platform/ui/Bitmap.h"

#include <memory>

namespace korvu::platform {

class View;

// Draws a view tree as it shows now: every visible view's layer (background, corner radius,
// border, opacity, transform, clipping) at its presentation values, its own drawing and its
// subviews. Lays the tree out first. Main thread only.
class ViewRenderer {
public:
    virtual ~ViewRenderer() = default;
    // `view`'s bounds at `scale` pixels a point, each side raised to the next whole pixel;
    // empty when the view has no area.
    virtual Bitmap render(View& view, double scale) = 0;
};

// The renderer pictures of views are taken with (snapshots, pixel checks); set by the
// application and by tests. Without one, the Cairo renderer answers.
ViewRenderer& viewRenderer();
void setViewRenderer(std::shared_ptr<ViewRenderer> renderer);

} // namespace korvu::platform
