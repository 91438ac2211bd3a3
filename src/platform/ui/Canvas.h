#pragma once

#include "platform/ui/Bitmap.h"
#include "platform/ui/Text.h"
#include "platform/window/Geometry.h"

namespace korvu::platform {

// Where a view draws itself: points in the view's own coordinates (origin bottom-left, y up).
class Canvas {
public:
    virtual ~Canvas() = default;

    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void concat(const AffineTransform& transform) = 0;
    virtual void clipRoundedRect(const Rect& rect, double radius) = 0;

    virtual void fillRoundedRect(const Rect& rect, double radius, const Color& color) = 0;
    // The stroke lies inside `rect`.
    virtual void strokeRoundedRect(const Rect& rect, double radius, double lineWidth,
                                   const Color& color) = 0;
    virtual void strokeLine(Point from, Point to, double lineWidth, const Color& color,
                            bool roundCaps) = 0;
    // An arc about `center` from `startAngle` to `endAngle` (radians, counter-clockwise).
    virtual void strokeArc(Point center, double radius, double startAngle, double endAngle,
                           double lineWidth, const Color& color, bool roundCaps) = 0;
    // Text laid out by `options` in `rect`'s width (when the options have none), its first line
    // at the rectangle's top.
    virtual void drawText(const AttributedText& text, const Rect& rect,
                          const TextOptions& options) = 0;
    // The picture stretched to `rect` (each axis on its own).
    virtual void drawBitmap(const Bitmap& bitmap, const Rect& rect) = 0;

    // Drawing between begin and end is composited at `opacity`.
    virtual void beginGroup() = 0;
    virtual void endGroup(double opacity) = 0;
};

} // namespace korvu::platform
