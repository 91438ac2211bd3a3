/*
 * Shows a small text panel next to a view, optionally with a button and a countdown line. Both
 * show overloads find the view on screen, let prepare fill and measure the card, place the result
 * within the visible frame and hand it to present. Hiding is immediate, faded, or delayed through
 * release, and later work holds the bubble weakly. A repeating timer drives the countdown, which
 * calls onExpire at its end.
 */
#include "bar/HintBubble.h"

#include "bar/Palette.h"
#include "core/text/L.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/TextMeasurer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvu::bar {

using namespace platform;

double secondsSinceEpoch(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

Date dateFromSeconds(double seconds) {
    // Clamped into what the clock's integer ticks can hold.
    using Ticks = Date::duration;
    const double perSecond = double(Ticks::period::den) / double(Ticks::period::num);
    // The factor 0.999 leaves room for rounding: the largest 64-bit count becomes 2^63 as a
    // double, which no longer fits the integer. With nanosecond ticks the limit is about 9.2
    // billion seconds.
    const double limit = double(std::numeric_limits<Ticks::rep>::max()) / perSecond * 0.999;
    // Clamping does not help with NaN, so this comes first. NaN fails the comparison and becomes
    // the lower limit, as negative infinity does.
    if (!std::isfinite(seconds))
        seconds = seconds > 0 ? limit : -limit;
    seconds = std::clamp(seconds, -limit, limit);
    return Date(Ticks(static_cast<Ticks::rep>(seconds * perSecond)));
}

Date barNow() {
    return mainExecutor().clock().wallNow();
}

std::optional<Rect> screenRect(const View& view) {
    std::shared_ptr<Window> window = view.window();
    // Only a view inside a Panel has a screen rectangle here; with no window or another kind the
    // result is empty, and show then does nothing.
    auto panel = std::dynamic_pointer_cast<Panel>(window);
    if (!panel)
        return std::nullopt;
    return panel->convertToScreen(view.convertToWindow(view.bounds()));
}

std::optional<Rect> visibleFrameFor(const Rect& rect) {
    // The middle decides for a rectangle that straddles two screens. If it lies on none, the main
    // screen is used.
    const Point middle{rect.midX(), rect.midY()};
    for (const Screen& screen : desktop().screens())
        if (screen.frame.contains(middle))
            return screen.visibleFrame;
    if (std::optional<Screen> main = desktop().mainScreen())
        return main->visibleFrame;
    return std::nullopt;
}

std::shared_ptr<HintBubble> HintBubble::make(Style style) {
    return std::shared_ptr<HintBubble>(new HintBubble(style));
}

HintBubble::HintBubble(Style style)
    : panel(Panel::make()), label(std::make_shared<Label>()), card(std::make_shared<View>()),
      actionKey(std::make_shared<KeycapButton>()), timeline(std::make_shared<View>()),
      timelineFill(std::make_shared<View>()) {
    const bool notice = style == Style::notice;
    maximumTextWidth = notice ? 360 : 280;
    padding = notice ? Size{14, 9} : Size{10, 6};
    // The countdown reads time through this member, so a replaced clock drives it too.
    now = [] { return barNow(); };

    panel->setLevel(WindowLevel::aboveFloating);
    panel->setNonActivating(true);
    panel->setHasShadow(true);
    panel->setIgnoresMouseEvents(true);
    panel->setContentView(card);

    card->layer().setBackgroundColor(Color{0.06, 0.14, 0.12, 0.98});
    card->layer().setCornerRadius(notice ? 12 : 9);
    card->layer().setBorderWidth(1);
    card->layer().setBorderColor(Color::white(1, 0.16));
    card->layer().setMasksToBounds(true);

    label->setTextColor(Color::white(1, 0.95));
    label->setFont(notice ? Font::system(14, Font::Weight::medium)
                          : Font::system(11, Font::Weight::semibold));
    label->setAlignment(TextAlignment::center);
    label->setLineBreak(LineBreak::wordWrap);
    label->setMaxLines(0);
    card->addSubview(label);

    actionKey->setHidden(true);
    card->addSubview(actionKey);

    timeline->layer().setBackgroundColor(Color::white(1, 0.12));
    timeline->setHidden(true);
    timelineFill->layer().setBackgroundColor(Palette::mint);
    timeline->addSubview(timelineFill);
    card->addSubview(timeline);
}

HintBubble::~HintBubble() {
    // Drops a delayed hide that is still waiting when the bubble goes.
    pendingHide.cancel();
}

Size HintBubble::prepare(const std::string& text, std::optional<Action> a) {
    action = std::move(a);
    // Without an action the bubble lets clicks through; with one it must receive them for the
    // button.
    panel->setIgnoresMouseEvents(!action);
    label->setText(text);
    // With a button the text may run to 440 points before it wraps, even in the narrower style.
    const double limit = action ? std::max(440.0, maximumTextWidth) : maximumTextWidth;
    const Size textSize = label->sizeThatFits(limit);
    // Rounded up, so that a fraction of a point lost in the frame cannot force another wrap.
    const double tw = std::ceil(textSize.width), th = std::ceil(textSize.height);
    Size size;
    if (!action) {
        actionKey->setHidden(true);
        timeline->setHidden(true);
        label->setFrame(makeRect(padding.width, padding.height, tw, th));
        size = {tw + 2 * padding.width, th + 2 * padding.height};
    } else {
        actionKey->setText(action->title);
        actionKey->setBusyLabel(text);
        actionKey->setBusy(action->busy);
        actionKey->setHidden(false);
        // The button belongs to the bubble, so a strong pointer in its handler would form a cycle
        // and keep both alive.
        std::weak_ptr<HintBubble> weak = weak_from_this();
        actionKey->onPress = [weak] {
            std::shared_ptr<HintBubble> self = weak.lock();
            if (self && self->action && self->action->perform)
                self->action->perform();
        };
        const TextMetrics words = textMeasurer().measure(
            AttributedText::plain(action->title, KeycapButton::font()), TextOptions{});
        const double k = std::max(112.0, std::ceil(words.size.width) + 40);
        const double c = std::max(tw, k);
        // The card fits the wider of text and button, with 20 points on either side. A title 60
        // wide gives a button of 112, the minimum; with text 200 wide the card is 240 and the
        // button starts at 64. The height of 80 beyond the text is 16 above the button, 36 for it,
        // 12 between and 16 below.
        size = {c + 40, th + 80};
        actionKey->setFrame(makeRect(std::round((c + 40 - k) / 2), 16, k, 36));
        label->setFrame(makeRect(20, 64, c, th));
        timeline->setHidden(action->busy);
        timeline->setFrame(makeRect(0, 0, size.width, 4));
        // The timeline's width has just changed, so the fill is recomputed from the elapsed share.
        drawCountdown();
    }
    card->setFrame({{}, size});
    return size;
}

void HintBubble::show(const std::string& text, const View& beside, CompanionEdge edge,
                      std::optional<Action> a) {
    std::optional<Rect> r = screenRect(beside);
    if (!r)
        return;
    const Size s = prepare(text, std::move(a));
    // The bubble sits 10 points towards the screen's inside for the right edge; any other edge
    // puts it to the right of the view.
    const double x = edge == CompanionEdge::right ? r->minX() - s.width - 10 : r->maxX() + 10;
    double y = r->midY() - s.height / 2;
    if (std::optional<Rect> v = visibleFrameFor(*r)) {
        y = std::max(y, v->minY() + 4);
        // The upper limit is applied last, so a bubble too tall for the screen keeps its top
        // visible and overflows at the bottom.
        y = std::min(y, v->maxY() - s.height - 4);
    }
    present(makeRect(x, y, s.width, s.height));
}

void HintBubble::show(const std::string& text, const View& above, std::optional<Action> a) {
    std::optional<Rect> r = screenRect(above);
    if (!r)
        return;
    const Size s = prepare(text, std::move(a));
    double x = r->midX() - s.width / 2, y = r->maxY() + 8;
    if (std::optional<Rect> v = visibleFrameFor(*r)) {
        x = std::max(x, v->minX() + 4);
        x = std::min(x, v->maxX() - s.width - 4);
        // With no room above, the bubble flips to 8 points below the view.
        if (y + s.height > v->maxY())
            y = r->minY() - s.height - 8;
    }
    present(makeRect(x, y, s.width, s.height));
}

void HintBubble::cancelPendingHide() {
    pendingHide.cancel();
    pendingHide = {};
    hidePending = false;
}

void HintBubble::present(const Rect& rect) {
    // A hide left over from an earlier release would otherwise close the bubble that is being
    // shown now.
    cancelPendingHide();
    const bool still = desktop().reduceMotion();
    // A visible panel glides to its new place, and the target alpha of 1 also reverses a fade-out
    // under way. A hidden one is placed first and fades in there.
    if (panel->isVisible()) {
        panel->animate({rect, 1.0, still ? 0.0 : 0.16, TimingCurve{0.2, 0.9, 0.25, 1.0}, {}});
        return;
    }
    panel->setFrame(rect);
    panel->setAlpha(0);
    panel->orderFront();
    panel->animate({std::nullopt, 1.0, still ? 0.0 : 0.1, TimingCurve::easeInEaseOut(), {}});
}

void HintBubble::hide(bool animated) {
    cancelPendingHide();
    // Cleared before the visibility check, so even a hide of an invisible bubble gives up its
    // owner.
    owner = nullptr;
    if (!panel->isVisible())
        return;
    if (!animated) {
        panel->orderOut();
        return;
    }
    std::weak_ptr<HintBubble> weak = weak_from_this();
    panel->animate({std::nullopt, 0.0, desktop().reduceMotion() ? 0.0 : 0.18,
                    TimingCurve::easeInEaseOut(), [weak] {
                        std::shared_ptr<HintBubble> self = weak.lock();
                        // An owner set during the fade, or an alpha brought back up, means the
                        // bubble is in use again and must stay.
                        if (self && !self->owner && self->panel->alpha() == 0) {
                            self->panel->orderOut();
                            self->panel->setAlpha(1);
                        }
                    }});
}

// Only the current owner can release the bubble, so a late call from a view that has lost it
// changes nothing. The wait of 160 ms leaves time for cancelPendingHide or a new show to keep it
// open.
void HintBubble::release(const View& view) {
    if (owner != &view)
        return;
    cancelPendingHide();
    std::weak_ptr<HintBubble> weak = weak_from_this();
    // Kept for its address only and not dereferenced later, since the view may be gone by then.
    const View* released = &view;
    hidePending = true;
    pendingHide = mainExecutor().postAfter(std::chrono::milliseconds(160), [weak, released] {
        std::shared_ptr<HintBubble> self = weak.lock();
        // Ownership may have passed to another view during the wait; the bubble is then left open.
        if (self && self->owner == released) {
            self->pendingHide = {};
            self->hidePending = false;
            self->hide(true);
        }
    });
}

bool HintBubble::containsPointer() const {
    if (!panel->isVisible())
        return false;
    // Counts 6 points around the panel as inside, because the negative inset enlarges the frame.
    return panel->frame().insetBy(-6, -6).contains(desktop().pointerLocation());
}

void HintBubble::startCountdown(double total) {
    // The old timer goes first, so no tick of a previous countdown mixes with the new totals.
    countdownTimer.reset();
    // At least 0.1 seconds, also for a total that is not finite, so the division in
    // countdownFraction has a positive divisor.
    countdownTotal = std::isfinite(total) ? std::max(0.1, total) : 0.1;
    countdownElapsed = 0;
    countdownLast = now();
    drawCountdown();
    countdownTimer = std::make_unique<RepeatingTimer>(
        mainExecutor(),
        RepeatingTimer::Options{std::chrono::duration_cast<Executor::Duration>(
            std::chrono::duration<double>(1.0 / 30))},
        weak_from_this(),
        std::function<void(HintBubble&)>([](HintBubble& b) { b.tickCountdown(); }));
}

void HintBubble::stopCountdown() {
    countdownTimer.reset();
}

void HintBubble::tickCountdown() {
    const Date t = now();
    // A clock stepped back counts nothing: the line never runs backwards.
    const double step = std::chrono::duration<double>(t - countdownLast).count();
    if (!isPaused() && step > 0)
        countdownElapsed += step;
    // Moves on during a pause as well; otherwise the whole paused time would count at the first
    // tick after it.
    countdownLast = t;
    drawCountdown();
    if (countdownTimer && countdownElapsed >= countdownTotal) {
        // Stopped before the callback, so that a countdown started inside onExpire keeps its own
        // timer.
        countdownTimer.reset();
        if (onExpire)
            onExpire();
    }
}

double HintBubble::countdownFraction() const {
    if (!(countdownTotal > 0))
        return 0;
    // The last tick usually overshoots the total; the cap keeps the fill within the line.
    return std::min(countdownElapsed / countdownTotal, 1.0);
}

void HintBubble::drawCountdown() {
    const double w = timeline->frame().width();
    const double fw = std::round(w * countdownFraction());
    // The fill grows from the left, or from the right in Arabic. At 2.5 of 10 seconds on a line of
    // 320 it is 80 wide and starts at 0, or at 240 in Arabic.
    const double x = L::language() == "ar" ? w - fw : 0;
    timelineFill->setFrame(makeRect(x, 0, fw, 4));
}

} // namespace korvu::bar
