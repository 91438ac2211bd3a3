#pragma once

#include "core/async/Executor.h"
#include "platform/ui/TimingCurve.h"
#include "platform/window/Window.h"

#include <functional>
#include <memory>
#include <optional>

namespace korvu::platform {

class Panel;

// What shows a panel on a screen (an on-screen window); the retained panel tells it what
// changed and it draws the panel's tree when asked to display.
class PanelHost {
public:
    virtual ~PanelHost() = default;
    virtual void panelChanged(Panel& panel) = 0;
    virtual void display(Panel& panel) = 0;
    // The panel is being destroyed: whatever shows it goes.
    virtual void panelGone(Panel& panel) {}
};

// Panels of a higher level stay above those of a lower one; the bar's bubbles stand above the
// bar they speak for.
enum class WindowLevel { normal = 0, belowFloating = 2, floating = 3, aboveFloating = 4 };

// A timed change of a panel's frame and opacity.
struct PanelAnimation {
    std::optional<Rect> frame;
    std::optional<double> alpha;
    double duration = 0.25;
    TimingCurve curve = TimingCurve::easeInEaseOut();
    // Called once on the main executor when the change has landed or a newer change or an
    // immediate frame took over.
    std::function<void()> completion;
};

// A borderless floating window of the retained model: a frame on the global screen, a content
// view filling it (origin bottom-left), ordering, level, shadow, mouse handling and an
// animated frame and opacity on the main executor's clock. It is shown by the desktop's panel
// host at the time it is made; without a host nothing appears on a screen but every value is
// kept. Main thread only; make it with `make`.
class Panel final : public Window, public std::enable_shared_from_this<Panel> {
public:
    static std::shared_ptr<Panel> make();
    ~Panel() override;

    void setHost(std::shared_ptr<PanelHost> host) { host_ = std::move(host); }

    // The frame on screen now (mid-way through an animation, where it has come to).
    Rect frame() const;
    // The frame an animation is heading to, else the frame.
    Rect targetFrame() const;
    // Takes `frame` at once, ending a running animation; `display` draws at once.
    void setFrame(const Rect& frame, bool display = false);
    double alpha() const;
    void setAlpha(double alpha);
    void animate(PanelAnimation animation);
    bool isAnimating() const { return animation_.has_value(); }

    const std::shared_ptr<View>& contentView() const { return content_; }
    void setContentView(std::shared_ptr<View> view);

    void orderFront();
    void orderOut();
    WindowLevel level() const { return level_; }
    void setLevel(WindowLevel level);
    bool ignoresMouseEvents() const { return ignoresMouse_; }
    void setIgnoresMouseEvents(bool ignores);
    bool hasShadow() const { return shadow_; }
    void setHasShadow(bool shadow);
    // A non-activating panel never takes the keyboard unless a control asks.
    bool isNonActivating() const { return nonActivating_; }
    void setNonActivating(bool n) { nonActivating_ = n; }
    // Asks the host to draw the tree as it is now.
    void display();

    Rect convertToScreen(const Rect& inWindow) const { return inWindow.offsetBy(frame().origin); }

    // Window
    void setStyle(WindowStyle style) override { style_ = style; }
    void setTitle(std::string title) override { title_ = std::move(title); }
    void setContentSize(Size size) override;
    Size contentSize() const override { return frame().size; }
    void setMinimumSize(Size size) override {}
    void center() override;
    void setBackgroundColor(Color color) override;
    void setReleasedWhenClosed(bool released) override {}
    void addSubview(std::shared_ptr<View> view, Anchors anchors) override;
    View* hitTest(Point point) override;
    void makeKeyAndOrderFront() override;
    void close() override { orderOut(); }
    bool isVisible() const override { return visible_; }
    bool isKey() const override { return key_; }
    void zoom() override {}
    bool isZoomed() const override { return false; }
    void performDrag(const PointerEvent& event) override {}

    const Color& backgroundColor() const { return background_; }

private:
    Panel();
    struct Running {
        Rect fromFrame, toFrame;
        double fromAlpha = 1, toAlpha = 1;
        double begin = 0, duration = 0;
        TimingCurve curve;
        std::function<void()> completion;
        TimerHandle end;
    };
    double progress() const;
    void settle(bool finished);
    void changed();

    Rect frame_;
    double alpha_ = 1;
    std::optional<Running> animation_;
    std::shared_ptr<View> content_;
    std::shared_ptr<PanelHost> host_;
    WindowLevel level_ = WindowLevel::normal;
    WindowStyle style_;
    std::string title_;
    Color background_ = Color::clear();
    bool visible_ = false;
    bool key_ = false;
    bool ignoresMouse_ = false;
    bool shadow_ = true;
    bool nonActivating_ = true;
};

} // namespace korvu::platform
