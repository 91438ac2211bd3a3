#pragma once

#include "platform/ui/Desktop.h"
#include "platform/ui/Layer.h"
#include "platform/window/Geometry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {

class Canvas;
class Window;

// A pointer press as a view receives it, in its window's content coordinates.
struct PointerEvent {
    Point location;
    int clickCount = 1;
};

// The few size rules a view's layout may carry: an exact width or height and bounds on them,
// all for its alignment rectangle.
struct SizeConstraints {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> minWidth;
    std::optional<double> maxWidth;
    std::optional<double> minHeight;
    std::optional<double> maxHeight;

    Size apply(Size s) const;
    bool operator==(const SizeConstraints&) const = default;
};

// A rectangle of a window's content in the retained view tree: a frame in its superview, its
// subviews above it in order, a layer that holds its look (background, border, corner radius,
// opacity, transform and their animations), and what it draws itself. A view hidden by itself
// or an ancestor takes no presses and is in no window. Main thread only; views that are added
// to a tree are owned by std::shared_ptr.
class View {
public:
    View();
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // --- geometry (the superview's coordinates; the bounds start at the origin)
    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame);
    Rect bounds() const { return {{}, frame_.size}; }
    // The frame less the alignment insets: what layout lines up.
    Rect alignmentRect() const { return frame_.inset(alignmentRectInsets()); }
    void setFrameFromAlignmentRect(const Rect& rect) {
        setFrame(rect.outset(alignmentRectInsets()));
    }

    // --- tree
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // Adds on top, or just below `below` when it is a subview; a view moves from its old parent.
    void addSubview(std::shared_ptr<View> view, const View* below = nullptr);
    void removeFromSuperview();
    bool isDescendant(const View& ancestor) const;

    // --- window
    // The window of the tree's root; none while this view or an ancestor is hidden.
    std::shared_ptr<Window> window() const;
    // Set on a tree's root by its window.
    void setWindow(std::weak_ptr<Window> window) { window_ = std::move(window); }

    // --- look
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    double alpha() const { return layer_->model().opacity; }
    void setAlpha(double alpha) { layer_->setOpacity(alpha); }
    Layer& layer() { return *layer_; }
    const Layer& layer() const { return *layer_; }
    const std::shared_ptr<Layer>& layerHandle() const { return layer_; }

    // --- conversion
    Point convertToWindow(Point p) const;
    Rect convertToWindow(const Rect& r) const;
    // From this view's coordinates to `other`'s (the window's when none); both in one tree.
    Rect convert(const Rect& r, const View* other) const;

    // --- sizing
    // The size the content asks for its alignment rectangle; none when it has no own size.
    virtual std::optional<Size> intrinsicContentSize() const { return std::nullopt; }
    virtual EdgeInsets alignmentRectInsets() const { return {}; }
    SizeConstraints& sizeConstraints() { return constraints_; }
    const SizeConstraints& sizeConstraints() const { return constraints_; }
    // The alignment size layout gives it: the intrinsic size (none: zero) under the constraints.
    Size fittingAlignmentSize() const;
    // The frame size of that.
    Size fittingSize() const;
    // Tells the superview chain that the intrinsic size changed.
    void invalidateIntrinsicContentSize();

    // --- layout and drawing
    virtual void layout() {}
    // Also tells `DrawingChanges`: the layout runs with the next drawing.
    void setNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    // Lays this view and its subtree out, parents before children.
    void layoutSubtreeIfNeeded();
    // Draws the view's own content above its layer's background; subviews come after.
    virtual void draw(Canvas& canvas) {}
    // Also tells `DrawingChanges`.
    void setNeedsDisplay();
    // How often a redraw was asked for.
    std::uint64_t displayRequests() const { return displayRequests_; }
    // Whether its drawing moves with the clock by itself, with no request for each frame.
    virtual bool drawsOverTime() const { return false; }
    // How far, in points, its own drawing may reach past its bounds (a glyph's overhang); its
    // layer's background and border keep inside them. A redraw of it covers that much.
    virtual double drawingOverhang() const { return 4; }

    // --- texts
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string t) { toolTip_ = std::move(t); }
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string l) { accessibilityLabel_ = std::move(l); }
    const std::string& accessibilityRole() const { return accessibilityRole_; }
    void setAccessibilityRole(std::string r) { accessibilityRole_ = std::move(r); }
    bool isAccessibilityElement() const { return accessibilityElement_; }
    void setAccessibilityElement(bool e) { accessibilityElement_ = e; }

    // --- pointer
    // The cursor shown over the bounds, if any.
    const std::optional<Cursor>& cursor() const { return cursor_; }
    void setCursor(std::optional<Cursor> c) { cursor_ = c; }
    // The view that takes a press at `point` (in its superview's coordinates), or none: the
    // topmost visible subview under it, else this view when the point is inside its frame.
    virtual View* hitTest(Point point);
    virtual void mouseDown(const PointerEvent& event) {}
    virtual void mouseDragged(const PointerEvent& event) {}
    virtual void mouseUp(const PointerEvent& event) {}
    virtual void mouseEntered() {}
    virtual void mouseExited() {}

protected:
    virtual void frameChanged() {}
    virtual void viewDidHide() {}
    virtual void viewDidUnhide() {}
    // A subview's size needs or visibility changed: lay out again, and tell the chain above.
    virtual void subviewSizeChanged();

private:
    Rect frame_;
    View* superview_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<Window> window_;
    std::shared_ptr<Layer> layer_;
    bool hidden_ = false;
    bool needsLayout_ = true;
    std::uint64_t displayRequests_ = 0;
    SizeConstraints constraints_;
    std::string toolTip_;
    std::string accessibilityLabel_;
    std::string accessibilityRole_;
    bool accessibilityElement_ = true;
    std::optional<Cursor> cursor_;
};

} // namespace korvu::platform
