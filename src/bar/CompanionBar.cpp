/*
 * Runs a floating bar that folds to a small handle and unfolds to a card with a status text and
 * buttons. apply() is the centre: it ends what belonged to the old state, stores the new one, sets
 * the views from it and lays the bar out. Folding rests on a shared deadline and a single timer: a
 * method pins the bar open until some time and schedules a collapse, which puts itself off while
 * the pin, a drag or the pointer holds. Most button presses only go out through optional
 * callbacks. Delayed work and hooks hold the bar weakly, so it has to be created through make(),
 * which builds it once a shared owner exists.
 */
#include "bar/CompanionBar.h"

#include "bar/EdgeStore.h"
#include "bar/Palette.h"
#include "core/text/L.h"
#include "core/text/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvu::bar {

using namespace platform;
using State = CompanionState;

namespace {

// A plain view that centres each subview at its fitting size and is as tall as the tallest
// shown one.
class CentringView final : public View {
public:
    // The width is left at 0 because the owner sets it by constraint. The height follows the
    // tallest shown subview, so it has to be invalidated when a subview is hidden or shown; with
    // none shown it is 0.
    std::optional<Size> intrinsicContentSize() const override {
        double h = 0;
        for (const auto& v : subviews())
            if (!v->isHidden())
                h = std::max(h, v->fittingSize().height);
        return Size{0, h};
    }
    // Hidden subviews get a frame too, so one that is shown later is already centred. In bounds 20
    // wide, a subview 7 wide starts at x = 10 - 3.5 = 6.5.
    void layout() override {
        const Rect b = bounds();
        for (const auto& v : subviews()) {
            const Size s = v->fittingSize();
            v->setFrame(
                makeRect(b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height));
        }
    }
};

// A negative, infinite or NaN delay counts as zero, since the duration cast has no meaningful
// result for a value that is not finite.
Executor::Duration seconds(double s) {
    if (!std::isfinite(s) || s < 0)
        s = 0;
    return std::chrono::duration_cast<Executor::Duration>(std::chrono::duration<double>(s));
}

Date addSeconds(Date date, double s) {
    return dateFromSeconds(secondsSinceEpoch(date) + s);
}

std::shared_ptr<PillButton> pill(const char* symbol, const std::string& label,
                                 PillButton::Role role) {
    return std::make_shared<PillButton>(symbol, label, label, role);
}

} // namespace

const TimingCurve CompanionBar::growCurve{0.2, 0.9, 0.25, 1.0};
const TimingCurve CompanionBar::foldCurve{0.4, 0.0, 0.2, 1.0};

// Stands for "not set" in the deadlines: a test such as now >= discardArmedUntil passes at once,
// and a pin at this date holds nothing open.
Date CompanionBar::distantPast() {
    return dateFromSeconds(-62135596800.0);
}
// Pins the bar open until some later step replaces the pin, as consentDecided() or a change to
// idle does.
Date CompanionBar::distantFuture() {
    return dateFromSeconds(64092211200.0);
}

// The work is skipped if the bar is gone by then. It cannot be cancelled, so work posted here has
// to check for itself that the situation it was posted for still holds.
void CompanionBar::after(double s, std::function<void(CompanionBar&)> work) {
    std::weak_ptr<CompanionBar> weak = weak_from_this();
    mainExecutor().postAfter(seconds(s), [weak, work = std::move(work)] {
        if (std::shared_ptr<CompanionBar> self = weak.lock())
            work(*self);
    });
}

// Like after(), but returns the handle, for work that a newer schedule or a state change has to be
// able to cancel.
TimerHandle CompanionBar::afterHandle(double s, std::function<void(CompanionBar&)> work) {
    std::weak_ptr<CompanionBar> weak = weak_from_this();
    return mainExecutor().postAfter(seconds(s), [weak, work = std::move(work)] {
        if (std::shared_ptr<CompanionBar> self = weak.lock())
            work(*self);
    });
}

// Building is a second step because weak_from_this() is empty inside the constructor, where no
// shared pointer owns the bar yet, and the hooks set in build() need it.
std::shared_ptr<CompanionBar> CompanionBar::make() {
    std::shared_ptr<CompanionBar> bar(new CompanionBar());
    bar->build();
    return bar;
}

CompanionBar::CompanionBar()
    : panel(Panel::make()), root(std::make_shared<HoverView>()), handle(std::make_shared<View>()),
      handleWave(std::make_shared<WaveformView>()), handleClock(std::make_shared<Label>()),
      handleDot(std::make_shared<View>()), card(std::make_shared<View>()),
      tint(std::make_shared<View>()), content(std::make_shared<StackView>()),
      statusDot(std::make_shared<View>()), waveform(std::make_shared<WaveformView>()),
      spinner(std::make_shared<Spinner>(Spinner::ControlSize::small)),
      statusLabel(std::make_shared<Label>()), divider(std::make_shared<View>()),
      cluster(std::make_shared<CentringView>()), statusStack(std::make_shared<StackView>()),
      statusColumn(std::make_shared<StackView>()),
      sideLabel(HintBubble::make(HintBubble::Style::notice)),
      dismissButton(std::make_shared<DismissButton>(22, L::t("bar.dismiss"))),
      lastTimeButton(std::make_shared<TextLinkButton>()), pinnedOpenUntil(distantPast()),
      discardArmedUntil(distantPast()), noticeUntil(distantPast()),
      hintBubble(HintBubble::make(HintBubble::Style::hint)), dropZones(DropZoneOverlay::make()) {}

CompanionBar::~CompanionBar() {
    collapseWork.cancel();
    // The pending work holds the bar only weakly, so cancelling merely drops timers that would
    // find nothing. A negative id means that no screens observer was registered.
    noticeWork.cancel();
    if (screensObserver_ >= 0)
        desktop().removeScreensObserver(screensObserver_);
}

void CompanionBar::build() {
    using Role = PillButton::Role;
    // The bar owns the views that store these hooks. A shared pointer captured in them would form
    // a cycle, and the bar would never be destroyed.
    std::weak_ptr<CompanionBar> weak = weak_from_this();
    // 2. The docked edge.
    edge = EdgeStore::rememberedEdge();
    // 3. The panel.
    panel->setLevel(WindowLevel::floating);
    panel->setNonActivating(true);
    panel->setHasShadow(true);
    // 4. The buttons.
    dictateButton = pill("waveform", L::t("bar.dictate.label"), Role::neutral);
    dictateButton->setToolTip(L::dictateTooltip());
    recordButton = pill("record.circle", L::t("bar.record.hint"), Role::neutral);
    recordButton->setToolTip(L::t("bar.record.suggestedHint"));
    openButton = pill("rectangle.on.rectangle", L::t("bar.open.label"), Role::neutral);
    discardButton = pill("xmark", L::t("bar.discard.label"), Role::destructive);
    acceptButton = pill("checkmark", L::t("bar.finish.label"), Role::confirm);
    joinButton = pill("link", L::t("bar.join"), Role::neutral);
    screenButton = pill("display", L::t("bar.screen.follow"), Role::neutral);
    // 5. The root view and its hooks.
    panel->setContentView(root);
    root->onHover = [weak](bool inside) {
        if (auto self = weak.lock())
            self->hoverChanged(inside);
    };
    root->onDrag = [weak](HoverView::DragPhase phase, Point p) {
        if (auto self = weak.lock())
            self->drag(phase, p);
    };
    // 6. The handle.
    handle->layer().setCornerRadius(4);
    handle->layer().setBorderWidth(1);
    handle->layer().setBorderColor(Color::white(1, 0.28));
    handleWave->setColor(Palette::coral);
    handleWave->setHidden(true);
    handleClock->setFont(Font::monospacedDigitSystem(12, Font::Weight::semibold));
    handleClock->setTextColor(Palette::text);
    handleClock->setAlignment(TextAlignment::center);
    handleClock->setHidden(true);
    handleDot->layer().setBackgroundColor(Palette::coral);
    handleDot->setHidden(true);
    handle->addSubview(handleWave);
    handle->addSubview(handleClock);
    handle->addSubview(handleDot);
    root->addSubview(handle);
    // 7. The card.
    card->layer().setCornerRadius(16);
    card->layer().setMasksToBounds(true);
    card->layer().setBorderWidth(1);
    card->layer().setBorderColor(Color::white(1, 0.08));
    card->layer().setBackgroundColor(Color{0.1, 0.1, 0.1, 0.6});
    tint->layer().setBackgroundColor(Palette::deep);
    card->addSubview(tint);
    root->addSubview(card);
    dismissButton->setHidden(true);
    root->addSubview(dismissButton);
    // 8. The content row.
    content->setOrientation(StackView::Orientation::horizontal);
    content->setSpacing(5);
    content->setAlignment(StackView::Alignment::centerY);
    content->setEdgeInsets({3, 11, 3, 5});
    // 9. The dot and the label.
    statusDot->layer().setCornerRadius(3.5);
    // Twice the corner radius of 3.5, which makes the dot a full circle.
    statusDot->sizeConstraints().width = 7;
    statusDot->sizeConstraints().height = 7;
    statusLabel->setFont(Font::system(11, Font::Weight::medium));
    statusLabel->setTextColor(Palette::text);
    statusLabel->setLineBreak(LineBreak::truncateTail);
    statusLabel->setMaxLines(1);
    statusLabel->sizeConstraints().maxWidth = 250;
    // 10. The cluster.
    spinner->setColor(Color::white(1, 0.9));
    cluster->addSubview(statusDot);
    cluster->addSubview(waveform);
    cluster->addSubview(spinner);
    // Only a starting width; apply() sets the cluster and waveform sizes again for each state.
    cluster->sizeConstraints().width = 7;
    cluster->sizeConstraints().minHeight = 16;
    waveform->sizeConstraints().width = 20;
    waveform->sizeConstraints().height = 16;
    // 11. The status column and stack.
    statusColumn->setOrientation(StackView::Orientation::vertical);
    statusColumn->setAlignment(StackView::Alignment::leading);
    statusColumn->setSpacing(6);
    statusColumn->addArrangedSubview(statusLabel);
    statusColumn->addArrangedSubview(lastTimeButton);
    lastTimeButton->setHidden(true);
    statusStack->setSpacing(8);
    statusStack->setAlignment(StackView::Alignment::centerY);
    statusStack->addArrangedSubview(cluster);
    statusStack->addArrangedSubview(statusColumn);
    // 12. The divider.
    divider->layer().setBackgroundColor(Color::white(1, 0.14));
    divider->sizeConstraints().width = 1;
    divider->sizeConstraints().height = 14;
    // 13. The row.
    for (const std::shared_ptr<View>& v : std::initializer_list<std::shared_ptr<View>>{
             statusStack, divider, dictateButton, joinButton, recordButton, openButton,
             screenButton, discardButton, acceptButton})
        content->addArrangedSubview(v);
    content->setCustomSpacing(8, *statusStack);
    content->setCustomSpacing(6, *divider);
    card->addSubview(content);
    // 14. Targets.
    auto target = [weak](void (CompanionBar::*press)()) {
        // Turns a member function into a button action that does nothing once the bar is gone.
        return [weak, press] {
            if (auto self = weak.lock())
                ((*self).*press)();
        };
    };
    dictateButton->setAction(target(&CompanionBar::dictatePressed));
    recordButton->setAction(target(&CompanionBar::recordPressed));
    openButton->setAction(target(&CompanionBar::openPressed));
    discardButton->setAction(target(&CompanionBar::discardPressed));
    acceptButton->setAction(target(&CompanionBar::acceptPressed));
    joinButton->sizeConstraints().maxWidth = 240;
    joinButton->titleLineBreak = LineBreak::truncateMiddle;
    joinButton->setAction(target(&CompanionBar::joinPressed));
    lastTimeButton->setAction(target(&CompanionBar::lastTimePressed));
    // 15. The side bubble's hooks.
    sideLabel->isPaused = [weak] {
        // True while the pointer is over the bar and, for a notice with an action, also while it
        // is over this bubble.
        auto self = weak.lock();
        return self && self->pointerIsOverBar();
    };
    sideLabel->onExpire = [weak] {
        auto self = weak.lock();
        // A notice with an action is pinned without an end, so the collapse could never pass its
        // check. Moving the pin back to now lets it fold the bar, unless a drag or the pointer
        // still holds it open.
        if (self && self->state_.is<State::Attention>() && self->noticeAction) {
            self->pinnedOpenUntil = barNow();
            self->scheduleCollapse(0);
        }
    };
    refreshLastTimeStrings();
    // 16.
    dismissButton->setAction(target(&CompanionBar::dismissPressed));
    screenButton->setAction(target(&CompanionBar::screenPressed));
    screenButton->setHidden(true);
    // 17. Level sources.
    auto level = [weak]() -> float {
        // The provider is looked up at each call, so it can be set or replaced after the bar is
        // built. Without one the level is 0.
        auto self = weak.lock();
        return self && self->levelProvider ? self->levelProvider() : 0.0f;
    };
    waveform->provider = level;
    handleWave->provider = level;
    // 18. Button hints.
    for (const auto& button : {dictateButton, joinButton, recordButton, openButton, screenButton,
                               discardButton, acceptButton}) {
        // A raw pointer, because the hook is stored in the button itself: a captured shared
        // pointer would keep the button alive for good.
        PillButton* raw = button.get();
        button->onHover = [weak, raw](bool inside) {
            if (auto self = weak.lock())
                self->buttonHover(*raw, inside);
        };
    }
    // This ends by applying the current state, which touches the buttons and views made above, so
    // it cannot move up before them.
    refreshStrings();
    // 19.
    applyOrientation();
    // The first state takes the same path as later ones, so colours, hidden flags and sizes have
    // one source. The bar is then laid out folded before the panel is brought to the front.
    apply(State::idle());
    layout(false, false);
    panel->orderFront();
    followPointerScreen(false);
    // The id is kept so that the destructor can remove the observer.
    screensObserver_ = desktop().observeScreens([weak] {
        if (auto self = weak.lock())
            self->followPointerScreen(true);
    });
}

void CompanionBar::buttonHover(PillButton& button, bool inside) {
    if (inside) {
        // The owner is set here because placeBeside() gets only the anchor, while the leave branch
        // below and setScreen() compare the owner with the button itself.
        hintBubble->setOwner(&button);
        // The side label makes way for the hint; the leave branch brings it back.
        sideLabel->hide(false);
        if (isVertical(edge))
            placeBeside(*hintBubble, bubbleAnchor(button), button.hint, std::nullopt);
        else
            hintBubble->show(button.hint, button, std::nullopt);
        return;
    }
    // When the pointer moves straight from one button to the next, the new button may already own
    // the bubble. Its hint must not be closed by the old button's late leave.
    if (hintBubble->owner == &button)
        hintBubble->release(button);
    // The wait gives a neighbouring button time to take over the bubble, so sliding along the row
    // does not bring the side label back between two hints.
    after(0.21, [](CompanionBar& self) {
        if (!self.hintBubble->owner)
            self.updateSideLabel();
    });
}

// --- state machine

void CompanionBar::apply(CompanionState s, std::optional<Action> a) {
    // Read once, so the pins set below count from the same instant. Applying the state already
    // shown runs every step again, which refreshStrings() uses to redraw the texts.
    const Date now = barNow();
    // 1. Snapshot of what shows now.
    std::optional<Picture> picture = snapshot();
    // 2.
    noticeAction = s.is<State::Attention>() ? std::move(a) : std::nullopt;
    // 3. What belonged to the old state.
    sideLabel->stopCountdown();
    // The old recording's clock and the old notice's expiry end here, before the state changes, so
    // neither can act on the new state.
    clockTimer.reset();
    noticeWork.cancel();
    noticeWork = {};
    // An armed discard does not outlive the state it was armed in: the first press afterwards has
    // to ask again.
    discardArmedUntil = distantPast();
    noticeUntil = distantPast();
    // 4.
    const bool newlyRecording = !state_.is<State::Recording>();
    // newlyRecording has to be taken before this line, because it looks at the old state. It says
    // nothing about the new one, so it is read only where recording is true.
    state_ = std::move(s);
    const bool suggested = state_.is<State::Suggested>();
    const bool recording = state_.is<State::Recording>();
    const bool attention = state_.is<State::Attention>();
    const bool idle = state_.is<State::Idle>();
    const bool connecting = state_.is<State::Connecting>();
    const bool dictating = state_.is<State::Dictating>();
    // 5.
    if (idle) {
        // Drops even an endless pin, such as that of a notice with an action or an open consent
        // question, so the collapse scheduled below can pass.
        pinnedOpenUntil = distantPast();
        if (screenConsent) {
            screenConsent->hide();
            screenConsent.reset();
        }
        scheduleCollapse(0.2);
    }
    // 6.
    joinButton->setHidden(!(suggested && suggestionURL));
    // setSuggestionLink() and setLastTime() make the same tests as here, so the link and the flag
    // may arrive before or after the offer with the same result.
    lastTimeButton->setHidden(!(suggested && showsLastTime));
    // 7.
    applyOrientation();
    // 8. The handle.
    handle->layer().setBorderColor(recording ? Palette::coral.withAlpha(0.55)
                                             : Color::white(1, 0.28));
    handleWave->setHidden(!recording);
    handleClock->setHidden(!recording);
    handleDot->setHidden(!(recording || suggested));
    if (recording)
        handleWave->start();
    else
        handleWave->stop();
    // 9. The cluster.
    statusDot->setHidden(!(idle || attention));
    waveform->setHidden(!(suggested || recording || dictating));
    spinner->setHidden(!connecting);
    if (connecting)
        spinner->startAnimation();
    else
        spinner->stopAnimation();
    waveform->ownMotion = suggested;
    // 10. Sizes.
    statusStack->setSpacing(suggested ? 15 : 7);
    // The cluster is as wide as the one thing it shows: 34 for an offer's waveform, 20 for the
    // waveform while recording or dictating, 16 for the spinner and 7 for the dot.
    clusterWidth_ = suggested ? 34 : (recording || dictating) ? 20 : connecting ? 16 : 7;
    waveWidth_ = suggested ? 34 : 20;
    waveHeight_ = suggested ? 30 : 16;
    statusWidth_ = suggested ? 200 : 250;
    cluster->sizeConstraints().width = clusterWidth_;
    waveform->sizeConstraints().width = waveWidth_;
    waveform->sizeConstraints().height = waveHeight_;
    statusLabel->sizeConstraints().maxWidth = statusWidth_;
    // The cluster's own height depends on which of its subviews are hidden, and that has just
    // changed.
    cluster->invalidateIntrinsicContentSize();
    waveform->invalidateIntrinsicContentSize();
    // 11. Buttons.
    const bool busyLook = recording || dictating || connecting;
    dictateButton->setHidden(busyLook || suggested);
    recordButton->setHidden(busyLook);
    openButton->setHidden(busyLook);
    // Recording and dictating swap the start buttons for this pair, while connecting shows neither
    // group.
    discardButton->setHidden(!(recording || dictating));
    acceptButton->setHidden(!(recording || dictating));
    divider->setHidden(suggested || connecting);
    // 12.
    recordButton->setTitleText(suggested ? std::optional(L::t("bar.record.now")) : std::nullopt);
    // Needs the new state, since the button shows only during a recording. It also sets the
    // handle's border again, so a followed screen turns it purple instead of the coral chosen in
    // step 8.
    refreshScreenButton();
    // Defaults come first, so nothing lingers from the old state, such as an offer's primary
    // Record button or an armed Discard. The branches in step 14 then override them.
    recordButton->setRole(PillButton::Role::neutral);
    discardButton->setRole(PillButton::Role::destructive);
    acceptButton->setRole(PillButton::Role::confirm);
    recordButton->setToolTip(L::t("bar.record.suggestedHint"));
    recordButton->hint = L::t("bar.record.hint");
    dictateButton->hint = L::dictateHint();
    // 13.
    if (suggested || recording || dictating)
        waveform->start();
    else
        waveform->stop();
    // 14. Per-state look.
    Color handleColor = Palette::forest;
    if (const auto* offer = state_.as<State::Suggested>()) {
        statusText = L::t("bar.meetingDetected");
        suggestionTitle = offer->title;
        statusDot->layer().setBackgroundColor(Palette::mint);
        waveform->setColor(Palette::coral);
        recordButton->setRole(PillButton::Role::primary);
        recordButton->setToolTip(L::t("bar.record.titleTooltip", offer->title));
        recordButton->hint = L::t("bar.record.suggestedHint");
        // The pin and the collapse run out together after 25 seconds. hoverChanged() starts the 25
        // seconds anew whenever the pointer enters or leaves.
        pinnedOpenUntil = addSeconds(now, 25);
        scheduleCollapse(25);
    } else if (recording) {
        handleColor = Palette::deep;
        waveform->setColor(Palette::coral);
        discardButton->setToolTip(L::t("bar.recording.discard.tooltip"));
        discardButton->setAccessibilityLabel(L::t("bar.recording.discard.label"));
        discardButton->hint = L::t("bar.recording.discard.label");
        acceptButton->setToolTip(L::t("bar.recording.finish.tooltip"));
        acceptButton->hint = L::t("bar.recording.finish.tooltip");
        acceptButton->setAccessibilityLabel(L::t("bar.recording.finish.label"));
    } else if (const auto* notice = state_.as<State::Attention>()) {
        statusText = notice->text;
        statusDot->layer().setBackgroundColor(Palette::mint);
        if (noticeAction) {
            // With an action, the side bubble's 12-second countdown decides when the notice ends,
            // through onExpire. A busy action gets no countdown here, so its notice is not timed
            // out while the work runs.
            pinnedOpenUntil = distantFuture();
            if (!noticeAction->busy)
                sideLabel->startCountdown(12);
        } else {
            // Reading time at 15 characters a second, held between 3 and 6 seconds: 30 characters
            // give 2, raised to 3; 60 give 4; 150 give 10, cut to 6.
            const double n = double(Text::characterCount(notice->text));
            const double d = std::min(6.0, std::max(3.0, n / 15));
            pinnedOpenUntil = addSeconds(now, d);
            scheduleCollapse(d);
            // Comes just after the collapse check at d. If the pointer kept the bar open then,
            // this takes the notice away without folding.
            expireNotice(d + 0.05);
        }
    } else if (idle) {
        statusText = L::t("bar.idle");
        statusDot->layer().setBackgroundColor(Palette::mint.withAlpha(0.8));
    } else if (connecting) {
        statusText = L::t("bar.connecting");
    } else if (dictating) {
        statusText = L::t("bar.listening");
        handleColor = Palette::coral;
        waveform->setColor(Palette::mint);
        discardButton->setToolTip(L::t("bar.dictating.discard.tooltip"));
        discardButton->setAccessibilityLabel(L::t("bar.dictating.discard.label"));
        discardButton->hint = L::t("bar.dictating.discard.label");
        acceptButton->setToolTip(L::t("bar.dictating.finish.tooltip"));
        acceptButton->hint = L::t("bar.dictating.finish.tooltip");
        acceptButton->setAccessibilityLabel(L::t("bar.dictating.finish.label"));
    }
    handle->layer().setBackgroundColor(handleColor);
    if (const auto* rec = state_.as<State::Recording>()) {
        const Date start = rec->start;
        // The first tick runs now, so statusText is filled before refreshStatusLabel() reads it
        // below. The deadlines were reset in step 3, so nothing holds this tick back.
        tickRecordingClock(start);
        // The tick carries the start it was made for, and tickRecordingClock() ignores it once
        // another recording runs. The timer gets the bar as a weak pointer.
        clockTimer = std::make_unique<RepeatingTimer>(
            mainExecutor(), RepeatingTimer::Options{std::chrono::seconds(1)}, weak_from_this(),
            std::function<void(CompanionBar&)>(
                [start](CompanionBar& bar) { bar.tickRecordingClock(start); }));
    }
    // 15.
    refreshStatusLabel(connecting || recording || dictating);
    // 16.
    const bool labelHidden = contentVertical() || statusPopsOut();
    // statusPopsOut() measures the label's text, so refreshStatusLabel() has to run before this
    // decision.
    statusLabel->setHidden(labelHidden);
    statusColumn->setHidden(labelHidden);
    // 17.
    hintBubble->hide(false);
    // 18.
    handle->setAccessibilityLabel(suggested ? statusText + ". " + suggestionTitle : statusText);
    // 19.
    updateSideLabel();
    // 20. Unfold?
    bool unfolds = true;
    // Idle never unfolds the bar, and a recording does so only when it begins. Applying a running
    // recording again, for example after a change of language, therefore leaves a folded bar
    // folded.
    if (idle)
        unfolds = false;
    else if (recording) {
        unfolds = newlyRecording;
        if (newlyRecording) {
            // A new recording shows itself for 3 seconds, then folds unless something holds the
            // bar open.
            pinnedOpenUntil = addSeconds(now, 3);
            scheduleCollapse(3);
        }
    }
    // 21. Lay out.
    if (!idle || pointerIsOverBar()) {
        // A bar already open stays open even if the state does not ask to unfold. Idle arriving
        // under the pointer thus does not fold the card beneath it; the collapse timer does that
        // once the pointer has left.
        if (unfolds || expanded)
            layout(true, true, std::nullopt, std::move(picture));
        else
            layout(false, false);
    } else {
        layout(false, true, std::nullopt, std::move(picture));
    }
}

void CompanionBar::notice(const std::string& text) {
    // While recording or dictating, the notice only borrows the status label for 6 seconds. Going
    // through apply() would replace the running state and stop its clock.
    if (!state_.is<State::Recording>() && !state_.is<State::Dictating>()) {
        apply(State::attention(text));
        return;
    }
    // Until this time tickRecordingClock() leaves the label alone. statusText is not changed, so
    // the session's own text can be put back from it.
    noticeUntil = addSeconds(barNow(), 6);
    setStatusLabelText(text);
    pinnedOpenUntil = noticeUntil;
    layout(true, true);
    scheduleCollapse(6);
    // Checks the deadline because a newer notice may have moved it. With notices at 0 and 4
    // seconds, the callback at 6 finds the deadline at 10 and does nothing; the one at 10 restores
    // the text.
    after(6, [](CompanionBar& self) {
        const bool running =
            self.state_.is<State::Recording>() || self.state_.is<State::Dictating>();
        if (barNow() >= self.noticeUntil && running) {
            self.setStatusLabelText(self.statusText);
            if (self.expanded)
                self.layout(true, true);
        }
    });
}

void CompanionBar::setStatusLabelText(const std::string& text) {
    // An offer fills this label with attributed text, which is cleared before plain text takes its
    // place.
    statusLabel->setAttributedText(std::nullopt);
    statusLabel->setText(text);
}

// --- timing

void CompanionBar::cancelCollapse() {
    collapseWork.cancel();
    collapseWork = {};
    collapsePending = false;
}

// At most one collapse is pending, since a new call replaces the earlier one. If something holds
// the bar when the timer fires, it tries again every 0.25 seconds, so folding follows soon after
// the last hold ends.
void CompanionBar::scheduleCollapse(double s) {
    cancelCollapse();
    collapsePending = true;
    collapseWork = afterHandle(s, [](CompanionBar& self) {
        self.collapseWork = {};
        self.collapsePending = false;
        // During dictation the collapse is dropped, not put off. The next state or the next
        // pointer move off the bar has to schedule a new one.
        if (self.state_.is<State::Dictating>())
            return;
        if (self.dragging || self.pointerIsOverBar() || barNow() < self.pinnedOpenUntil) {
            self.scheduleCollapse(0.25);
            return;
        }
        self.fold();
    });
}

// Covers the case the collapse timer cannot: the pointer rests on the bar, so it will not fold,
// yet the notice has had its time. apply() cancels this work, so it cannot end a later notice.
void CompanionBar::expireNotice(double s) {
    noticeWork.cancel();
    noticeWork = afterHandle(s, [](CompanionBar& self) {
        self.noticeWork = {};
        if (!self.state_.is<State::Attention>())
            return;
        if (self.pointerIsOverBar())
            self.fadeToIdle();
    });
}

void CompanionBar::hoverChanged(bool inside) {
    // Both entering and leaving renew an offer's 25 seconds. The 0.2-second collapse scheduled on
    // leaving then meets that pin and keeps retrying until it runs out.
    if (state_.is<State::Suggested>())
        pinnedOpenUntil = addSeconds(barNow(), 25);
    if (!inside) {
        scheduleCollapse(0.2);
        return;
    }
    // No collapse is pending while the pointer stays inside, unless another method schedules one;
    // leaving starts it again.
    cancelCollapse();
    if (!expanded)
        layout(true, true);
}

bool CompanionBar::pointerIsOverBar() const {
    // The negative inset widens the frame by 6 on each side, so a pointer just off the rim still
    // counts: a bar from x = 100 to 300 answers from 94 to 306.
    const Point p = desktop().pointerLocation();
    // A panel never laid out (no screen yet) has no place for the pointer to be.
    if (!panel->frame().isEmpty() && panel->frame().insetBy(-6, -6).contains(p))
        return true;
    // The side bubble counts as part of the bar only for a notice with an action, so the bar does
    // not fold while the pointer is on that bubble.
    return noticeAction && sideLabel->panel->isVisible() &&
           sideLabel->panel->frame().insetBy(-6, -6).contains(p);
}

// --- status label and clock

void CompanionBar::refreshStatusLabel(bool busy) {
    if (const auto* offer = state_.as<State::Suggested>()) {
        statusLabel->setLineBreak(LineBreak::wordWrap);
        statusLabel->setMaxLines(2);
        // Matches the width of 200 that apply() gives the label for an offer, so the text wraps
        // where the label ends.
        statusLabel->setPreferredMaxLayoutWidth(200);
        statusLabel->setLineSpacing(2);
        // Both lines follow the interface's direction, whatever script the meeting's title is in.
        statusLabel->setAlignment(L::language() == "ar" ? TextAlignment::right
                                                        : TextAlignment::left);
        AttributedText text;
        text.runs.push_back(
            {statusText + "\n", Font::system(14, Font::Weight::semibold), Palette::text, 0});
        text.runs.push_back(
            {offer->title, Font::system(12, Font::Weight::medium), Palette::softText, 0});
        statusLabel->setAttributedText(std::move(text));
        return;
    }
    // The same label serves all states, so every setting the offer branch changes has to be set
    // back here.
    statusLabel->setLineBreak(LineBreak::truncateTail);
    statusLabel->setMaxLines(1);
    statusLabel->setPreferredMaxLayoutWidth(std::nullopt);
    statusLabel->setLineSpacing(0);
    statusLabel->setAlignment(TextAlignment::natural);
    // Digits of equal width keep the label from changing size as the recording clock counts.
    statusLabel->setFont(busy ? Font::monospacedDigitSystem(12, Font::Weight::semibold)
                              : Font::monospacedDigitSystem(11, Font::Weight::medium));
    statusLabel->setTextColor(Palette::text);
    setStatusLabelText(statusText);
}

bool CompanionBar::statusPopsOut() const {
    // Vertical content hides the label anyway, and an offer wraps its text over two lines, so
    // neither needs to pop out.
    if (contentVertical() || state_.is<State::Suggested>())
        return false;
    // 250 is the label's greatest width outside an offer; wider text would be cut off with an
    // ellipsis. A notice with an action pops out whatever its length.
    return noticeAction.has_value() || statusLabel->naturalSize().width > 250;
}

// Cuts toward zero, so 59.9 seconds give 59, and the result is negative when the end lies before
// the start. Converting a double outside the integer's range is undefined behaviour, hence the
// clamp before the cast; a result that is not finite gives 0.
std::int64_t CompanionBar::wholeSeconds(Date from, Date to) {
    const double s = std::trunc(secondsSinceEpoch(to) - secondsSinceEpoch(from));
    // Kept inside what the integer and the clock texts can hold.
    constexpr double limit = 9.0e15;
    if (!std::isfinite(s))
        return 0;
    return static_cast<std::int64_t>(std::clamp(s, -limit, limit));
}

// 754 gives "12:34". From one hour on, 3725 gives "1h02" in the compact form for the handle and
// "1:02:05" in the full form. Even the limit in wholeSeconds() makes only 13 digits of hours,
// which fits the buffer.
std::string CompanionBar::clock(std::int64_t s, bool compact) {
    char text[64];
    if (s >= -3599 && s <= 3599) {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else if (compact) {
        std::snprintf(text, sizeof text, "%lldh%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
    }
    return text;
}

void CompanionBar::tickRecordingClock(Date since) {
    // A tick made for another recording, or one arriving after the recording has ended, changes
    // nothing.
    const auto* rec = state_.as<State::Recording>();
    if (!rec || rec->start != since)
        return;
    const Date now = barNow();
    const std::int64_t s = wholeSeconds(since, now);
    handleClock->setText(clock(s, true));
    // While the discard question or a notice has the label, only the handle's clock moves on.
    // statusText stands still meanwhile, and the first tick after the deadline brings it up to
    // date.
    if (now >= discardArmedUntil && now >= noticeUntil) {
        statusText = L::t("bar.recording") + "  " + clock(s, false);
        setStatusLabelText(statusText);
        updateSideLabel();
    }
}

// --- screen following

std::string CompanionBar::shortTarget(const std::string& target) {
    // Shortens the name for the button's title only; the hint and tooltip carry it in full.
    return Text::prefix(target, 32);
}

void CompanionBar::refreshScreenButton() {
    const bool recording = state_.is<State::Recording>();
    // Called from apply(), setScreen() and refreshStrings(), so it has to give the right result in
    // any state, including those in which the button is hidden.
    screenButton->setHidden(!(recording && !screenStatus_.is<ScreenBarStatus::Hidden>()));
    // Cleared first, because only the following look sets a title and an old target must not
    // remain.
    screenButton->setTitleText(std::nullopt);
    screenButton->setEnabled(!screenStatus_.is<ScreenBarStatus::Selecting>());
    const bool following = screenStatus_.isFollowing();
    if (recording)
        handle->layer().setBorderColor(following ? Palette::purple
                                                 : Palette::coral.withAlpha(0.55));
    else
        handle->layer().setBorderColor(Color::white(1, 0.28));
    handleDot->layer().setBackgroundColor(following ? Palette::purple : Palette::coral);
    auto look = [this](PillButton::Role role, double alpha, const std::string& hint) {
        screenButton->setRole(role);
        screenButton->setAlpha(alpha);
        screenButton->hint = hint;
        screenButton->setToolTip(hint);
        screenButton->setAccessibilityLabel(hint);
    };
    using Role = PillButton::Role;
    if (screenStatus_.is<ScreenBarStatus::Available>())
        look(Role::primary, 1.0, L::t("bar.screen.follow"));
    else if (screenStatus_.is<ScreenBarStatus::Selecting>())
        look(Role::neutral, 0.6, L::t("bar.screen.selecting"));
    else if (screenStatus_.is<ScreenBarStatus::Ended>())
        look(Role::neutral, 0.5, L::t("bar.screen.ended"));
    else if (const auto* f = std::get_if<ScreenBarStatus::Following>(&screenStatus_.value)) {
        screenButton->setTitleText(L::t("bar.screen.active", shortTarget(f->target)));
        // The hint is put together from sentences: the full target, the slide count, a line on
        // diagrams if there are any, and how to stop.
        std::string hint = L::t("bar.screen.active", f->target) + ". " +
                           L::t("bar.screen.following", L::slides(f->slides));
        if (f->diagrams)
            hint += ". " + L::t("bar.screen.diagrams");
        hint += ". " + L::t("bar.screen.stopHint");
        look(Role::following, 1.0, hint);
    }
}

void CompanionBar::setScreen(ScreenBarStatus s) {
    // Has to be worked out before the status is overwritten, since it compares the old status with
    // the new one.
    const bool leftHidden =
        screenStatus_.is<ScreenBarStatus::Hidden>() && !s.is<ScreenBarStatus::Hidden>();
    screenStatus_ = std::move(s);
    refreshScreenButton();
    if (screenStatus_.is<ScreenBarStatus::Hidden>()) {
        if (screenConsent) {
            screenConsent->hide();
            screenConsent.reset();
        }
        // With the screen gone, an endless pin set for the consent question has no purpose, so it
        // is dropped and an open bar may fold.
        pinnedOpenUntil = distantPast();
        if (expanded)
            scheduleCollapse(0.2);
    }
    // The hint's text changes with the status, so a hint open on this button is shown again with
    // the new words.
    if (hintBubble->owner == screenButton.get() && !screenButton->isHidden())
        showHint(screenButton->hint, *screenButton);
    if (state_.is<State::Recording>()) {
        // The button has just appeared, so the bar unfolds for 4 seconds to show it. Later changes
        // of status only lay out a bar that is already open.
        if (leftHidden) {
            pinnedOpenUntil = addSeconds(barNow(), 4);
            scheduleCollapse(4);
            layout(true, true);
        } else if (expanded) {
            layout(true, true);
        }
    }
}

void CompanionBar::showHint(const std::string& text, const View& view) {
    if (hidden_)
        return;
    hintBubble->setOwner(&view);
    if (isVertical(edge))
        placeBeside(*hintBubble, bubbleAnchor(view), text, std::nullopt);
    else
        hintBubble->show(text, view, std::nullopt);
}

void CompanionBar::showScreenNotice(const std::string& text) {
    // The hint needs the screen button to point at. Without it the text becomes a notice of its
    // own.
    if (!(state_.is<State::Recording>() && !screenButton->isHidden())) {
        apply(State::attention(text));
        return;
    }
    pinnedOpenUntil = addSeconds(barNow(), 4);
    scheduleCollapse(4);
    if (!expanded)
        layout(true, true);
    // The delay lets the layout begun above bring the button out before the hint is placed against
    // it.
    after(0.35, [text](CompanionBar& self) {
        // Only while the recording still shows the button the hint points at.
        if (!self.state_.is<State::Recording>() || self.screenButton->isHidden())
            return;
        self.showHint(text, *self.screenButton);
        // Hides the bubble only while the screen button still owns it, so a hint the pointer has
        // opened on another button in these 3.5 seconds stays.
        self.after(3.5, [](CompanionBar& bar) {
            if (bar.hintBubble->owner == bar.screenButton.get())
                bar.hintBubble->hide(true);
        });
    });
}

void CompanionBar::showScreenConsent(Callback follow, Callback notNow) {
    // Pinned without an end, because the question waits for an answer; consentDecided(), a hidden
    // screen status or idle takes the pin away.
    pinnedOpenUntil = distantFuture();
    if (!expanded)
        layout(true, true);
    hintBubble->hide(false);
    if (!screenConsent)
        screenConsent = std::make_shared<ScreenConsentBubble>();
    // The delayed work keeps only a weak pointer to this bubble, which lets it tell whether the
    // question was withdrawn during the wait.
    std::shared_ptr<ScreenConsentBubble> asked = screenConsent;
    std::weak_ptr<ScreenConsentBubble> weakAsked = asked;
    after(0.35,
          [weakAsked, follow = std::move(follow), notNow = std::move(notNow)](CompanionBar& self) {
              // Only the question still open, during the recording it was asked in.
              std::shared_ptr<ScreenConsentBubble> bubble = weakAsked.lock();
              // setScreen(), consentDecided() and a change to idle all drop screenConsent. If that
              // happened during the delay, the question is not asked.
              if (!bubble || bubble != self.screenConsent || !self.state_.is<State::Recording>())
                  return;
              std::weak_ptr<CompanionBar> weak = self.weak_from_this();
              auto answer = [weak](const Callback& then) {
                  return [weak, then] {
                      if (auto bar = weak.lock())
                          bar->consentDecided();
                      if (then)
                          then();
                  };
              };
              bubble->onFollow = answer(follow);
              bubble->onNotNow = answer(notNow);
              const View& anchor = self.bubbleAnchor(*self.screenButton);
              if (anchor.window())
                  bubble->show(L::t("bar.screen.consent"), L::t("bar.screen.consent.follow"),
                               L::t("bar.screen.consent.notNow"), anchor, self.edge,
                               bubble->onFollow, bubble->onNotNow);
          });
}

void CompanionBar::consentDecided() {
    if (screenConsent) {
        screenConsent->hide();
        screenConsent.reset();
    }
    // Replaces the endless pin with the present moment, so the collapse in half a second can go
    // through.
    pinnedOpenUntil = barNow();
    scheduleCollapse(0.5);
}

// --- offer and presses

std::optional<std::string> CompanionBar::acceptedLink(const std::optional<std::string>& text) {
    // Returns the text unchanged if it begins with the lower-case scheme and names a host, and
    // nothing otherwise. What stands before the last '@' and after the last ':' is taken off
    // before the host is tested, so an authority of ":443" is refused.
    if (!text)
        return std::nullopt;
    constexpr std::string_view scheme = "https://";
    if (text->compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    const std::string rest = text->substr(scheme.size());
    // The authority ends at the first of these characters, or at the end of the text if there is
    // none, so an '@' or ':' in the path or query is not mistaken for part of it.
    const std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string host = authority.substr(
        0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
    if (host.empty())
        return std::nullopt;
    // Read as unsigned, so bytes above 0x7f do not turn into negative numbers and count as control
    // characters. Spaces, control characters and 0x7f are refused anywhere in the text.
    for (unsigned char c : *text)
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt; // not a URL
    return text;
}

namespace {
// Host and path of an accepted https link (no scheme, no query or fragment).
std::string hostAndPath(const std::string& link) {
    // Relies on acceptedLink() having checked the link: a text shorter than the scheme would make
    // substr throw. The port stays, so "host:8443/room?x=1" after the scheme becomes
    // "host:8443/room".
    std::string rest = link.substr(std::string_view("https://").size());
    // The query and fragment go first, so a slash inside them is not taken for the start of the
    // path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    return authority + (slash == std::string::npos ? "" : rest.substr(slash));
}
} // namespace

void CompanionBar::setSuggestionLink(std::optional<std::string> x) {
    // A refused link clears an earlier one, which empties the title and hides the Join button.
    suggestionURL = acceptedLink(x);
    joinButton->setTitleText(suggestionURL ? std::optional(hostAndPath(*suggestionURL))
                                           : std::nullopt);
    joinButton->setToolTip(suggestionURL.value_or(""));
    joinButton->hint = L::t("bar.join");
    joinButton->setHidden(!(state_.is<State::Suggested>() && suggestionURL));
    if (expanded)
        layout(true, false);
}

void CompanionBar::setLastTime(bool v) {
    if (v == showsLastTime)
        return;
    showsLastTime = v;
    lastTimeButton->setHidden(!(state_.is<State::Suggested>() && v));
    if (expanded)
        layout(true, false);
}

void CompanionBar::updateSuggestion(const std::string& title) {
    if (!state_.is<State::Suggested>())
        return;
    // Changes the offer in place without going through apply(), so its 25 seconds do not start
    // over and its buttons keep their look.
    state_ = State::suggested(title);
    const std::string& shown = state_.as<State::Suggested>()->title;
    suggestionTitle = shown;
    recordButton->setToolTip(L::t("bar.record.titleTooltip", shown));
    refreshStatusLabel(false);
    handle->setAccessibilityLabel(statusText + ". " + shown);
    if (expanded)
        layout(true, true);
}

void CompanionBar::refreshLastTimeStrings() {
    lastTimeButton->setText(L::t("bar.lastTime"));
    lastTimeButton->setAccessibilityLabel(L::t("bar.lastTime"));
    lastTimeButton->refresh(false);
    lastTimeButton->setToolTip(L::t("bar.lastTime.tooltip"));
}

// This press and the similar ones below only hand on to a callback and leave the state as it is.
// With no callback set, a press does nothing.
void CompanionBar::dictatePressed() {
    if (onDictate)
        onDictate();
}
void CompanionBar::recordPressed() {
    if (onRecord)
        onRecord();
}
void CompanionBar::openPressed() {
    if (onOpen)
        onOpen();
}
void CompanionBar::acceptPressed() {
    if (onAccept)
        onAccept();
}
void CompanionBar::screenPressed() {
    if (onScreen)
        onScreen();
}
void CompanionBar::lastTimePressed() {
    if (onLastTime)
        onLastTime();
}

void CompanionBar::joinPressed() {
    if (suggestionURL && openLink)
        openLink(*suggestionURL);
}

void CompanionBar::dismissPressed() {
    // The callback runs while the offer and its link are still in place; both are cleared only
    // afterwards.
    if (onDismissSuggestion)
        onDismissSuggestion();
    suggestionURL.reset();
    apply(State::idle());
    // The press came from a pointer on the bar, and apply() keeps an open bar open under the
    // pointer. This second layout folds it all the same.
    layout(false, true);
}

void CompanionBar::discardPressed() {
    // Only a recording asks for a second press; in other states the discard goes out at once.
    if (!state_.is<State::Recording>()) {
        if (onDiscard)
            onDiscard();
        return;
    }
    const Date now = barNow();
    // The first press arms the button for 4 seconds. Armed at 10, a press at 12 discards, while
    // one at 15 finds the deadline of 14 past and asks again.
    if (now >= discardArmedUntil) {
        discardArmedUntil = addSeconds(now, 4);
        discardButton->setRole(PillButton::Role::armed);
        setStatusLabelText(L::t("bar.discardConfirm"));
        layout(true, true);
        // Takes the question back if no second press came. If the button was armed again
        // meanwhile, the deadline is later and this callback leaves it alone.
        after(4, [](CompanionBar& self) {
            if (self.state_.is<State::Recording>() && barNow() >= self.discardArmedUntil) {
                self.discardButton->setRole(PillButton::Role::destructive);
                self.setStatusLabelText(self.statusText);
                if (self.expanded)
                    self.layout(true, true);
            }
        });
        return;
    }
    // Disarmed before the callback runs, so whatever the callback does meets the button in its
    // normal state.
    discardArmedUntil = distantPast();
    discardButton->setRole(PillButton::Role::destructive);
    if (onDiscard)
        onDiscard();
}

// --- hiding and texts

void CompanionBar::setHidden(bool h) {
    if (h == hidden_)
        return;
    hidden_ = h;
    if (h) {
        // A drag under way is ended first, so it does not carry on behind a hidden panel.
        if (dragging)
            endDrag();
        hintBubble->hide(false);
        sideLabel->hide(false);
        panel->orderOut();
        return;
    }
    // The fold state is kept across hiding, and the layout is redone before the panel comes
    // forward. The side label was hidden separately, so it is asked for last.
    layout(expanded, false);
    panel->orderFront();
    updateSideLabel();
}

void CompanionBar::refreshStrings() {
    dictateButton->setToolTip(L::dictateTooltip());
    dictateButton->setAccessibilityLabel(L::t("bar.dictate.label"));
    openButton->setToolTip(L::t("bar.open.label"));
    openButton->setAccessibilityLabel(L::t("bar.open.label"));
    openButton->hint = L::t("bar.open.label");
    dismissButton->setAccessibilityLabel(L::t("bar.dismiss"));
    refreshScreenButton();
    refreshLastTimeStrings();
    // Applying the state without its action would drop the action and its side bubble, so a notice
    // that has one keeps its old texts. Otherwise this acts like a fresh state, and an offer's 25
    // seconds start over.
    if (!noticeAction)
        apply(state_);
}

// --- previews

void CompanionBar::preview(CompanionState s, std::optional<Action> a) {
    apply(std::move(s), std::move(a));
    // These steps come after apply(), because apply() sets pins and schedules collapses of its
    // own, which would fold the preview.
    pinnedOpenUntil = distantFuture();
    cancelCollapse();
    stopPointerWatch();
    const auto start = mainExecutor().clock().monotonicNow();
    // Stands in for a sound level: it swings between 0.1 and 0.9, about once every 1.26 seconds
    // (2π / 5).
    levelProvider = [start] {
        const double t =
            std::chrono::duration<double>(mainExecutor().clock().monotonicNow() - start).count();
        return float(0.5 + 0.4 * std::sin(5 * t));
    };
    layout(true, false);
    armWaveforms();
}

void CompanionBar::previewFolded(CompanionState s) {
    apply(std::move(s));
    // As in preview(), undone after apply(); here the pin is cleared, since the bar is to be shown
    // folded.
    pinnedOpenUntil = distantPast();
    cancelCollapse();
    stopPointerWatch();
    const auto start = mainExecutor().clock().monotonicNow();
    levelProvider = [start] {
        const double t =
            std::chrono::duration<double>(mainExecutor().clock().monotonicNow() - start).count();
        return float(0.5 + 0.4 * std::sin(5 * t));
    };
    layout(false, false);
    armWaveforms();
}

void CompanionBar::armWaveforms() {
    // apply() has already started the shown waves, so each is stopped first and then started
    // afresh once the layout has been made.
    after(0.3, [](CompanionBar& self) {
        for (const auto& wave : {self.waveform, self.handleWave})
            if (!wave->isHidden()) {
                wave->stop();
                wave->start();
            }
    });
}

bool CompanionBar::showPreview(const std::string& look) {
    const Date now = barNow();
    // Lies 754 seconds back, so the recording looks show 12:34 from the first tick.
    const Date clockStart = addSeconds(now, -754);
    const std::string meet = "Meet – abc-defg-hij";
    if (look == "suggested") {
        // Set before the offer is applied, so apply() finds the link and shows the Join button.
        setSuggestionLink("https://meet.google.com/abc-defg-hij");
        preview(State::suggested(meet));
    } else if (look == "connecting") {
        preview(State::connecting());
    } else if (look == "recording") {
        preview(State::recording(clockStart));
    } else if (look == "dictating") {
        preview(State::dictating());
    } else if (look == "folded-idle") {
        previewFolded(State::idle());
    } else if (look == "folded-suggested") {
        previewFolded(State::suggested(meet));
    } else if (look == "folded-recording") {
        previewFolded(State::recording(clockStart));
    } else if (look == "dragging") {
        preview(State::idle());
        previewDropZones();
    } else if (look == "attention" || look == "held" || look == "retry") {
        // The application's texts fill these looks (see the shell's preview).
        return false;
    } else if (look == "screen-detected" || look == "screen-following" ||
               look == "screen-diagrams" || look == "screen-ended") {
        // The screen status goes first, so that applying the recording shows the screen button
        // with the right look straight away.
        if (look == "screen-detected")
            setScreen(ScreenBarStatus::available());
        else if (look == "screen-ended")
            setScreen(ScreenBarStatus::ended());
        else
            setScreen(ScreenBarStatus::following(7, look == "screen-diagrams", "Google Meet"));
        preview(State::recording(clockStart));
    } else {
        // An unknown name still shows the idle bar, but returns false to tell the caller that the
        // look was not drawn here.
        preview(State::idle());
        return false;
    }
    return true;
}

void CompanionBar::previewDropZones() {
    // With no screen under the pointer there is nowhere to draw the zones, so nothing is shown.
    std::optional<Screen> screen = pointerScreen();
    if (!screen)
        return;
    dropZones->show(*screen, edge);
    // The top zone is highlighted whichever edge the bar is docked to, as an example of a target
    // during a drag.
    dropZones->highlight(CompanionEdge::top);
}

} // namespace korvu::bar
