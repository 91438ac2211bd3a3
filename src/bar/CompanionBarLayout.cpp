// The bar's geometry: its two shapes on the four edges, the shape runs between them, the
// pointer's screen and docking by drag.
#include "bar/CompanionBar.h"
#include "bar/EdgeStore.h"
#include "bar/Palette.h"
#include "core/text/L.h"
#include "platform/ui/MediaTime.h"
#include "platform/ui/ViewRenderer.h"

#include <algorithm>
#include <cmath>

namespace korvu::bar {

using namespace platform;
using State = CompanionState;

namespace {

// Asks the desktop at each call, so a change of the setting takes effect at the next layout, fold
// or snapshot.
bool reduceMotion() {
    return desktop().reduceMotion();
}

// An offer has fixed corners of 18; other shapes are capsules, rounded by half their shorter side.
// A 300 by 32 card gets 16.
double cardRadius(bool suggested, Size s) {
    return suggested ? 18 : std::min(s.width, s.height) / 2;
}

// Moves a rectangle into the space whose origin is `origin`. The shape runs reckon in screen
// coordinates and use this to reach panel or card coordinates at the end.
Rect local(const Rect& r, Point origin) {
    return r.offsetBy(-origin.x, -origin.y);
}

// Moves a layer through position and size together. The layer's own frame is not set here: callers
// set it to `to`, so the layer rests there once the animations are gone. The two keys matter,
// since `layout` and `run` remove the dismiss button's animations by those names.
void animateFrame(Layer& layer, const Rect& from, const Rect& to, double duration,
                  const TimingCurve& curve) {
    // A layer's position is where its anchor point lies, not its corner. With an anchor of (0.5,
    // 0.5), a frame at (10, 0) sized 100 by 32 gives the position (60, 16).
    const Point anchor = layer.model().anchorPoint;
    BasicAnimation position;
    position.keyPath = "position";
    position.from =
        Point{from.minX() + from.width() * anchor.x, from.minY() + from.height() * anchor.y};
    position.to = Point{to.minX() + to.width() * anchor.x, to.minY() + to.height() * anchor.y};
    position.duration = duration;
    position.timing = curve;
    layer.addAnimation(position, "position");
    BasicAnimation size;
    size.keyPath = "bounds.size";
    size.from = from.size;
    size.to = to.size;
    size.duration = duration;
    size.timing = curve;
    layer.addAnimation(size, "bounds.size");
}

} // namespace

// --- shapes

bool CompanionBar::contentVertical() const {
    // Offers and recordings keep a horizontal card even on a side edge. The answer depends on both
    // `edge` and `state_`, so a change of either calls for `applyOrientation` before the content
    // is measured.
    return isVertical(edge) && !state_.is<State::Suggested>() && !state_.is<State::Recording>();
}

// The handle within the folded panel, which `panelFrame` makes 6 larger than the handle across the
// edge. On the right edge that slack goes to the left of the handle, so handle and card share the
// same outer side: in a visible frame ending at x 1440, both end at 1434.
Rect CompanionBar::handleRect() const {
    const bool recording = state_.is<State::Recording>();
    const Size size = recording ? Size{124, 26} : isVertical(edge) ? Size{8, 46} : Size{46, 8};
    const double x = edge == CompanionEdge::right ? 6 : 0;
    return {{x, 0}, size};
}

// Places the parts from the handle's current bounds, so the handle's frame must be set first.
// While recording, in a width of 124, the dot spans 10 to 17, the clock 20 to 74 and the wave 92
// to 114.
void CompanionBar::layoutHandleContents() {
    const Rect b = handle->bounds();
    if (state_.is<State::Recording>()) {
        handleDot->setFrame(makeRect(10, b.midY() - 3.5, 7, 7));
        handleClock->setFrame(makeRect(20, b.midY() - 8, 54, 16));
        handleWave->setFrame(makeRect(b.maxX() - 32, b.midY() - 8, 22, 16));
        handleDot->layer().setCornerRadius(3.5);
    } else {
        // The small dot sits 2 from the far end of the strip: the top on a side edge, the right
        // end on the others. In an 8 by 46 handle it lands at (1.5, 39).
        if (isVertical(edge))
            handleDot->setFrame(makeRect(b.midX() - 2.5, b.maxY() - 5 - 2, 5, 5));
        else
            handleDot->setFrame(makeRect(b.maxX() - 5 - 2, b.midY() - 2.5, 5, 5));
        handleDot->layer().setCornerRadius(2.5);
    }
}

// Works out the panel's frame on screen for either shape. For the open shape this also resizes and
// lays out `content`, so it is more than a calculation; for the folded shape `content` is left
// alone, which lets `morph` still read where it stood.
Rect CompanionBar::panelFrame(bool e, const Rect& v) {
    Size size;
    if (e) {
        // The first fitting size gives the content a frame to be laid out in; the size used below
        // is measured after that layout.
        content->setFrame({{}, content->fittingSize()});
        content->layoutSubtreeIfNeeded();
        const Size fitted = content->fittingSize();
        const double fw = std::ceil(fitted.width), fh = std::ceil(fitted.height);
        if (state_.is<State::Suggested>()) {
            // The added 12 in both directions is room at the left and top for the dismiss circle,
            // which overhangs the card. Content fitted at 300 by 58 with a status stack 30 high
            // gives max(58, 56) + 12, so a panel of 312 by 70.
            const double stack = std::ceil(statusStack->fittingSize().height);
            size = {fw + 12, std::max(fh, stack + 26) + 12};
        } else if (!contentVertical()) {
            size = {fw, 32};
        } else {
            size = {fw, fh};
        }
    } else {
        const bool recording = state_.is<State::Recording>();
        if (isVertical(edge))
            size = recording ? Size{130, 26} : Size{14, 46};
        else
            size = recording ? Size{124, 32} : Size{46, 14};
    }
    // The panel is centred along its edge and set in from it by 6, or by 10 at the bottom. The y
    // axis points up, so the top edge is the one that subtracts the height.
    Point o;
    switch (edge) {
    case CompanionEdge::right:
        o = {v.maxX() - size.width - 6, v.midY() - size.height / 2};
        break;
    case CompanionEdge::left:
        o = {v.minX() + 6, v.midY() - size.height / 2};
        break;
    case CompanionEdge::bottom:
        o = {v.midX() - size.width / 2, v.minY() + 10};
        break;
    case CompanionEdge::top:
        o = {v.midX() - size.width / 2, v.maxY() - size.height - 6};
        break;
    }
    return {o, size};
}

// Returns the origin of the 22 by 22 dismiss circle, centred on the card's top left rounded corner
// where the arc crosses the diagonal. That point lies r - r/√2 in from both sides, about 5.27 for
// a radius of 18; taking off 11 turns the centre into an origin.
Point CompanionBar::dismissFrame(const Rect& c) const {
    const double r = cardRadius(state_.is<State::Suggested>(), c.size);
    const double o = r - r / std::sqrt(2.0);
    return {c.minX() + o - 11, c.maxY() - o - 11};
}

// Must run after `edge` or the state has changed and before `layout`, because `panelFrame`
// measures the content with the orientation, insets and label visibility set here.
void CompanionBar::applyOrientation() {
    const bool v = contentVertical();
    content->setOrientation(v ? StackView::Orientation::vertical
                              : StackView::Orientation::horizontal);
    content->setAlignment(v ? StackView::Alignment::centerX : StackView::Alignment::centerY);
    content->setSpacing(5);
    if (v)
        content->setEdgeInsets({12, 7, 7, 7});
    else if (state_.is<State::Suggested>())
        content->setEdgeInsets({15, 18, 15, 12});
    else if (state_.is<State::Connecting>())
        content->setEdgeInsets({3, 11, 3, 13});
    else
        content->setEdgeInsets({3, 11, 3, 5});
    divider->sizeConstraints().width = v ? 14 : 1;
    divider->sizeConstraints().height = v ? 1 : 14;
    divider->invalidateIntrinsicContentSize();
    handleWave->setVertical(false);
    // A vertical card has no room for the label in its column; `updateSideLabel` shows the text in
    // a bubble beside the card instead.
    const bool hideLabel = v || statusPopsOut();
    statusLabel->setHidden(hideLabel);
    statusColumn->setHidden(hideLabel);
    content->setCustomSpacing(8, *statusStack);
    content->setCustomSpacing(6, *divider);
}

// --- screens

std::optional<Screen> CompanionBar::pointerScreen() const {
    // Falls back from the screen under the pointer to the main screen, then to the first one
    // listed. The result is empty only when the desktop reports no screens.
    const Point p = desktop().pointerLocation();
    const std::vector<Screen> screens = desktop().screens();
    for (const Screen& s : screens)
        if (s.frame.contains(p))
            return s;
    if (std::optional<Screen> main = desktop().mainScreen())
        return main;
    if (!screens.empty())
        return screens.front();
    return std::nullopt;
}

// Goes by the panel's middle, so a panel straddling two screens belongs to the one holding its
// centre. Empty when the centre is off every screen; the drag code then turns to `pointerScreen`.
std::optional<Screen> CompanionBar::panelScreen() const {
    const Rect f = panel->frame();
    const Point middle{f.midX(), f.midY()};
    for (const Screen& s : desktop().screens())
        if (s.frame.contains(middle))
            return s;
    return std::nullopt;
}

// The first call also starts the watch, and later calls find it running. `force` skips the checks
// for the pointer resting on the bar and for an unchanged screen, but a drag blocks the move in
// either case, as a layout would pull the panel from under the pointer.
void CompanionBar::followPointerScreen(bool force) {
    // A still pointer cannot change screens: where the desktop tells of its moves, the watch
    // looks only then, at the same pace.
    constexpr std::chrono::milliseconds watchInterval{400};
    if (!screenTimer && !pointerWatch) {
        std::weak_ptr<CompanionBar> weak = weak_from_this();
        pointerWatch = desktop().watchPointer(watchInterval, [weak] {
            if (auto self = weak.lock())
                self->followPointerScreen(false);
        });
        // A null watch means the desktop does not announce pointer moves, so a timer polls at the
        // same interval.
        if (!pointerWatch)
            screenTimer = std::make_unique<RepeatingTimer>(
                mainExecutor(), RepeatingTimer::Options{watchInterval}, weak,
                std::function<void(CompanionBar&)>(
                    [](CompanionBar& bar) { bar.followPointerScreen(false); }));
    }
    if (dragging)
        return;
    if (!force && pointerIsOverBar())
        return;
    std::optional<Screen> screen = pointerScreen();
    if (!screen)
        return;
    // Screens are compared by frame with the one the last `layout` used, so the watch does not lay
    // the bar out again while the pointer stays on one screen.
    if (!force && screen->frame == anchorScreenFrame)
        return;
    layout(expanded, false, screen);
}

// Dropping both handles also lets the next `followPointerScreen` start a new watch, since it looks
// for the absence of the two.
void CompanionBar::stopPointerWatch() {
    screenTimer.reset();
    pointerWatch.reset();
}

// --- layout

void CompanionBar::layout(bool e, bool a, std::optional<Screen> on, std::optional<Picture> p) {
    // The old value picks the kind of run below: a change between folded and open is a `morph`,
    // open to open a `reshape`. The new value is stored before the screen is looked up, so it
    // holds even when there is no screen to lay out on.
    const bool e0 = expanded;
    expanded = e;
    std::optional<Screen> screen = on ? on : pointerScreen();
    if (!screen)
        return;
    anchorScreenFrame = screen->frame;
    const Rect f = panelFrame(e, screen->visibleFrame);
    const bool animate = a && !reduceMotion();
    const double d = e ? 0.3 : 0.42;
    if (!e) {
        hintBubble->hide(false);
        sideLabel->hide(false);
    } else {
        // The bubble is placed by the card's position on screen, so it waits out the opening run:
        // 0.32 seconds when animated, 0.02 otherwise. `updateSideLabel` checks the state again by
        // then and hides the label if the bar has folded meanwhile.
        after((animate ? 0.3 : 0) + 0.02, [](CompanionBar& self) { self.updateSideLabel(); });
    }
    if (animate) {
        // With animation on, the immediate layout below is reached only when the bar was folded,
        // stays folded and its card is hidden.
        if (e || e0 || card->isHidden()) {
            if (e != e0) {
                morph(e, f, d, std::move(p));
                return;
            }
            if (e && e0) {
                reshape(f, 0.3, std::move(p));
                return;
            }
        } else {
            return; // a fold run is under way; its completion lays the bar out
        }
    }
    // Immediate layout.
    ++layoutGeneration;
    panel->setHasShadow(true);
    if (outgoing) {
        outgoing->removeFromSuperview();
        outgoing.reset();
    }
    const bool suggested = state_.is<State::Suggested>();
    const Size s = f.size;
    // An offer's card leaves 12 free at the left and top of the panel, matching the room
    // `panelFrame` added for the dismiss circle.
    const Rect cardFrame = suggested ? makeRect(12, 0, s.width - 12, s.height - 12)
                                     : makeRect(0, 0, s.width, s.height);
    if (e && suggested) {
        dismissButton->setHidden(false);
        dismissButton->setFrame({dismissFrame(cardFrame), {22, 22}});
    } else {
        dismissButton->setHidden(true);
    }
    handle->setFrame(handleRect());
    handle->layer().setCornerRadius(state_.is<State::Recording>() ? 10 : 4);
    layoutHandleContents();
    // Undoes what a run leaves behind: a fold ends with the content at opacity 0, and its
    // animations would otherwise go on covering the final values set here.
    content->setAlpha(1);
    card->setAlpha(1);
    handle->setAlpha(1);
    card->layer().removeAllAnimations();
    tint->layer().removeAllAnimations();
    content->layer().removeAllAnimations();
    dismissButton->layer().removeAnimation("position");
    dismissButton->layer().removeAnimation("bounds.size");
    card->layer().setCornerRadius(cardRadius(suggested, cardFrame.size));
    tint->layer().setBackgroundColor(Palette::deep);
    if (e) {
        card->setFrame(cardFrame);
        tint->setFrame(card->bounds());
        content->setFrame(card->bounds());
    }
    card->setHidden(!e);
    handle->setHidden(e);
    if (!animate) {
        panel->setFrame(f, true);
    } else {
        // Reached when a folded handle changes size, for instance from 14 by 46 to 130 by 26 when
        // a recording starts on a side edge.
        panel->animate({f, std::nullopt, 0.42, growCurve, {}});
    }
    root->setNeedsLayout();
    content->setNeedsLayout();
    root->layoutSubtreeIfNeeded();
}

// A notice does not outlive its fold: the bar goes idle afterwards. The wait of 0.5 seconds
// outlasts the run's 0.42 plus the 0.05 before its completion, so the state changes once the
// handle is in place.
void CompanionBar::fold() {
    layout(false, true);
    if (state_.is<State::Attention>()) {
        CompanionState folded = state_;
        after(reduceMotion() ? 0 : 0.5, [folded](CompanionBar& self) {
            // Compares with a copy of the state at the time of folding, so a newer state is not
            // overwritten. If the bar was opened again in the meantime, the text fades over to
            // idle instead of switching at once.
            if (!(self.state_ == folded))
                return;
            if (!self.expanded)
                self.apply(State::idle());
            else
                self.fadeToIdle();
        });
    }
}

// Fades the label out, changes the state while it is invisible, then fades it in again. The
// starting opacity is read before `setAlpha(0)`, and the animation covers that jump. With reduced
// motion both durations are 0.
void CompanionBar::fadeToIdle() {
    const bool still = reduceMotion();
    sideLabel->hide(!still);
    BasicAnimation out;
    out.keyPath = "opacity";
    out.from = statusLabel->alpha();
    out.to = 0.0;
    out.duration = still ? 0 : 0.18;
    std::weak_ptr<CompanionBar> weak = weak_from_this();
    out.onStop = [weak, still](bool) {
        auto self = weak.lock();
        if (!self)
            return;
        self->apply(State::idle());
        BasicAnimation in;
        in.keyPath = "opacity";
        in.from = 0.0;
        in.to = 1.0;
        in.duration = still ? 0 : 0.22;
        self->statusLabel->setAlpha(1);
        self->statusLabel->layer().addAnimation(in, "opacity");
    };
    statusLabel->setAlpha(0);
    statusLabel->layer().addAnimation(out, "opacity");
}

// Puts the bubble 10 from the view, on the right of it for the left edge and on the left
// otherwise. For a view at x 1400 with its middle at y 420, a bubble of 200 by 30 lands at (1190,
// 405). Nothing is shown when the view has no rectangle on screen.
void CompanionBar::placeBeside(HintBubble& bubble, const View& view, const std::string& text,
                               std::optional<Action> action) {
    std::optional<Rect> r = screenRect(view);
    if (!r)
        return;
    const Size s = bubble.prepare(text, std::move(action));
    const double x = edge == CompanionEdge::left ? r->maxX() + 10 : r->minX() - s.width - 10;
    double y = r->midY() - s.height / 2;
    if (std::optional<Rect> v = visibleFrameFor(*r)) {
        // The upper limit is applied last, so a bubble too tall for the visible frame keeps its
        // top in view and runs over at the bottom.
        y = std::max(y, v->minY() + 4);
        y = std::min(y, v->maxY() - s.height - 4);
    }
    bubble.present(makeRect(x, y, s.width, s.height));
}

const View& CompanionBar::bubbleAnchor(const View& view) const {
    return isVertical(edge) && !contentVertical() ? *card : view;
}

void CompanionBar::updateSideLabel() {
    if (hidden_) {
        sideLabel->hide(false);
        return;
    }
    const bool vertical = contentVertical();
    // A horizontal card shows its own text, so a bubble is needed only for a notice with an action
    // or a label wider than the 250 it is given. Offers get none.
    if (!vertical && (state_.is<State::Suggested>() ||
                      (!noticeAction && statusLabel->naturalSize().width <= 250))) {
        sideLabel->hide(false);
        return;
    }
    if (!expanded || dragging || statusText == L::t("bar.idle")) {
        sideLabel->hide(false);
        return;
    }
    if (vertical)
        placeBeside(*sideLabel, *card, statusText, noticeAction);
    else
        sideLabel->show(statusText, *card, noticeAction);
}

// --- shape runs

std::optional<CompanionBar::Picture> CompanionBar::snapshot() const {
    // An empty result is normal and means the run goes ahead without a fading picture. It must be
    // taken while the old content is still in place and before `expanded` is cleared.
    if (!expanded || hidden_ || card->isHidden() || reduceMotion())
        return std::nullopt;
    const Rect b = content->bounds();
    if (b.width() < 1 || b.height() < 1)
        return std::nullopt;
    double scale = 1;
    if (std::optional<Screen> s = panelScreen())
        scale = s->backingScale;
    try {
        auto image = std::make_shared<Bitmap>(viewRenderer().render(*content, scale));
        if (image->empty())
            return std::nullopt;
        // The frame is kept in screen coordinates, so it stays valid when `run` moves and resizes
        // the panel.
        return Picture{image, content->convertToWindow(b).offsetBy(panel->frame().origin)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Tells what is on screen at this moment, in panel coordinates. During a run it reads the
// presentation values, so a new run starts from the shape in view instead of jumping to the old
// target. With the card hidden, the handle is the starting shape.
CompanionBar::ShownCard CompanionBar::shownCard() const {
    if (!card->isHidden()) {
        const LayerState l =
            card->layer().hasAnimations() ? card->layer().presentation() : card->layer().model();
        const LayerState tl =
            tint->layer().hasAnimations() ? tint->layer().presentation() : tint->layer().model();
        return {l.frame(), l.cornerRadius, tl.backgroundColor.value_or(Palette::deep)};
    }
    const LayerState h = handle->layer().model();
    return {handle->frame(), h.cornerRadius, h.backgroundColor.value_or(Palette::forest)};
}

void CompanionBar::morph(bool open, const Rect& f, double duration, std::optional<Picture> p) {
    const bool suggested = state_.is<State::Suggested>();
    if (open) {
        const Rect to =
            suggested ? makeRect(f.minX() + 12, f.minY(), f.width() - 12, f.height() - 12) : f;
        // The content stays invisible for the first 55 percent of the run and then fades in: at
        // 0.3 seconds, from 0.165 to the end.
        run(to, cardRadius(suggested, to.size), Palette::deep, to, Fade{0, 1, 0.55, 1.0},
            std::nullopt, duration, growCurve, true);
        return;
    }
    const Rect to = handleRect().offsetBy(f.origin);
    // The content keeps its present place on screen while the card shrinks around it.
    const Rect actions =
        content->convertToWindow(content->bounds()).offsetBy(panel->frame().origin);
    // With a picture, the live content is invisible throughout and the picture fades in its place.
    // Without one, the content itself fades out in the first 43 percent, about 0.18 of 0.42
    // seconds.
    const Fade fade = p ? Fade{0, 0, 0, 1.0} : Fade{1, 0, 0, 0.43};
    run(to, state_.is<State::Recording>() ? 10 : 4,
        handle->layer().model().backgroundColor.value_or(Palette::forest), actions, fade,
        std::move(p), duration, foldCurve, false);
}

void CompanionBar::reshape(const Rect& f, double duration, std::optional<Picture> p) {
    const bool suggested = state_.is<State::Suggested>();
    const Rect to =
        suggested ? makeRect(f.minX() + 12, f.minY(), f.width() - 12, f.height() - 12) : f;
    const double radius = cardRadius(suggested, to.size);
    // When shape and corners already match and nothing has to fade, a plain layout replaces the
    // run. The card's frame is in panel coordinates and needs the panel's origin before it can be
    // compared with `to`.
    if (!p) {
        const ShownCard shown = shownCard();
        if (shown.frame.offsetBy(panel->frame().origin) == to && shown.radius == radius) {
            layout(true, false);
            return;
        }
    }
    std::optional<Fade> fade;
    // The new content starts to appear at 30 percent while the old picture is gone at 43, so the
    // two overlap briefly.
    if (p)
        fade = Fade{0, 1, 0.3, 1.0};
    run(to, radius, Palette::deep, to, fade, std::move(p), duration, growCurve, true);
}

void CompanionBar::fade(Layer* layer, const Fade& f, double duration) {
    if (!layer)
        return;
    BasicAnimation a;
    a.keyPath = "opacity";
    a.from = double(f.from);
    a.to = double(f.to);
    // The start and end fractions become a delay and a shorter duration: 0.55 to 1 of 0.3 seconds
    // starts 0.165 late and lasts 0.135. Filling backwards holds `from` during the delay;
    // otherwise the layer's final opacity would show first.
    a.beginTime = platform::mediaTime() + f.start * duration;
    a.duration = (f.end - f.start) * duration;
    a.timing = TimingCurve::easeInEaseOut();
    a.fillsBackwards = true;
    layer->addAnimation(a, "fade");
}

// Carries out every shape run. The panel takes one frame large enough for the whole movement, and
// the card, tint and content animate inside it; a final `layout` then trims the panel. `to`,
// `actions` and the picture's frame are in screen coordinates.
void CompanionBar::run(const Rect& to, double radius, Color color, const Rect& actions,
                       std::optional<Fade> fadeIn, std::optional<Picture> leaving, double duration,
                       TimingCurve curve, bool open) {
    // The starting shapes must be read before the panel's frame changes and the old animations are
    // removed, as both would alter them.
    const Rect p0 = panel->frame();
    const ShownCard shown = shownCard();
    const Rect s = shown.frame.offsetBy(p0.origin);
    // The dismiss circle travels only from one offer card to another. When an offer opens from its
    // handle the button is still hidden, and the closing layout reveals it.
    const bool circleTravels = open && state_.is<State::Suggested>() && !dismissButton->isHidden();
    const Rect d = dismissButton->frame().offsetBy(p0.origin);
    const double o = 18 - 18 / std::sqrt(2.0);
    const Rect dTarget = makeRect(to.minX() + o - 11, to.maxY() - o - 11, 22, 22);
    // The union keeps everything that moves inside the panel. A recording handle at (1310, 437)
    // sized 124 by 26, opening to (1134, 434) sized 300 by 32, gives the latter as panel; the
    // handle then starts at (176, 3) within it.
    Rect u = s.unionWith(to).unionWith(actions);
    if (leaving)
        u = u.unionWith(leaving->frame);
    if (circleTravels)
        u = u.unionWith(d).unionWith(dTarget);
    const Point uo = u.origin;
    const Rect from = local(s, uo), target = local(to, uo);
    // The completion at the end compares this number, so any later run or immediate layout takes
    // over from this one.
    const std::int64_t generation = ++layoutGeneration;
    if (!(s == to) || shown.radius != radius)
        panel->setHasShadow(false);
    panel->setFrame(u);
    if (outgoing) {
        outgoing->removeFromSuperview();
        outgoing.reset();
    }
    // The card plays both shapes during a run, taking on the handle's size, corners and colour;
    // the real handle returns with the closing layout.
    handle->setHidden(true);
    card->setHidden(false);
    card->setAlpha(1);
    card->layer().removeAllAnimations();
    tint->layer().removeAllAnimations();
    content->layer().removeAllAnimations();
    dismissButton->layer().removeAnimation("position");
    dismissButton->layer().removeAnimation("bounds.size");
    card->setFrame(target);
    animateFrame(card->layer(), from, target, duration, curve);
    tint->setFrame({{}, target.size});
    animateFrame(tint->layer(), {{}, from.size}, {{}, target.size}, duration, curve);
    BasicAnimation corner;
    corner.keyPath = "cornerRadius";
    corner.from = shown.radius;
    corner.to = radius;
    corner.duration = duration;
    corner.timing = curve;
    card->layer().addAnimation(corner, "cornerRadius");
    card->layer().setCornerRadius(radius);
    BasicAnimation colour;
    colour.keyPath = "backgroundColor";
    colour.from = shown.color;
    colour.to = color;
    colour.duration = duration;
    colour.timing = curve;
    tint->layer().addAnimation(colour, "backgroundColor");
    tint->layer().setBackgroundColor(color);
    // The content lies inside the moving card, so its offset changes by the opposite amount on the
    // same curve and it stands still on screen. If the card's x goes from 1310 to 1134 with the
    // content at 1134, the offset goes from -176 to 0.
    const Rect contentTo = local(actions, to.origin);
    const Rect contentFrom = local(actions, s.origin);
    content->setFrame(contentTo);
    animateFrame(content->layer(), contentFrom, contentTo, duration, curve);
    content->setAlpha(fadeIn ? fadeIn->to : 1);
    if (fadeIn)
        fade(&content->layer(), *fadeIn, duration);
    if (leaving) {
        auto picture = std::make_shared<ImageView>();
        picture->setImage(leaving->image);
        picture->setAccessibilityElement(false);
        // The picture is held still on screen in the same way as the content. It stays in the card
        // at opacity 0 until the next run or immediate layout removes it through `outgoing`.
        const Rect pictureTo = local(leaving->frame, to.origin);
        picture->setFrame(pictureTo);
        card->addSubview(picture, content.get());
        animateFrame(picture->layer(), local(leaving->frame, s.origin), pictureTo, duration, curve);
        picture->setAlpha(0);
        fade(&picture->layer(), Fade{1, 0, 0, 0.43}, duration);
        outgoing = picture;
    }
    if (circleTravels) {
        const Rect dl = local(d, uo), tl = local(dTarget, uo);
        dismissButton->setFrame(tl);
        animateFrame(dismissButton->layer(), dl, tl, duration, curve);
    } else {
        dismissButton->setHidden(true);
    }
    root->layoutSubtreeIfNeeded();
    panel->display();
    // Waits slightly longer than the animations, then settles the final frames, shadow and
    // visibility, provided no newer layout has begun.
    after(duration + 0.05, [generation, open](CompanionBar& self) {
        if (self.layoutGeneration == generation)
            self.layout(open, false);
    });
}

// --- docking

void CompanionBar::setEdge(CompanionEdge e) {
    // The edge is stored even when it is unchanged. `onEdgeChanged` is not called here; it reports
    // edges chosen by dragging.
    EdgeStore::current().write(rawValue(e));
    if (e == edge)
        return;
    edge = e;
    applyOrientation();
    layout(expanded, false);
}

// Call this only for a drag that has really begun, since `popCursor` must match the one
// `pushCursor` made when the threshold was crossed.
void CompanionBar::endDrag() {
    dragging = false;
    dragStart.reset();
    desktop().popCursor();
    dropZones->hide();
}

void CompanionBar::drag(HoverView::DragPhase phase, Point p) {
    switch (phase) {
    case HoverView::DragPhase::began:
        dragStart = p;
        dragFrameOrigin = panel->frame().origin;
        return;
    case HoverView::DragPhase::moved: {
        if (!dragStart)
            return;
        const Point d = p - *dragStart;
        if (!dragging) {
            // Up to 6 of travel still counts as a press: (4, 4) is about 5.7 and does nothing, (5,
            // 5) is about 7.1 and starts the drag.
            if (std::hypot(d.x, d.y) <= 6)
                return;
            dragging = true;
            cancelCollapse();
            hintBubble->hide(false);
            desktop().pushCursor(Cursor::closedHand);
            if (std::optional<Screen> screen = panelScreen() ? panelScreen() : pointerScreen())
                dropZones->show(*screen, edge);
        }
        Rect f = panel->frame();
        // Adds the whole distance to the frame's origin at the press, so no rounding builds up
        // from one move to the next.
        f.origin = dragFrameOrigin + d;
        panel->setFrame(f);
        std::optional<Screen> screen = panelScreen() ? panelScreen() : pointerScreen();
        if (screen)
            if (std::optional<CompanionEdge> nearest =
                    nearestEdge({f.midX(), f.midY()}, screen->visibleFrame))
                dropZones->highlight(*nearest);
        return;
    }
    case HoverView::DragPhase::ended: {
        // Cleared before the check, so a press that did not become a drag leaves no starting point
        // behind.
        dragStart.reset();
        if (!dragging)
            return;
        endDrag();
        std::optional<Screen> screen = panelScreen() ? panelScreen() : pointerScreen();
        if (!screen)
            return;
        const Rect f = panel->frame();
        const CompanionEdge old = edge;
        // The panel's middle decides the edge, just as the highlight did during the drag. If no
        // edge is found the old one stays, and the layout below carries the bar back to it.
        const CompanionEdge next =
            nearestEdge({f.midX(), f.midY()}, screen->visibleFrame).value_or(old);
        edge = next;
        EdgeStore::current().write(rawValue(next));
        if (next != old)
            applyOrientation();
        layout(expanded, true, screen);
        if (!expanded)
            scheduleCollapse(0.2);
        // Called last, when the new edge is stored and its layout has been started.
        if (next != old && onEdgeChanged)
            onEdgeChanged(next);
        return;
    }
    }
}

} // namespace korvu::bar
