// The bar's self-test: a real bar, kept off screen, driven through a fixed script on a loop of
// its own, with the real text measurer and pinned fonts.
#include "bar/CompanionBar.h"
#include "bar/EdgeStore.h"
#include "bar/StandInDesktop.h"
#include "core/async/ManualLoop.h"
#include "core/text/L.h"
#include "platform/ui/TextMeasurer.h"
#include "platform/ui/ViewRenderer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace korvu::bar {

using namespace platform;
using State = CompanionState;

namespace {

// The first failure ends the run with exit status 3, so later steps don't run on a state an
// earlier one left broken. std::exit does not unwind the stack, so on this path the locals of
// checkInteractions, its scoped guards included, are not destroyed.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "bar self-test failed: " << message << "\n";
    std::cerr.flush();
    std::exit(3);
}

// The message states the rule that should hold, so a failure line names the behaviour that broke.
void check(bool ok, const std::string& message) {
    if (!ok)
        fail(message);
}

// Signed seconds from now to d: a pin 30 s in the future gives 30, one that passed 2 s ago gives
// -2.
double ahead(Date d, Date now) {
    return secondsSinceEpoch(d) - secondsSinceEpoch(now);
}

} // namespace

// Either source is enough. The variable counts only when it is exactly "1", so "true" or "0"
// leaves the answer to the desktop, and an unset variable is caught by the null test before a
// string is made from it.
bool reduceMotionWanted() {
    const char* v = std::getenv("KORVU_REDUCE_MOTION");
    return desktop().reduceMotion() || (v && std::string(v) == "1");
}

// Runs one bar through twelve numbered sections that inherit each other's state, so their order
// matters: section 5, for instance, needs the recording begun in section 4. Both require and check
// end the process when they fail, so reaching the last lines means that every condition tested on
// the way held.
void CompanionBar::checkInteractions() {
    // Taken before a bar exists, because setEdge in section 5 stores the edge it is given. The
    // returned function puts the earlier store back and is called as the very last step.
    std::function<void()> restore = EdgeStore::useTemporaryEdgeStore();
    const bool still = reduceMotionWanted();
    ScopedDesktop scopedDesktop(std::make_shared<StandInDesktop>(still));
    ManualLoop loop;
    loop.manualClock().setWallStart(std::chrono::system_clock::now());
    // The loop is declared first, so it outlives this guard. The bar is made after both, which
    // puts the work it schedules on this loop, where the script decides when time passes.
    ScopedMainExecutor scopedLoop(loop);
    auto runLoop = [&loop](double s) {
        loop.advance(
            std::chrono::duration_cast<Executor::Duration>(std::chrono::duration<double>(s)));
    };
    // A function rather than a stored date, so each comparison reads the bar's clock afresh after
    // the loop has moved on.
    auto now = [] { return barNow(); };
    // For conditions the script depends on, where check is for the behaviour under test. The
    // prefix tells the two apart in the output.
    auto require = [](bool ok, const char* what) {
        if (!ok)
            fail(std::string("set-up did not hold: ") + what);
    };
    // The language is a global setting that the script switches several times, so the caller's
    // choice is kept and put back at the end.
    const std::string previousLanguage = L::language();
    // A made-up visible frame with its bottom at 80 and its top at 900. Section 5 counts from that
    // 80.
    const Rect visible = makeRect(0, 80, 1440, 820);
    const std::string meetLink = "https://meet.google.com/abc-defg-hij";

    std::shared_ptr<CompanionBar> bar = CompanionBar::make();
    bar->setHidden(true);

    // 1. Hover labels.
    bar->setSuggestionLink(meetLink);
    bar->apply(State::suggested("Synthetic planning"));
    require(!bar->joinButton->isHidden() && ahead(bar->pinnedOpenUntil, now()) > 24,
            "the offer shows its join link and pin");
    // Cuts the pin to nothing, so the next check can pass only if entering sets it again.
    bar->pinnedOpenUntil = now();
    bar->hoverChanged(true);
    require(ahead(bar->pinnedOpenUntil, now()) > 24, "entering renews the offer's pin");
    bar->hoverChanged(false);
    require(ahead(bar->pinnedOpenUntil, now()) > 24, "leaving renews the offer's pin");
    bar->recordButton->onHover(true);
    check(bar->hintBubble->owner == bar->recordButton.get(),
          "the label is claimed on the first hover");
    check(bar->hintBubble->panel->isVisible() && bar->hintBubble->owner,
          "the label shows on the first hover");
    // No loop time passes between leaving this button and entering the next, so the label's delay
    // cannot run out here. The label must still belong to the first button for the second to take
    // it over without a gap.
    bar->recordButton->onHover(false);
    check(bar->hintBubble->owner == bar->recordButton.get() && bar->hintBubble->panel->isVisible(),
          "leaving a button keeps the label for a moment");
    bar->openButton->onHover(true);
    check(bar->hintBubble->owner == bar->openButton.get() && bar->hintBubble->panel->isVisible(),
          "the next button takes the label over without a gap");
    bar->hintBubble->hide(false);
    check(!bar->hintBubble->panel->isVisible() || !bar->hintBubble->owner,
          "an explicit hide takes the label down");

    // 2. Reminder of earlier notes.
    const std::string weekly = "Weekly planning · starts in 5 min";
    bar->apply(State::suggested(weekly));
    check(bar->lastTimeButton->isHidden(), "an offer without earlier notes shows no reminder");
    // Arabic covers the right-to-left layout. English comes last, so the bar's own words are back
    // in English when the loop ends.
    for (const char* language : {"ar", "en"}) {
        L::setLanguage(language);
        // Puts the bar's words into the language just set before anything is measured. The card is
        // then sized without the reminder to give a baseline for the same language.
        bar->refreshStrings();
        bar->setLastTime(false);
        const Rect f0 = bar->panelFrame(true, visible);
        // The taller of the status stack plus 26 and the whole content, plus 12. A stack of 40 and
        // content of 60 give max(66, 60) + 12 = 78. Rounding up to whole points first is what lets
        // the check below use exact equality.
        const double expected = std::max(std::ceil(bar->statusStack->fittingSize().height) + 26,
                                         std::ceil(bar->content->fittingSize().height)) +
                                12;
        check(f0.height() == expected,
              std::string("a card without the reminder keeps its height in ") + language);
        bar->setLastTime(true);
        check(!bar->lastTimeButton->isHidden(),
              std::string("an offer with earlier notes shows the reminder in ") + language);
        const Rect f1 = bar->panelFrame(true, visible);
        check(f1.width() == f0.width(),
              std::string("the reminder leaves the card's width alone in ") + language);
        // One line of the reminder's own font (the pinned Arabic face stands taller than 20).
        const double oneLine =
            6 + std::max(20.0, bar->lastTimeButton->intrinsicContentSize().value_or(Size{}).height);
        // The growth must be more than nothing and at most 6 plus the line's height, with 20 as
        // the least height allowed for. A reminder 18 high may add up to 26, one 24 high up to 30.
        check(f0.height() < f1.height() && f1.height() <= f0.height() + oneLine,
              std::string("the reminder adds one short line in ") + language);
        // Measures the words alone, so the capsule's padding does not count towards the limit of
        // 200.
        const TextMetrics title =
            textMeasurer().measure(bar->lastTimeButton->attributedTitle(), TextOptions{});
        check(std::ceil(title.size.width) <= 200,
              std::string("the reminder fits under the call's name in ") + language);
        // Lays the column out first, since the edges read below would otherwise be those of an
        // earlier layout.
        bar->statusColumn->layoutSubtreeIfNeeded();
        // The alignment rect marks where the words begin, the frame where the capsule begins.
        // Comparing frames would line up the capsule with the text above and push the words
        // inwards.
        const double reminderLeft = bar->lastTimeButton->alignmentRect().minX();
        check(reminderLeft == bar->statusLabel->alignmentRect().minX() &&
                  reminderLeft > bar->lastTimeButton->frame().minX(),
              std::string("the reminder's words start where the lines above do, its capsule a "
                          "little before, in ") +
                  language);
    }
    L::setLanguage("en");
    bool askedForPage = false;
    bar->onLastTime = [&askedForPage] { askedForPage = true; };
    bar->lastTimePressed();
    check(askedForPage, "pressing the reminder asks for the event's page");
    bar->apply(State::attention("Typed 3 words."));
    check(bar->lastTimeButton->isHidden(), "the reminder leaves with the card");
    // setLastTime is not called again here: the reminder's flag has to outlive the attention state
    // and take effect when an offer returns.
    bar->apply(State::suggested(weekly));
    check(!bar->lastTimeButton->isHidden(), "the reminder comes back with the offer");
    bar->setLastTime(false);
    check(bar->lastTimeButton->isHidden(), "an offer taken down takes the reminder with it");

    // 3. Dismiss circle and links.
    {
        const Rect r = bar->state().is<State::Suggested>() ? makeRect(12, 0, 268, 60)
                                                           : makeRect(0, 0, 280, 72);
        // With the offer's rect of 12, 0, 268, 60 the corner arc is centred at (12 + 18, 60 - 18)
        // = (30, 42). The circle is 22 wide, so its own centre is its origin plus 11, and that
        // point must lie 18 from (30, 42), to the left and above.
        const Point d = bar->dismissFrame(r);
        const Point c{r.minX() + 18, r.maxY() - 18};
        const Point centre{d.x + 11, d.y + 11};
        require(std::abs(std::hypot(centre.x - c.x, centre.y - c.y) - 18) <= 0.01 &&
                    centre.x < c.x && centre.y > c.y,
                "the dismiss circle sits on the card's corner arc");
        bar->dismissButton->setFrame({d, {22, 22}});
        // Drawn at scale 2, so the 22-point button should give 44 pixels a side and a half of 22.
        // The loop below finds the brightness-weighted centre of the drawing, which shows where
        // the cross really lands whatever its frame says.
        const Bitmap b = viewRenderer().render(*bar->dismissButton, 2);
        const double half = b.width / 2.0;
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x) {
                // Pixel centres, not corners: over 44 pixels the first and last lie at 0.5 and
                // 43.5, which average to exactly 22. Without the halves, a centred cross would
                // measure half a pixel off.
                const double cx = x + 0.5, cy = y + 0.5;
                // Leaves out what lies beyond 70% of the radius, 15.4 pixels when half is 22, so
                // the circle's rim cannot pull the average.
                if (std::hypot(cx - half, cy - b.height / 2.0) > 0.7 * half)
                    continue;
                const Color px = b.color(x, y);
                // Luminance with the Rec. 709 weights, scaled by alpha so that transparent pixels
                // count for little.
                const double bright =
                    px.alpha * (0.2126 * px.red + 0.7152 * px.green + 0.0722 * px.blue);
                // Drops the dim background from the average: a brightness of 0.15 weighs nothing,
                // one of 0.9 weighs 0.7.
                const double w = std::max(0.0, bright - 0.2);
                sum += w, sx += w * cx, sy += w * cy;
            }
        // Has to come before the next two checks, which divide by sum. A blank drawing ends the
        // run here.
        check(sum > 0, "the dismiss circle draws its cross");
        // The tolerance is a tenth of a pixel, or 0.05 points at scale 2.
        check(std::abs(sx / sum - half) <= 0.1, "the cross is centred across the dismiss circle");
        check(std::abs(sy / sum - b.height / 2.0) <= 0.1,
              "the cross is centred down the dismiss circle");
        bool dismissed = false;
        bar->onDismissSuggestion = [&dismissed] { dismissed = true; };
        bar->dismissPressed();
        require(dismissed && bar->state().is<State::Idle>() && !bar->expanded,
                "dismissing takes the offer down");
        // The check wants no URL at all, so a refused link must not leave an earlier one in place
        // either.
        bar->setSuggestionLink("javascript:alert(1)");
        require(!bar->suggestionURL, "a script link is refused");
    }

    // 4. Notices while recording.
    bar->apply(State::connecting());
    require(bar->expanded && !bar->spinner->isHidden() && bar->statusDot->isHidden() &&
                bar->waveform->isHidden() && bar->recordButton->isHidden() &&
                bar->acceptButton->isHidden() && bar->discardButton->isHidden(),
            "connecting shows the spinner alone");
    bar->apply(State::recording(now()));
    require(bar->spinner->isHidden() && !bar->acceptButton->isHidden(), "recording shows Finish");
    // While recording, a notice changes the text and leaves the state and its Finish button in
    // place. The same call outside a recording becomes a state of its own, as section 6 shows.
    bar->notice("Ten minutes left");
    check(bar->statusLabel->text() == "Ten minutes left",
          "a notice replaces the recording's status text");
    check(bar->state().is<State::Recording>(), "a notice leaves the recording state alone");
    check(!bar->acceptButton->isHidden() && bar->expanded,
          "a notice keeps Finish and opens the bar");
    check(bar->noticeUntil > now(), "a notice holds the clock back while it shows");

    // 5. Screen following and docking.
    bar->setScreen(ScreenBarStatus::following(2, false, "Planning window"));
    // This section runs on the recording state left by section 4.
    require(bar->screenButton->role() == PillButton::Role::following &&
                bar->screenButton->titleText().value_or("").find("Planning window") !=
                    std::string::npos,
            "the screen button follows");
    for (CompanionEdge e :
         {CompanionEdge::left, CompanionEdge::right, CompanionEdge::top, CompanionEdge::bottom}) {
        bar->setEdge(e);
        // Even on the left and right edges the content stays horizontal while a recording runs.
        require(bar->state().is<State::Recording>() && !bar->contentVertical(),
                "a recording runs across on every edge");
    }
    bar->setEdge(CompanionEdge::bottom);
    require(bar->panelFrame(true, visible).height() == 32, "the recording card is 32 high");
    // Ends on the bottom edge, which the positions checked next depend on.
    for (CompanionEdge e :
         {CompanionEdge::left, CompanionEdge::top, CompanionEdge::right, CompanionEdge::bottom}) {
        bar->setEdge(e);
        require(EdgeStore::rememberedEdge() == e, "the edge is remembered");
    }
    {
        // Both forms must start at 80 + 10 = 90. The folded panel is larger than the handle it
        // holds, so the handle's offset inside it is added: a panel at 84 with the handle 6 up
        // would give 90.
        const Rect open = bar->panelFrame(true, visible);
        const Rect folded = bar->panelFrame(false, visible);
        require(open.minY() == 90 && folded.minY() + bar->handleRect().minY() == 90,
                "the bottom bar stands 10 above the visible frame");
    }

    // 6. Notices outside a recording.
    bar->pinnedOpenUntil = distantFuture();
    bar->panel->setFrame({{-10000, -10000}, bar->panel->frame().size});
    bar->apply(State::idle());
    // The pin was set to the distant future just before, so a pin in the past proves that idle
    // cleared it.
    require(!bar->expanded && bar->pinnedOpenUntil < now() && bar->screenButton->isHidden(),
            "idle folds and unpins");
    // The notice in section 4 had moved this date ahead of now. Left there, it would hold back the
    // clock of the next recording.
    check(bar->noticeUntil == distantPast(), "a new state clears the notice");
    // A tick can arrive after its recording has ended. It carries a start 109 s back and must not
    // write a time over the idle text.
    bar->tickRecordingClock(now() - std::chrono::seconds(109));
    check(bar->statusLabel->text() == L::t("bar.idle") && bar->statusText == L::t("bar.idle"),
          "a late clock tick leaves the idle text alone");
    {
        const Date start = now();
        bar->apply(State::recording(start));
        // This start is an hour before that of the running recording. Had the tick been accepted,
        // the handle would show an "h" or the status text would read 1:00:0 and a digit, which is
        // what the check looks for.
        bar->tickRecordingClock(start - std::chrono::seconds(3600));
        check(bar->handleClock->text().find('h') == std::string::npos &&
                  bar->statusLabel->text().find("1:00:0") == std::string::npos,
              "a tick from an earlier recording is dropped");
    }
    bar->apply(State::idle());
    bar->notice("Nothing to paste yet");
    check(bar->state() == State::attention("Nothing to paste yet"),
          "outside a recording a notice is an ordinary attention state");
    const std::string sentence =
        "3 words ready. Press Control + Option + V to paste them where your cursor is.";
    bar->apply(State::attention(sentence));
    check(bar->statusPopsOut() && bar->statusLabel->isHidden(),
          "a long notice leaves the bottom bar and pops out");
    check(ahead(bar->pinnedOpenUntil, now()) > 4.5,
          "a sentence to act on stays long enough to read");
    {
        // prepare lays the bubble out for a text and an optional key and returns its size, so
        // wrapping can be judged from the height.
        const Size s = bar->sideLabel->prepare(sentence, std::nullopt);
        check(s.height > 40 && s.width <= bar->sideLabel->maximumTextWidth + 30,
              "the popped notice wraps onto a second line");
        const double h = bar->hintBubble->prepare("Record", std::nullopt).height;
        check(h < 30, "a button hint stays on one line");
        const double h2 = bar->sideLabel->prepare("Record", std::nullopt).height;
        check(h2 > h + 4, "a popped notice reads larger than a button hint");
    }

    // 7. A notice with a key.
    int presses = 0;
    // The middle value is the busy flag, false for a key that can be pressed. Section 9 sets it to
    // true.
    const Action retry{L::t("dictation.retry"), false, [&presses] { ++presses; }};
    bar->apply(State::attention("Typed 3 words."), retry);
    // The same few words without a key stay inside the bar in section 10, so it is the key that
    // makes them pop out here.
    check(bar->statusPopsOut() && bar->statusLabel->isHidden(),
          "a notice with a key always pops out");
    check(ahead(bar->pinnedOpenUntil, now()) > 10,
          "a notice with a key stays long enough to reach for it");
    for (const char* language : {"en", "ar"}) {
        L::setLanguage(language);
        const std::string tr = L::t("dictation.retrying", L::about(30));
        // The height without a key is the baseline for the growth checked below. In the second
        // round the bubble still holds the first round's key, so this call also has to take a key
        // away again.
        const double h0 = bar->sideLabel->prepare(tr, std::nullopt).height;
        check(bar->sideLabel->panel->ignoresMouseEvents() && bar->sideLabel->actionKey->isHidden(),
              std::string("a notice without a key ignores the pointer in ") + language);
        const Size s1 = bar->sideLabel->prepare(tr, retry);
        const Rect k = bar->sideLabel->actionKey->frame();
        check(!bar->sideLabel->panel->ignoresMouseEvents() &&
                  !bar->sideLabel->actionKey->isHidden(),
              std::string("a notice with a key takes clicks in ") + language);
        check(s1.height >= h0 + 36, std::string("the bubble grows to hold the key in ") + language);
        // In a bubble 240 wide the key must lie between 16 and 224, with its middle between 119
        // and 121.
        check(k.minX() >= 16 && k.maxX() <= s1.width - 16 && std::abs(k.midX() - s1.width / 2) <= 1,
              std::string("the key sits centred inside the bubble in ") + language);
        check(k.height() == 36 && k.width() >= 112,
              std::string("the key is full size in ") + language);
    }
    L::setLanguage("en");
    bar->sideLabel->prepare("Typed 3 words.", retry);
    bar->sideLabel->actionKey->performClick();
    check(presses == 1, "pressing the key does what it offers");

    // 8. The countdown line on a bubble with its own clock.
    {
        // A separate bubble whose clock, pause and expiry are all supplied here, so the line can
        // be stepped by hand without running the loop.
        std::shared_ptr<HintBubble> bubble = HintBubble::make(HintBubble::Style::notice);
        Date clockNow = Date{};
        bool paused = false;
        int expired = 0;
        bubble->now = [&clockNow] { return clockNow; };
        bubble->isPaused = [&paused] { return paused; };
        bubble->onExpire = [&expired] { ++expired; };
        const Action idleKey{L::t("dictation.retry"), false, [] {}};
        bubble->prepare(L::t("dictation.stillWaiting"), idleKey);
        // The steps below follow one ten-second line: 4 s make 0.4, 30 s paused add nothing, 5 s
        // more make 0.9, a clock set back adds nothing, and the last 1.5 s carry it past the end.
        bubble->startCountdown(10);
        clockNow += std::chrono::seconds(4);
        bubble->tickCountdown();
        check(std::abs(bubble->countdownFraction() - 0.4) <= 0.001 &&
                  bubble->timelineFill->frame().minX() == 0,
              "the line fills with time, from the left");
        paused = true;
        // A paused tick still has to take note of the time. Otherwise these 30 s would be counted
        // together with the next 5, and the line would be full instead of at 0.9.
        clockNow += std::chrono::seconds(30);
        bubble->tickCountdown();
        check(std::abs(bubble->countdownFraction() - 0.4) <= 0.001 && expired == 0,
              "the line holds while the pointer is on the notice");
        paused = false;
        clockNow += std::chrono::seconds(5);
        bubble->tickCountdown();
        check(std::abs(bubble->countdownFraction() - 0.9) <= 0.001 && expired == 0,
              "the line carries on where it stopped");
        // The step back counts as zero but becomes the new point to measure from. That is why the
        // next 1.5 s bring 9 s up to 10.5, although the clock still reads earlier than its highest
        // value.
        clockNow -= std::chrono::seconds(20);
        bubble->tickCountdown();
        check(std::abs(bubble->countdownFraction() - 0.9) <= 0.001,
              "a clock set back never runs the line backwards");
        clockNow += std::chrono::milliseconds(1500);
        bubble->tickCountdown();
        // The timer must be gone as well, so that no later tick can report the end a second time.
        check(bubble->countdownElapsed >= bubble->countdownTotal && expired == 1 &&
                  !bubble->hasCountdownTimer(),
              "a full line ends the notice once");
        L::setLanguage("ar");
        const double w = bubble->prepare(L::t("dictation.stillWaiting"), idleKey).width;
        // Starts again from zero on the bubble that has just expired. At three tenths the fill
        // must touch the right edge while its left edge is still clear of 0.
        bubble->startCountdown(10);
        clockNow += std::chrono::seconds(3);
        bubble->tickCountdown();
        const Rect fill = bubble->timelineFill->frame();
        check(std::abs(fill.maxX() - w) <= 1 && fill.minX() > 0,
              "in Arabic the line fills from the right");
        bubble->stopCountdown();
        L::setLanguage("en");
    }

    // 9. Busy keys.
    bar->apply(State::attention("Typed 3 words."), Action{L::t("dictation.retry"), false, [] {}});
    // The pin is set to the distant future because the line decides when this notice ends. A dated
    // pin would go on running while the pointer holds the line.
    check(bar->sideLabel->hasCountdownTimer() && bar->pinnedOpenUntil == distantFuture(),
          "a notice with a key waits for its line, not a clock");
    int busyPresses = 0;
    const Action busy{L::t("dictation.retry"), true, [&busyPresses] { ++busyPresses; }};
    bar->apply(State::attention(L::t("dictation.reaching")), busy);
    // With no line and no dated pin, neither of the two timers can take the notice away while the
    // work behind the key goes on.
    check(bar->noticeAction && bar->noticeAction->busy && !bar->sideLabel->hasCountdownTimer() &&
              bar->pinnedOpenUntil == distantFuture() && bar->statusPopsOut(),
          "a busy notice stays without a line");
    bar->sideLabel->prepare(L::t("dictation.reaching"), busy);
    check(bar->sideLabel->actionKey->showsSpinner() && !bar->sideLabel->actionKey->isEnabled() &&
              bar->sideLabel->timeline->isHidden(),
          "a busy key spins and has no line");
    // The spinner says nothing to a screen reader, so the key takes the notice's text as its label
    // while it is busy and goes back to its own title afterwards.
    check(bar->sideLabel->actionKey->accessibilityLabel() == L::t("dictation.reaching"),
          "VoiceOver hears what a busy key is doing");
    // Refreshing must carry the key through along with the words; if it were dropped, the notice
    // would lose its busy flag and its open-ended pin.
    bar->refreshStrings();
    check(bar->noticeAction && bar->noticeAction->busy && bar->pinnedOpenUntil == distantFuture() &&
              bar->statusPopsOut(),
          "refreshing the bar's words keeps a notice with a key");
    bar->sideLabel->actionKey->performClick();
    check(busyPresses == 0, "a busy key takes no second press");
    // The same bubble goes from busy to ready, so the spinner, the disabled key and the hidden
    // line each have to be undone.
    bar->sideLabel->prepare(L::t("dictation.stillWaiting"),
                            Action{L::t("dictation.retry"), false, [] {}});
    check(!bar->sideLabel->actionKey->showsSpinner() && bar->sideLabel->actionKey->isEnabled() &&
              !bar->sideLabel->timeline->isHidden(),
          "a failed try gives the key and the line back");
    check(bar->sideLabel->actionKey->accessibilityLabel() == L::t("dictation.retry"),
          "VoiceOver hears the key's word again");
    for (const char* language : {"en", "ar"}) {
        L::setLanguage(language);
        const std::string title = L::t("dictation.openDictation");
        bar->sideLabel->prepare(L::t("dictation.tryFromApp"), Action{title, false, [] {}});
        const TextMetrics words = textMeasurer().measure(
            AttributedText::plain(title, Font::system(14, Font::Weight::semibold)), TextOptions{});
        // Leaves 12 on each side of the word: one 100 wide needs a key of at least 124. Both
        // languages are tried because the word's width differs.
        check(bar->sideLabel->actionKey->frame().width() >= words.size.width + 24,
              std::string("the Open Dictation key holds its word in ") + language);
    }
    L::setLanguage("en");

    // 10. Short notices and folding.
    bar->apply(State::idle());
    check(!bar->sideLabel->hasCountdownTimer(), "another state stops the line");
    bar->apply(State::attention("Typed 3 words."));
    check(!bar->statusPopsOut() && !bar->statusLabel->isHidden(),
          "a short notice stays in the bar");
    check(!bar->noticeAction, "a later notice without a key drops it");
    check(ahead(bar->pinnedOpenUntil, now()) <= 3, "a few words keep the three-second notice");
    bar->layout(true, false);
    // A copy of the state, to compare with once the fold is under way.
    const CompanionState shortNotice = bar->state();
    bar->fold();
    // Folding keeps the notice's state until the animation ends, so its words don't change while
    // the card is still in view. With reduced motion there is no such moment to catch, and only
    // the end is checked.
    if (!still) {
        runLoop(0.05);
        check(bar->state() == shortNotice && !bar->card->isHidden(),
              "an expired notice is still folding before it turns idle");
    }
    runLoop(0.67);
    check(bar->state().is<State::Idle>() && bar->card->isHidden(), "the folded notice ends idle");

    // 11. Layout and the shape run.
    bar->setEdge(CompanionEdge::bottom);
    bar->apply(State::suggested(weekly));
    bar->setLastTime(true);
    bar->layout(true, false);
    // The offer with its reminder is laid out first, so these states start from a taller card and
    // must centre their text without anything left over from it.
    for (const CompanionState& s : {State::connecting(), State::recording(now()), State::idle()}) {
        bar->apply(s);
        bar->layout(true, false);
        bar->content->layoutSubtreeIfNeeded();
        // Converted into the content's coordinates so that the two middles can be compared. The
        // height is checked too, since a stretched label could share the middle while its text sat
        // elsewhere.
        const Rect label =
            bar->statusLabel->convert(bar->statusLabel->bounds(), bar->content.get());
        const Rect stack = bar->content->bounds();
        const double intrinsic = bar->statusLabel->intrinsicContentSize().value_or(Size{}).height;
        check(!bar->statusLabel->isHiddenOrHasHiddenAncestor() &&
                  std::abs(label.midY() - stack.midY()) <= 1 &&
                  std::abs(label.height() - intrinsic) <= 1,
              "the status text is centred in the bar while " + s.description());
        if (s.is<State::Connecting>()) {
            // Trims the label's alignment insets, so the 12 points of room are measured from the
            // word itself and not from its frame.
            const Rect aligned = bar->statusLabel->convert(
                bar->statusLabel->bounds().inset(bar->statusLabel->alignmentRectInsets()),
                bar->content.get());
            check(stack.maxX() >= aligned.maxX() + 12,
                  "the connecting word keeps room before the bar's end");
        }
    }
    if (!still) {
        bar->apply(State::idle());
        bar->layout(true, false);
        {
            // A layer's position is that of its anchor point: a frame at x 10, 200 wide, with an
            // anchor of 0.5 needs a position of 110. A mismatch would make the card jump when a
            // run begins.
            const LayerState l = bar->card->layer().model();
            const Rect f = bar->card->frame();
            check(l.position.x == f.minX() + f.width() * l.anchorPoint.x &&
                      l.position.y == f.minY() + f.height() * l.anchorPoint.y &&
                      l.bounds.size == f.size,
                  "the card's layer hangs where its frame says");
        }
        // The card's frame is relative to the panel, and the panel itself changes for the run.
        // Adding its origin gives screen positions that can be compared before and after.
        const Rect i0 = bar->card->frame().offsetBy(bar->panel->frame().origin);
        bar->apply(State::dictating());
        const Rect i1 = bar->card->frame().offsetBy(bar->panel->frame().origin);
        const Rect p = bar->panel->frame();
        check(!(i1.size == i0.size), "dictating changes the card's shape");
        // The window has to hold both shapes until the run ends, or the larger one would be cut
        // off at its edge.
        check(p.contains(i0) && p.contains(i1), "the window covers both shapes for the run");
        // The tests below go in order through a missing animation, missing ends and a value that
        // is not a Size, so nothing is dereferenced before it is known to be there.
        const BasicAnimation* size = bar->card->layer().animation("bounds.size");
        check(size && size->from && size->to && std::get_if<Size>(&*size->from) &&
                  *std::get_if<Size>(&*size->from) == i0.size && std::get_if<Size>(&*size->to) &&
                  *std::get_if<Size>(&*size->to) == i1.size,
              "the card runs from the idle shape to the dictating one");
        // The content already has its final frame while the card is still changing shape, so the
        // actions do not slide along with it.
        check(bar->content->convertToWindow(bar->content->bounds()) == bar->card->frame(),
              "the dictating actions wait where they will rest");
        runLoop(0.5);
        check(bar->panel->frame().size == bar->card->frame().size &&
                  !bar->card->layer().hasAnimations(),
              "the run ends with the window fitted to the card");
        // The second call repeats the first with the fold already running. It must neither finish
        // the fold at once nor bring the card back.
        bar->layout(false, true);
        bar->layout(false, true);
        check(!bar->card->isHidden() && bar->handle->isHidden(),
              "a fold asked for again carries on");
        runLoop(0.62);
        check(bar->card->isHidden() && !bar->handle->isHidden(), "the fold ends on the handle");
    }

    // 12. End.
    bar->setLastTime(false);
    bar->apply(State::idle());
    bar->setEdge(CompanionEdge::right);
    require(bar->panelFrame(true, visible).width() >= 40, "the idle card has room");
    // Stops the pending collapse and the pointer watch while the bar still exists to be asked.
    bar->cancelCollapse();
    bar->stopPointerWatch();
    L::setLanguage(previousLanguage);
    bar.reset();
    loop.runUntilIdle();
    // One line of JSON for whoever started the test, printed only when every step before it has
    // held. std::endl flushes it at once.
    std::cout << "{\"companionInteractions\":\"passed\",\"captureStarted\":false}" << std::endl;
    restore();
}

} // namespace korvu::bar
