#pragma once

#include "platform/window/View.h"

#include <functional>
#include <string>

namespace korvu::platform {

// A view that reports a click to its action: enabled, highlighted while pressed, hovered while
// the pointer is inside, optionally answering a key equivalent. A disabled control sends no
// action. Subclasses redraw in `highlightChanged` and `hoverChanged`.
class Control : public View {
public:
    Control() { setAccessibilityRole("button"); }

    // What a click does (the target and action).
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isHighlighted() const { return highlighted_; }
    // The press look; `highlightChanged` follows.
    void highlight(bool on);
    bool isHovered() const { return hovered_; }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }

    // A click as the user makes it: pressed, released, the action sent (when enabled).
    void performClick();
    // Clicks when `key` is this control's key equivalent; true when it did.
    bool performKeyEquivalent(const std::string& key);

    void mouseDown(const PointerEvent& event) override;
    void mouseDragged(const PointerEvent& event) override;
    void mouseUp(const PointerEvent& event) override;
    void mouseEntered() override;
    void mouseExited() override;

protected:
    void sendAction();
    void setHoveredState(bool hovered) { hovered_ = hovered; }
    virtual void highlightChanged() {}
    virtual void hoverChanged() {}
    virtual void enabledChanged() {}

private:
    bool insideBounds(Point inWindow) const;

    std::function<void()> action_;
    bool enabled_ = true;
    bool highlighted_ = false;
    bool hovered_ = false;
    bool tracking_ = false;
    std::string keyEquivalent_;
};

} // namespace korvu::platform
