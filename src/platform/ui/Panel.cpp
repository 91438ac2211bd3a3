/*
 * Holds a panel's settled frame and opacity plus at most one running change between two sets of
 * them. While a change runs, frame() and alpha() are worked out from the clock at each call, and
 * the stored values are out of date until settle or the method that cuts the change short writes
 * them. A timer on the main executor settles the change at its end. Changes of state go to the
 * host through changed, and drawing is asked for separately through display.
 */
#include "platform/ui/Panel.h"

#include "platform/ui/Desktop.h"
#include "platform/ui/MediaTime.h"
#include "platform/window/View.h"

#include <algorithm>

namespace korvu::platform {

namespace {
double mix(double a, double b, double f) {
    return a + (b - a) * f;
}
Rect mix(const Rect& a, const Rect& b, double f) {
    return makeRect(mix(a.minX(), b.minX(), f), mix(a.minY(), b.minY(), f),
                    mix(a.width(), b.width(), f), mix(a.height(), b.height(), f));
}
} // namespace

Panel::Panel() : content_(std::make_shared<View>()) {}

Panel::~Panel() {
    if (animation_)
        animation_->end.cancel();
    if (host_)
        host_->panelGone(*this);
}

std::shared_ptr<Panel> Panel::make() {
    std::shared_ptr<Panel> panel(new Panel());
    // Done here and not in the constructor, where no shared pointer owns the panel yet and a weak
    // reference to it can't be taken.
    panel->content_->setWindow(panel);
    panel->host_ = desktop().panelHost();
    return panel;
}

double Panel::progress() const {
    if (!animation_ || animation_->duration <= 0)
        return 1;
    return animation_->curve.valueAt((mediaTime() - animation_->begin) / animation_->duration);
}

Rect Panel::frame() const {
    return animation_ ? mix(animation_->fromFrame, animation_->toFrame, progress()) : frame_;
}

Rect Panel::targetFrame() const {
    return animation_ ? animation_->toFrame : frame_;
}

double Panel::alpha() const {
    return animation_ ? mix(animation_->fromAlpha, animation_->toAlpha, progress()) : alpha_;
}

void Panel::setFrame(const Rect& frame, bool display) {
    if (animation_) {
        alpha_ = alpha(); // the opacity stays where the cut-short change had brought it
        // Must come after the read above: settle clears the animation that alpha() works from.
        settle(false);
    }
    frame_ = frame;
    content_->setFrame({{}, frame.size});
    changed();
    if (display)
        this->display();
}

void Panel::setAlpha(double alpha) {
    if (animation_) {
        frame_ = frame(); // the frame stays where the cut-short change had brought it
        settle(false);
    }
    alpha_ = alpha;
    changed();
}

void Panel::animate(PanelAnimation a) {
    const Rect from = frame();
    const double fromAlpha = alpha();
    if (animation_) {
        // The newer change starts where the older one had come to.
        frame_ = from;
        alpha_ = fromAlpha;
        settle(false);
    }
    Running run{from,        a.frame.value_or(from),    fromAlpha, a.alpha.value_or(fromAlpha),
                mediaTime(), std::max(0.0, a.duration), a.curve,   std::move(a.completion),
                {}};
    // The content takes the end size at once while frame() still moves toward it: going from 100
    // to 200 wide, it is 200 from the start.
    content_->setFrame({{}, run.toFrame.size});
    if (run.duration <= 0) {
        // Nothing is stored as running, so the values land here. The completion is posted so that
        // it doesn't run inside the caller's own call.
        frame_ = run.toFrame;
        alpha_ = run.toAlpha;
        changed();
        if (run.completion)
            mainExecutor().post(std::move(run.completion));
        return;
    }
    run.end = mainExecutor().postAfter(untilMediaTime(run.begin + run.duration),
                                       [weak = weak_from_this()] {
                                           if (auto self = weak.lock())
                                               self->settle(true);
                                       });
    animation_ = std::move(run);
    changed();
}

void Panel::settle(bool finished) {
    if (!animation_)
        return;
    // Taken out and cleared first, so a completion that starts a new animation finds none running
    // and its new one isn't wiped afterwards.
    Running run = std::move(*animation_);
    animation_.reset();
    run.end.cancel();
    if (finished) {
        frame_ = run.toFrame;
        alpha_ = run.toAlpha;
        changed();
    }
    if (run.completion) {
        // A finished change is settled from its timer, so the completion can run directly. One cut
        // short is settled inside setFrame, setAlpha or animate, so its completion waits for the
        // loop.
        if (finished)
            run.completion();
        else
            mainExecutor().post(std::move(run.completion));
    }
}

void Panel::setContentView(std::shared_ptr<View> view) {
    if (!view)
        return;
    content_->setWindow({});
    content_ = std::move(view);
    content_->removeFromSuperview();
    content_->setWindow(weak_from_this());
    // Sized to where a running animation is heading, as animate does.
    content_->setFrame({{}, targetFrame().size});
    changed();
}

void Panel::orderFront() {
    visible_ = true;
    changed();
}

void Panel::orderOut() {
    visible_ = key_ = false;
    changed();
}

void Panel::setHasShadow(bool shadow) {
    shadow_ = shadow;
    changed();
}

// The host shows both: the stacking and the window's input shape follow.
void Panel::setLevel(WindowLevel level) {
    if (level == level_)
        return;
    level_ = level;
    changed();
}

void Panel::setBackgroundColor(Color color) {
    if (color == background_)
        return;
    background_ = color;
    changed();
}

void Panel::setIgnoresMouseEvents(bool ignores) {
    if (ignores == ignoresMouse_)
        return;
    ignoresMouse_ = ignores;
    changed();
}

void Panel::display() {
    // Layout comes first so that the host draws the tree with its new frames.
    content_->layoutSubtreeIfNeeded();
    if (host_)
        host_->display(*this);
}

void Panel::changed() {
    if (host_)
        host_->panelChanged(*this);
}

void Panel::setContentSize(Size size) {
    setFrame({frame_.origin, size});
}

void Panel::center() {
    const std::optional<Screen> screen = desktop().mainScreen();
    if (!screen)
        return;
    const Rect v = screen->visibleFrame;
    // Leaves equal margins: a panel 200 wide on a visible frame whose middle is at 500 starts at
    // 400.
    setFrame(makeRect(v.midX() - frame_.width() / 2, v.midY() - frame_.height() / 2, frame_.width(),
                      frame_.height()));
}

void Panel::addSubview(std::shared_ptr<View> view, Anchors anchors) {
    // Anchors count from the top; the content's origin is its bottom-left corner.
    const Size size = frame_.size;
    Rect r = layout(anchors, size);
    // In a panel 100 high, a view laid out 10 from the top and 20 high has a maxY of 30, so its
    // bottom edge lands at 70.
    r.origin.y = size.height - r.maxY();
    view->setFrame(r);
    content_->addSubview(std::move(view));
}

View* Panel::hitTest(Point point) {
    if (ignoresMouse_ || !visible_)
        return nullptr;
    return content_->hitTest(point);
}

void Panel::makeKeyAndOrderFront() {
    orderFront();
    // Panels are non-activating unless told otherwise, so by default this shows the panel without
    // making it key.
    key_ = !nonActivating_;
}

} // namespace korvu::platform
