#pragma once

#include "platform/window/Window.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvu::platform {

// A window of a machine without a display: nothing appears on a screen, but the window keeps
// its geometry, style, visibility and views as a real one would, lays its views out and finds
// the view under a point. Zoom toggles between the content size and a maximal one. Make it
// with std::make_shared (its views refer back to it).
class HeadlessWindow : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    // The size a zoomed window takes: a screen of this size.
    static constexpr Size screenSize{1920, 1080};

    void setStyle(WindowStyle style) override { style_ = style; }
    void setTitle(std::string title) override { title_ = std::move(title); }
    void setContentSize(Size size) override;
    Size contentSize() const override { return size_; }
    void setMinimumSize(Size size) override { minimumSize_ = size; }
    void center() override;
    void setBackgroundColor(Color color) override { background_ = color; }
    void setReleasedWhenClosed(bool released) override { releasedWhenClosed_ = released; }

    void addSubview(std::shared_ptr<View> view, Anchors anchors) override;
    View* hitTest(Point point) override;

    void makeKeyAndOrderFront() override { visible_ = key_ = true; }
    void close() override { visible_ = key_ = false; }
    bool isVisible() const override { return visible_; }
    bool isKey() const override { return key_; }

    void zoom() override;
    bool isZoomed() const override { return zoomedFrom_.has_value(); }
    void performDrag(const PointerEvent& event) override { ++drags_; }

    const WindowStyle& style() const { return style_; }
    const std::string& title() const { return title_; }
    Size minimumSize() const { return minimumSize_; }
    Point origin() const { return origin_; }
    const Color& backgroundColor() const { return background_; }
    bool releasedWhenClosed() const { return releasedWhenClosed_; }
    int drags() const { return drags_; }
    const std::vector<std::pair<std::shared_ptr<View>, Anchors>>& subviews() const {
        return subviews_;
    }

private:
    void layoutSubviews();

    WindowStyle style_;
    std::string title_;
    Size size_;
    Size minimumSize_;
    Point origin_;
    Color background_;
    bool releasedWhenClosed_ = true;
    bool visible_ = false;
    bool key_ = false;
    std::optional<std::pair<Point, Size>> zoomedFrom_;
    int drags_ = 0;
    std::vector<std::pair<std::shared_ptr<View>, Anchors>> subviews_;
};

} // namespace korvu::platform
