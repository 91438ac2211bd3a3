/*
 * Keeps a window's size, origin and subview frames as plain data; each change of size here ends in
 * layoutSubviews, so the frames follow the content size.
 */
#include "platform/window/HeadlessWindow.h"

#include <algorithm>

namespace korvu::platform {

void HeadlessWindow::setContentSize(Size size) {
    // Each dimension is raised on its own: 300 x 900 under a minimum of 400 x 500 becomes 400 x
    // 900.
    size_ = {std::max(size.width, minimumSize_.width), std::max(size.height, minimumSize_.height)};
    layoutSubviews();
}

void HeadlessWindow::center() {
    origin_ = {(screenSize.width - size_.width) / 2, (screenSize.height - size_.height) / 2};
}

void HeadlessWindow::addSubview(std::shared_ptr<View> view, Anchors anchors) {
    view->setWindow(weak_from_this());
    subviews_.emplace_back(std::move(view), anchors);
    layoutSubviews();
}

View* HeadlessWindow::hitTest(Point point) {
    // Later subviews lie on top, so they are asked first.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = it->first->hitTest(point))
            return hit;
    return nullptr;
}

void HeadlessWindow::zoom() {
    if (zoomedFrom_) {
        origin_ = zoomedFrom_->first;
        size_ = zoomedFrom_->second;
        zoomedFrom_.reset();
    } else {
        // The saved geometry doubles as the zoomed flag that isZoomed reads.
        zoomedFrom_ = std::pair{origin_, size_};
        origin_ = {};
        size_ = screenSize;
    }
    layoutSubviews();
}

void HeadlessWindow::layoutSubviews() {
    for (auto& [view, anchors] : subviews_)
        view->setFrame(layout(anchors, size_));
}

} // namespace korvu::platform
