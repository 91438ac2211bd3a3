/*
 * Maintains a tree of views whose parents own their children, while children point back with a
 * plain pointer that is reset on removal or when the parent dies. Changes mark a view as needing
 * layout and notify DrawingChanges; layoutSubtreeIfNeeded later does the work from the top down.
 * Window lookup and coordinate conversion walk up the superview chain, and hit testing walks down
 * it.
 */
#include "platform/window/View.h"

#include "platform/ui/DrawingChanges.h"
#include "platform/window/Window.h"

#include <algorithm>

namespace korvu::platform {

// Order decides conflicts: the maximum is applied after the minimum and an exact value last. A
// width of 50 with minimum 80 and maximum 60 becomes 80, then 60.
Size SizeConstraints::apply(Size s) const {
    if (minWidth)
        s.width = std::max(s.width, *minWidth);
    if (maxWidth)
        s.width = std::min(s.width, *maxWidth);
    if (width)
        s.width = *width;
    if (minHeight)
        s.height = std::max(s.height, *minHeight);
    if (maxHeight)
        s.height = std::min(s.height, *maxHeight);
    if (height)
        s.height = *height;
    return s;
}

View::View() : layer_(Layer::make()) {
    // A view's layer hangs from its bottom-left corner, so its position is the frame's origin.
    layer_->setAnchorPoint({0, 0});
}

View::~View() {
    // A child can outlive its parent through another shared_ptr, and its back pointer would then
    // dangle.
    for (auto& child : subviews_)
        child->superview_ = nullptr;
}

void View::setFrame(Rect frame) {
    const bool resized = frame.size != frame_.size;
    frame_ = frame;
    const Point anchor = layer_->model().anchorPoint;
    layer_->setBounds({{}, frame.size});
    // The layer is placed by its anchor point: a 100 x 50 frame at (10, 20) with anchor (0.5, 0.5)
    // gives position (60, 45).
    layer_->setPosition(
        {frame.minX() + frame.width() * anchor.x, frame.minY() + frame.height() * anchor.y});
    // A mere move needs no layout, since subview frames are relative to this view's origin.
    if (resized)
        setNeedsLayout();
    frameChanged();
}

void View::addSubview(std::shared_ptr<View> view, const View* below) {
    // A view cannot hold itself or one of its ancestors.
    if (!view || isDescendant(*view))
        return;
    std::shared_ptr<View> keep = view;
    view->removeFromSuperview();
    // Searched only after the removal above, which may have erased from this same list and
    // invalidated the iterator. A null or unknown `below` yields the end, which is the top.
    auto at = std::find_if(subviews_.begin(), subviews_.end(),
                           [&](const auto& v) { return v.get() == below; });
    view->superview_ = this;
    subviews_.insert(at, std::move(view));
    setNeedsLayout();
    DrawingChanges::note();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent)
        return;
    superview_ = nullptr;
    auto& list = parent->subviews_;
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.get() == this; });
    if (it != list.end()) {
        std::shared_ptr<View> keep = *it; // alive until the list is consistent again
        list.erase(it);
        parent->setNeedsLayout();
        DrawingChanges::note();
    }
}

bool View::isDescendant(const View& ancestor) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == &ancestor)
            return true;
    return false;
}

std::shared_ptr<Window> View::window() const {
    const View* root = this;
    for (const View* v = this; v; v = v->superview_) {
        if (v->hidden_)
            return nullptr;
        root = v;
    }
    // Yields null when no window was set or it no longer exists.
    return root->window_.lock();
}

void View::setHidden(bool hidden) {
    if (hidden == hidden_)
        return;
    hidden_ = hidden;
    DrawingChanges::note();
    if (superview_)
        superview_->subviewSizeChanged();
    if (hidden)
        viewDidHide();
    else
        viewDidUnhide();
}

void View::setNeedsLayout() {
    // Repeated requests collapse into one until layoutSubtreeIfNeeded clears the flag.
    if (needsLayout_)
        return;
    needsLayout_ = true;
    DrawingChanges::note();
}

void View::setNeedsDisplay() {
    ++displayRequests_;
    DrawingChanges::note();
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_)
            return true;
    return false;
}

Point View::convertToWindow(Point p) const {
    // Adds every frame origin up to and including the root's: (5, 5) in a view at (10, 20) under a
    // root at (100, 0) becomes (115, 25).
    for (const View* v = this; v; v = v->superview_)
        p = p + v->frame_.origin;
    return p;
}

Rect View::convertToWindow(const Rect& r) const {
    return {convertToWindow(r.origin), r.size};
}

Rect View::convert(const Rect& r, const View* other) const {
    Rect inWindow = convertToWindow(r);
    if (!other)
        return inWindow;
    return inWindow.offsetBy(Point{} - other->convertToWindow(Point{}));
}

Size View::fittingAlignmentSize() const {
    return constraints_.apply(intrinsicContentSize().value_or(Size{}));
}

Size View::fittingSize() const {
    const Size s = fittingAlignmentSize();
    const EdgeInsets e = alignmentRectInsets();
    return {s.width + e.left + e.right, s.height + e.top + e.bottom};
}

void View::invalidateIntrinsicContentSize() {
    setNeedsLayout();
    if (superview_)
        superview_->subviewSizeChanged();
}

void View::subviewSizeChanged() {
    setNeedsLayout();
    if (superview_)
        superview_->subviewSizeChanged();
}

void View::layoutSubtreeIfNeeded() {
    if (needsLayout_) {
        // Cleared before layout() runs, so a request made during it survives for the next pass.
        needsLayout_ = false;
        layout();
    }
    // Indexed, with the size read again each round, because a layout may add or remove subviews
    // and invalidate iterators.
    for (std::size_t i = 0; i < subviews_.size(); ++i)
        subviews_[i]->layoutSubtreeIfNeeded();
}

View* View::hitTest(Point point) {
    if (hidden_ || !frame_.contains(point))
        return nullptr;
    // Subviews expect this view's coordinates. The frame check above means that a subview's part
    // outside this frame gets no hits.
    const Point local = point - frame_.origin;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = (*it)->hitTest(local))
            return hit;
    return this;
}

} // namespace korvu::platform
