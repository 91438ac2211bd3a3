/*
 * Drives a companion bar and its bubbles through states, notices, drags and hovers without a real
 * screen or real waiting, then reads back the frames, texts and flags they end up with. The
 * fixture installs a fake desktop, a fake text measurer, an in-memory edge store and a hand-driven
 * loop first, because a bar takes its surroundings from what is installed when it is made. A test
 * then builds a bar, feeds it a state, pointer position or call, and moves time with advance(),
 * which is when delayed folding, hints and countdowns happen. Rectangles are in screen points with
 * y growing upwards, so expected positions can be worked out from the screen and its visible
 * frame.
 */
#include "bar/CompanionBar.h"
#include "bar/EdgeStore.h"
#include "bar/Palette.h"
#include "core/async/ManualLoop.h"
#include "core/text/L.h"
#include "platform/ui/FakeDesktop.h"
#include "platform/ui/FakeTextMeasurer.h"
#include "platform/ui/PangoTextMeasurer.h"
#include "platform/ui/TextMeasurer.h"
#include "platform/ui/ViewRenderer.h"

#include <gtest/gtest.h>

namespace korvu::bar {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using State = CompanionState;

// A bar on one 1440 × 900 screen (visible frame (0, 80, 1440, 820)) with the fake measurer, a
// ManualLoop as the main executor, an edge store in memory and the English texts.
class CompanionBarTest : public ::testing::Test {
protected:
    // The fakes are already installed by the member initialisers when this body runs, so it only
    // adjusts objects the scopes share.
    CompanionBarTest() {
        // A fixed wall time keeps clocks and pins independent of when the tests run.
        loop.manualClock().setWallStart(std::chrono::system_clock::from_time_t(1'700'000'000));
        fakeDesktop->screenList = {screen};
        // This point lies outside both screens used here, so no bar counts as hovered until a test
        // moves the pointer onto it.
        fakeDesktop->pointer = {-5000, -5000};
        // With reduced motion, folding and the change of state that follows it need no animation
        // time. The keyless notice test switches it off to see the step in between.
        fakeDesktop->reduceMotionOn = true;
    }
    // The edge store and the language are global, so both are put back here; otherwise a test that
    // stores an edge or switches to Arabic would change the ones after it.
    ~CompanionBarTest() override {
        restoreEdges();
        L::setLanguage("en");
    }

    // Takes no arguments: whatever should differ at birth, such as a stored edge or the language,
    // has to be set before the call.
    std::shared_ptr<CompanionBar> makeBar() {
        auto bar = CompanionBar::make();
        return bar;
    }
    // The same clock the bar reads, so a recording started at now() begins at 0:00 and moves on
    // only with advance().
    Date now() { return barNow(); }
    // Runs whatever falls due within the span before it returns, so a check right after it sees
    // the outcome. Checks around a deadline keep a margin of about 0.1 s on either side.
    void advance(double seconds) {
        loop.advance(
            std::chrono::duration_cast<Executor::Duration>(std::chrono::duration<double>(seconds)));
    }

    // Members are built in this order and destroyed in reverse: the loop comes before the executor
    // scope made from it, and the fake desktop before the scope that installs it.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    // The visible frame leaves out the bottom 80 points. Its middle is therefore (720, 490), not
    // the screen's (720, 450), and the expected positions below are counted from there.
    Screen screen{makeRect(0, 0, 1440, 900), makeRect(0, 80, 1440, 820), 2};
    std::shared_ptr<FakeDesktop> fakeDesktop = std::make_shared<FakeDesktop>();
    ScopedDesktop desktopScope{fakeDesktop};
    ScopedTextMeasurer measurerScope{std::make_shared<FakeTextMeasurer>()};
    // Holds the function that puts the previous store back. Whoever replaces it must call it
    // first, or the way back to the previous store is lost.
    std::function<void()> restoreEdges = EdgeStore::useTemporaryEdgeStore();
};

// The bar follows the pointer to another screen: by looking every 0.4 s where the desktop
// cannot tell of pointer moves, else only when told of one, so a still pointer costs nothing.
TEST_F(CompanionBarTest, FollowsThePointersScreenByLookingOrWhenToldOfAMove) {
    const Screen second{makeRect(1440, 0, 1280, 800), makeRect(1440, 0, 1280, 800), 1};
    fakeDesktop->screenList = {screen, second};
    fakeDesktop->pointer = {700, 450};
    for (bool announces : {false, true}) {
        SCOPED_TRACE(announces ? "told of moves" : "looking");
        // Set before the bar is made, so the bar can choose between looking and listening from the
        // start.
        fakeDesktop->announcesPointer = announces;
        auto bar = makeBar();
        advance(1);
        ASSERT_TRUE(screen.frame.contains(bar->panel->frame().origin));
        fakeDesktop->pointer = {2000, 400}; // unannounced
        // Half a second is longer than one 0.4 s interval, so a looking bar has moved by now,
        // while a listening one must still be on the first screen.
        advance(0.5);
        EXPECT_EQ(second.frame.contains(bar->panel->frame().origin), !announces);
        if (announces) {
            // An announced move takes effect at once: no time is advanced before the check.
            fakeDesktop->movePointer({2100, 400});
            EXPECT_TRUE(second.frame.contains(bar->panel->frame().origin));
        }
        // Back to the first screen, which also leaves the pointer where the next pass expects it.
        fakeDesktop->movePointer({700, 450});
        advance(0.5);
        EXPECT_TRUE(screen.frame.contains(bar->panel->frame().origin));
    }
}

TEST_F(CompanionBarTest, EachStateShowsItsViewsTextsAndHandleColour) {
    // The flags are the expected visibility of the views, in the order they are checked below.
    struct Row {
        State state;
        std::string statusText;
        bool dot, wave, spinner, record, dictate, open, discard, accept, divider;
        Color handle;
    };
    const Date start = now();
    // One bar walks through the rows in order, so a row also proves that the views of the row
    // before are hidden again: going from the offer to the recording must take away the record and
    // open buttons and bring discard, accept and the divider.
    const Row rows[] = {
        {State::suggested("Planning"), "Meeting detected", false, true, false, true, false, true,
         false, false, false, Palette::forest},
        {State::recording(start), "Recording  0:00", false, true, false, false, false, false, true,
         true, true, Palette::deep},
        {State::attention("Saved"), "Saved", true, false, false, true, true, true, false, false,
         true, Palette::forest},
        {State::idle(), "Korvu", true, false, false, true, true, true, false, false, true,
         Palette::forest},
        {State::connecting(), "Connecting", false, false, true, false, false, false, false, false,
         false, Palette::forest},
        {State::dictating(), "Listening", false, true, false, false, false, false, true, true, true,
         Palette::coral},
    };
    auto bar = makeBar();
    EXPECT_TRUE(bar->state().is<State::Idle>());
    EXPECT_FALSE(bar->expanded);
    EXPECT_FALSE(bar->isHidden());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state.description());
        bar->apply(row.state);
        EXPECT_EQ(bar->state(), row.state);
        EXPECT_EQ(bar->statusText, row.statusText);
        EXPECT_EQ(!bar->statusDot->isHidden(), row.dot);
        EXPECT_EQ(!bar->waveform->isHidden(), row.wave);
        EXPECT_EQ(!bar->spinner->isHidden(), row.spinner);
        EXPECT_EQ(!bar->recordButton->isHidden(), row.record);
        EXPECT_EQ(!bar->dictateButton->isHidden(), row.dictate);
        EXPECT_EQ(!bar->openButton->isHidden(), row.open);
        EXPECT_EQ(!bar->discardButton->isHidden(), row.discard);
        EXPECT_EQ(!bar->acceptButton->isHidden(), row.accept);
        EXPECT_EQ(!bar->divider->isHidden(), row.divider);
        EXPECT_EQ(bar->handle->layer().model().backgroundColor, row.handle);
        // No link and no screen status have been set, so these two stay hidden even where their
        // state could show them.
        EXPECT_TRUE(bar->joinButton->isHidden());
        EXPECT_TRUE(bar->screenButton->isHidden());
        // Only an offer makes recording the main choice; in the other states the same button is
        // neutral.
        EXPECT_EQ(bar->recordButton->role(), row.state.is<State::Suggested>()
                                                 ? PillButton::Role::primary
                                                 : PillButton::Role::neutral);
        EXPECT_EQ(bar->showsDetectionCard(), row.state.is<State::Suggested>());
    }
}

TEST_F(CompanionBarTest, KeylessNoticesStayByTheirLengthThenFoldAndTurnIdle) {
    // The stay grows with the length but not in proportion: ten times the text, 20 to 200
    // characters, only doubles it from 3 to 6 seconds.
    struct Row {
        std::size_t characters;
        double seconds;
    } rows[] = {{20, 3}, {60, 4}, {200, 6}};
    // Motion is needed here: it makes the fold take time, so the folded bar can be caught while it
    // still holds the notice.
    fakeDesktop->reduceMotionOn = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.characters);
        auto bar = makeBar();
        bar->apply(State::attention(std::string(row.characters, 'x')));
        ASSERT_TRUE(bar->expanded);
        // For the 20-character row the checks fall at 2.9 s (open), 3.1 s (folded, still a notice)
        // and 3.7 s (idle). Keeping the notice until the fold is over means its text does not
        // change while it is still in view.
        advance(row.seconds - 0.1);
        EXPECT_TRUE(bar->expanded);
        advance(0.2);
        EXPECT_FALSE(bar->expanded);
        EXPECT_TRUE(bar->state().is<State::Attention>()); // folding first
        advance(0.6);
        EXPECT_TRUE(bar->state().is<State::Idle>());
    }
}

TEST_F(CompanionBarTest, AKeyedNoticeWaitsForItsLineWhichHoldsWhileThePointerRests) {
    auto bar = makeBar();
    // Counts runs of the key's handler. It has to stay 0, since neither running out of time nor
    // preparing a label is a press.
    int presses = 0;
    bar->apply(State::attention("Typed 3 words."),
               CompanionBar::Action{"Try again", false, [&presses] { ++presses; }});
    // The pin has no end of its own, so the countdown in the side label is what closes the notice.
    // The text stands in that label, hence the hidden status label.
    EXPECT_EQ(bar->pinnedOpenUntil, CompanionBar::distantFuture());
    EXPECT_TRUE(bar->sideLabel->hasCountdownTimer());
    EXPECT_TRUE(bar->statusLabel->isHidden());
    // The pointer on the bar: the line holds however long it stays.
    fakeDesktop->pointer = {bar->panel->frame().midX(), bar->panel->frame().midY()};
    // Far longer than the line's whole run, yet the fraction stays near 0 because a resting
    // pointer stops the count rather than merely delaying the close.
    advance(30);
    EXPECT_TRUE(bar->state().is<State::Attention>());
    EXPECT_NEAR(bar->sideLabel->countdownFraction(), 0, 0.01);
    fakeDesktop->pointer = {-5000, -5000};
    // As nothing had been counted, the full run starts when the pointer leaves: still open after
    // 11.9 s, closed by 12.4 s.
    advance(11.9);
    EXPECT_TRUE(bar->expanded);
    advance(0.5);
    EXPECT_FALSE(bar->expanded);
    EXPECT_TRUE(bar->state().is<State::Idle>());
    bar->sideLabel->prepare("x",
                            CompanionBar::Action{"Try again", false, [&presses] { ++presses; }});
    EXPECT_EQ(presses, 0);

    // A busy key: no line, and any other state ends it.
    bar->apply(State::attention("Reaching…"), CompanionBar::Action{"Try again", true, {}});
    // The second field of the action marks the key as busy. Without a countdown nothing ends such
    // a notice by time, so whoever shows it must apply another state when the work is done.
    EXPECT_TRUE(bar->showsBusyNotice());
    EXPECT_FALSE(bar->sideLabel->hasCountdownTimer());
    advance(60);
    EXPECT_TRUE(bar->showsBusyNotice());
    bar->apply(State::idle());
    EXPECT_FALSE(bar->showsBusyNotice());
}

TEST_F(CompanionBarTest, ANoticeDuringARecordingStandsInTheStatusLineForSixSeconds) {
    auto bar = makeBar();
    bar->apply(State::recording(now()));
    const std::string recordingText = bar->statusText;
    // The recording goes on underneath: the state is untouched and only the text of the status
    // line is borrowed.
    bar->notice("Ten minutes left");
    EXPECT_TRUE(bar->state().is<State::Recording>());
    EXPECT_EQ(bar->statusLabel->text(), "Ten minutes left");
    advance(3);
    bar->notice("Five minutes left");
    // Now at 6.5 s. The first notice would have ended at 6 s, but the second, shown at 3 s, runs
    // until 9 s, so an older deadline must not clear a newer text.
    advance(3.5); // the first notice's time has passed, the second's has not
    EXPECT_EQ(bar->statusLabel->text(), "Five minutes left");
    advance(3);
    // Comparing from position 0 checks the prefix only, because the time behind it keeps moving.
    EXPECT_EQ(bar->statusLabel->text().rfind("Recording  ", 0), 0u);
    // 3 + 3.5 + 3 makes 9.5 s, and the clock drops the half. It kept counting while the notices
    // covered the status line.
    EXPECT_EQ(bar->handleClock->text(), "0:09");
}

TEST_F(CompanionBarTest, DiscardArmsForFourSecondsDuringARecording) {
    // The gap is the time between two presses. At 3.9 s the second one confirms; at 4.1 s the
    // arming has lapsed, so it counts as a first press again and nothing is discarded.
    struct Row {
        double gap;
        int discards;
    } rows[] = {{3.9, 1}, {4.1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gap);
        auto bar = makeBar();
        int discards = 0;
        bar->onDiscard = [&discards] { ++discards; };
        bar->apply(State::recording(now()));
        // The first press only arms the button and asks; the callback is left alone until a second
        // press.
        bar->discardPressed();
        EXPECT_EQ(bar->discardButton->role(), PillButton::Role::armed);
        EXPECT_EQ(bar->statusLabel->text(), "Discard? Click again");
        advance(row.gap);
        bar->discardPressed();
        EXPECT_EQ(discards, row.discards);
    }
    auto bar = makeBar();
    int discards = 0;
    bar->onDiscard = [&discards] { ++discards; };
    bar->apply(State::recording(now()));
    bar->discardPressed();
    // Applying a recording again disarms the button, so a question asked before a refresh cannot
    // be confirmed by a press after it.
    bar->apply(State::recording(now()));
    EXPECT_EQ(bar->discardButton->role(), PillButton::Role::destructive);
    bar->apply(State::dictating());
    bar->discardPressed();
    // The one call comes from the dictation; the press during the recording had only armed.
    EXPECT_EQ(discards, 1); // a dictation's discard is at once
}

TEST_F(CompanionBarTest, FoldedPanelsSitOnTheirEdges) {
    struct Row {
        CompanionEdge edge;
        bool recording;
        Rect panel;
        Rect handle;
    };
    // Panels are centred along their edge: 490 - 46 / 2 = 467 on the left, 720 - 124 / 2 = 658 at
    // the bottom. They keep 6 points from the left, right and top edges and 10 from the bottom of
    // the visible frame (80 + 10 = 90). On the right the handle starts 6 in, so that it ends where
    // the panel does.
    const Row rows[] = {
        {CompanionEdge::left, false, makeRect(6, 467, 14, 46), makeRect(0, 0, 8, 46)},
        {CompanionEdge::right, true, makeRect(1440 - 130 - 6, 477, 130, 26),
         makeRect(6, 0, 124, 26)},
        {CompanionEdge::top, false, makeRect(697, 880, 46, 14), makeRect(0, 0, 46, 8)},
        {CompanionEdge::bottom, true, makeRect(658, 90, 124, 32), makeRect(0, 0, 124, 26)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.edge)));
        auto bar = makeBar();
        bar->setEdge(row.edge);
        if (row.recording) {
            bar->apply(State::recording(now()));
            // A new recording opens the card for a while, so the folded shape has to be asked for.
            // Its handle is larger than the plain one because it carries the clock.
            bar->layout(false, false);
        }
        EXPECT_EQ(bar->panel->frame(), row.panel);
        EXPECT_EQ(bar->handle->frame(), row.handle);
        if (row.recording) {
            EXPECT_EQ(bar->handle->layer().model().cornerRadius, 10);
            EXPECT_EQ(bar->handleClock->frame().origin, (Point{20, 5}));
        } else if (row.edge == CompanionEdge::top) {
            // Along the top the handle lies flat, and its dot ends 2 points before the far end of
            // the 46-point length.
            EXPECT_EQ(bar->handleDot->frame().maxX(), 46 - 2);
        }
    }
}

TEST_F(CompanionBarTest, UnfoldedCardsFollowTheEdgeAndState) {
    auto bar = makeBar();
    bar->setEdge(CompanionEdge::bottom);
    bar->apply(State::idle());
    // Works out the open frame for a given area and leaves the panel where it is. The results are
    // 80 + 10 for the lower edge and 1440 / 2 for the middle.
    const Rect idle = bar->panelFrame(true, screen.visibleFrame);
    EXPECT_EQ(idle.height(), 32);
    EXPECT_EQ(idle.minY(), 90);
    EXPECT_EQ(idle.midX(), 720);
    // An offer: 12 more each way for the dismiss circle on the card's corner arc.
    bar->apply(State::suggested("Planning"));
    bar->layout(true, false);
    const Rect card = bar->card->frame();
    // The extra space lies on the left and at the top only, as the dismiss circle sits on the
    // upper left corner. The card therefore starts at 12, and panel and card share their right and
    // lower sides.
    EXPECT_EQ(card.minX(), 12);
    EXPECT_EQ(bar->panel->frame().width(), card.width() + 12);
    EXPECT_EQ(bar->panel->frame().height(), card.height() + 12);
    const Rect dismiss = bar->dismissButton->frame();
    EXPECT_FALSE(bar->dismissButton->isHidden());
    // The corner arc has its centre 18 right of and 18 below the card's upper left corner. The
    // circle's middle must be 18 away from that centre, which puts it on the arc.
    EXPECT_NEAR(
        std::hypot(dismiss.midX() - (card.minX() + 18), dismiss.midY() - (card.maxY() - 18)), 18,
        0.01);
    // Idle and dictating run down a side edge with their own insets.
    bar->setEdge(CompanionEdge::left);
    bar->apply(State::dictating());
    // The direction depends on state and edge together: on the same left edge a dictation is
    // stacked while a recording runs across.
    EXPECT_TRUE(bar->contentVertical());
    EXPECT_EQ(bar->content->edgeInsets(), (EdgeInsets{12, 7, 7, 7}));
    bar->apply(State::recording(now()));
    EXPECT_FALSE(bar->contentVertical());
}

TEST_F(CompanionBarTest, NearestEdgeCountsFractionsAndBreaksTiesInOrder) {
    // An empty edge is expected where the rectangle has no width or no height, since a fraction of
    // zero means nothing; one missing side is enough, as in the 0 × 400 row.
    struct Row {
        Point point;
        Rect rect;
        std::optional<CompanionEdge> edge;
    } rows[] = {
        {{144, 45}, makeRect(0, 0, 1440, 900), CompanionEdge::bottom},
        {{100, 100}, makeRect(0, 0, 1000, 1000), CompanionEdge::left},  // left = bottom
        {{900, 900}, makeRect(0, 0, 1000, 1000), CompanionEdge::right}, // right = top
        {{100, 100}, makeRect(0, 0, 1920, 1080), CompanionEdge::left},
        {{500, 500}, makeRect(0, 0, 1000, 1000), CompanionEdge::left}, // all four equal
        {{500, 500}, makeRect(0, 0, 0, 0), std::nullopt},
        {{500, 500}, makeRect(10, 10, 0, 400), std::nullopt},
    };
    // Distances are divided by the side they run along. For (144, 45) in 1440 × 900, left gives
    // 144 / 1440 = 0.1 and bottom 45 / 900 = 0.05, so bottom wins. For (100, 100) in 1920 × 1080,
    // left gives 0.052 and bottom 0.093, so left wins although both are 100 points away.
    for (const Row& row : rows)
        EXPECT_EQ(nearestEdge(row.point, row.rect), row.edge) << row.point.x << "," << row.point.y;
}

TEST_F(CompanionBarTest, DropZonesLieAlongTheVisibleFrame) {
    // Zones are 240 long and 52 deep, centred on the visible frame: right starts at 1440 - 52 - 4
    // = 1384 and top at 900 - 52 - 4 = 844. The gap is 4 on three sides and 10 at the bottom,
    // where the bar itself also keeps 10.
    struct Row {
        CompanionEdge edge;
        Rect frame;
    } rows[] = {
        {CompanionEdge::right, makeRect(1384, 370, 52, 240)},
        {CompanionEdge::left, makeRect(4, 370, 52, 240)},
        {CompanionEdge::bottom, makeRect(600, 90, 240, 52)},
        {CompanionEdge::top, makeRect(600, 844, 240, 52)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DropZoneOverlay::zoneFrame(row.edge, screen), row.frame);
}

TEST_F(CompanionBarTest, DraggingDocksToTheNearestEdgeAndTellsOfAChange) {
    auto bar = makeBar();
    std::vector<CompanionEdge> changes;
    bar->onEdgeChanged = [&changes](CompanionEdge e) { changes.push_back(e); };
    const Point start{bar->panel->frame().midX(), bar->panel->frame().midY()};
    // Six points is no drag.
    bar->drag(HoverView::DragPhase::began, start);
    bar->drag(HoverView::DragPhase::moved, start + Point{6, 0});
    // Ending below the threshold must write nothing: a stored edge would pin the bar to a choice
    // the user did not make.
    bar->drag(HoverView::DragPhase::ended, start + Point{6, 0});
    EXPECT_FALSE(bar->dragging);
    EXPECT_EQ(EdgeStore::current().read(), std::nullopt);
    // Towards the bottom middle.
    bar->drag(HoverView::DragPhase::began, start);
    // Well past the threshold. The point is half way across and close to the lower side, so bottom
    // has by far the smallest fraction.
    bar->drag(HoverView::DragPhase::moved, Point{720, 120});
    EXPECT_TRUE(bar->dragging);
    EXPECT_TRUE(bar->dropZones->panel->isVisible());
    EXPECT_EQ(bar->dropZones->highlighted, CompanionEdge::bottom);
    // Releasing does three things: it docks the bar, stores the edge by name for the next bar and
    // reports the change once.
    bar->drag(HoverView::DragPhase::ended, Point{720, 120});
    EXPECT_EQ(bar->edge, CompanionEdge::bottom);
    EXPECT_EQ(EdgeStore::current().read(), "bottom");
    EXPECT_EQ(changes, std::vector<CompanionEdge>{CompanionEdge::bottom});
    EXPECT_EQ(bar->panel->frame().minY(), 90);
    // Hiding the bar mid-drag ends the drag: no stuck overlay or cursor.
    const Point again{bar->panel->frame().midX(), bar->panel->frame().midY()};
    bar->drag(HoverView::DragPhase::began, again);
    bar->drag(HoverView::DragPhase::moved, again + Point{0, 300});
    ASSERT_TRUE(bar->dragging);
    // Hiding has to clean up by itself, because the end of the drag may come late or not at all.
    bar->setHidden(true);
    EXPECT_FALSE(bar->dragging);
    EXPECT_TRUE(fakeDesktop->cursorStack().empty());
    // The cursor is given back at once, while the overlay is allowed a second to go.
    advance(1);
    EXPECT_FALSE(bar->dropZones->panel->isVisible());
    // The late end finds no drag to finish, so the one change from before stays the only one.
    bar->drag(HoverView::DragPhase::ended, again + Point{0, 300});
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(CompanionBarTest, TheRememberedEdgeDocksANewBar) {
    // Names must match exactly: "Top" is not "top", so it is treated like a missing value and the
    // bar docks on the right.
    struct Row {
        std::optional<std::string> stored;
        CompanionEdge edge;
    } rows[] = {{"top", CompanionEdge::top},
                {"Top", CompanionEdge::right},
                {std::nullopt, CompanionEdge::right},
                {"left", CompanionEdge::left}};
    for (const Row& row : rows) {
        // The old store goes back before a new one is installed. In the other order the fixture
        // would end up restoring a leftover temporary store.
        restoreEdges();
        restoreEdges = EdgeStore::useTemporaryEdgeStore();
        if (row.stored)
            EdgeStore::current().write(*row.stored);
        EXPECT_EQ(makeBar()->edge, row.edge);
    }
}

TEST_F(CompanionBarTest, OnlySecureLinksWithAHostBecomeTheJoinButton) {
    // The title is the text expected on the button, and no title means the link is refused and the
    // button hidden.
    struct Row {
        std::optional<std::string> link;
        std::optional<std::string> title;
    } rows[] = {
        {"https://meet.google.com/abc-defg-hij?authuser=1", "meet.google.com/abc-defg-hij"},
        {"https://zoom.example/", "zoom.example/"},
        {"http://meet.google.com/abc", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https:///path", std::nullopt},
        {"not a link", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    auto bar = makeBar();
    bar->apply(State::suggested("Planning"));
    // The same bar takes the links in turn, so a refused link must also remove the button that an
    // accepted one put there: the http row follows two good ones.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link.value_or("(none)"));
        bar->setSuggestionLink(row.link);
        EXPECT_EQ(bar->joinButton->titleText(), row.title);
        EXPECT_EQ(bar->joinButton->isHidden(), !row.title);
        // The title leaves out the query, here "?authuser=1", but the tooltip gives the whole link
        // so the user can see exactly what will open.
        EXPECT_EQ(bar->joinButton->toolTip(), row.title ? *row.link : "");
    }
    std::vector<std::string> opened;
    // Replaces the way links are opened, so that pressing the button records the address here and
    // starts no browser.
    bar->openLink = [&opened](const std::string& url) { opened.push_back(url); };
    bar->setSuggestionLink("https://meet.google.com/abc");
    bar->joinPressed();
    EXPECT_EQ(opened, std::vector<std::string>{"https://meet.google.com/abc"});
    // The link outlives an idle spell, not a dismiss.
    bar->apply(State::idle());
    bar->apply(State::suggested("Planning"));
    EXPECT_FALSE(bar->joinButton->isHidden());
    bool dismissed = false;
    // The handler runs while the offer is still the current state, so it can read what is being
    // dismissed. It captures by reference: a copy of the shared pointer, stored in the bar's own
    // callback, would keep the bar alive for good.
    bar->onDismissSuggestion = [&] {
        dismissed = true;
        EXPECT_TRUE(bar->state().is<State::Suggested>());
    };
    bar->dismissPressed();
    EXPECT_TRUE(dismissed);
    EXPECT_FALSE(bar->suggestionURL);
}

TEST_F(CompanionBarTest, TheClockReadsWholeSecondsWithoutOverflow) {
    // Below an hour both forms agree, for example 754 = 12 × 60 + 34. From 3600 on the compact
    // form drops the seconds and the full one gains an hour field.
    struct Row {
        std::int64_t seconds;
        const char* compact;
        const char* full;
    } rows[] = {{59, "0:59", "0:59"},
                {754, "12:34", "12:34"},
                {3599, "59:59", "59:59"},
                {3600, "1h00", "1:00:00"},
                {3900, "1h05", "1:05:00"}};
    for (const Row& row : rows) {
        EXPECT_EQ(CompanionBar::clock(row.seconds, true), row.compact);
        EXPECT_EQ(CompanionBar::clock(row.seconds, false), row.full);
    }
    const Date t = now();
    // Fractions are cut towards zero on both sides: 1.5 s gives 1 and -1.5 s gives -1, not -2.
    EXPECT_EQ(CompanionBar::wholeSeconds(t, t + 1500ms), 1);
    EXPECT_EQ(CompanionBar::wholeSeconds(t, t - 1500ms), -1);
    // Dates as far apart as dates go still give a number, not undefined behaviour.
    const std::int64_t far = CompanionBar::wholeSeconds(Date::min(), Date::max());
    // Only the sign is required at the limits. The figure itself is left open, but the clock must
    // still be able to print it.
    EXPECT_GT(far, 0);
    EXPECT_LT(CompanionBar::wholeSeconds(Date::max(), Date::min()), 0);
    EXPECT_FALSE(CompanionBar::clock(far, false).empty());
}

TEST_F(CompanionBarTest, AFollowedTargetIsCutOnWholeCharacters) {
    const std::string accented = std::string(31, 'a') + "e\xCC\x81" + "zz"; // e + combining acute
    // The limit is 32 characters as a reader counts them. The accented letter is two code points
    // and three bytes but one character, the 32nd, so it stays whole and only "zz" goes.
    EXPECT_EQ(CompanionBar::shortTarget(accented), std::string(31, 'a') + "e\xCC\x81");
    const std::string family = std::string(31, 'b') +
                               "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F"
                               "\x91\xA7" +
                               "c";
    // Three emoji held together by two joiners take 18 bytes and still count as one character.
    // After 31 letters it is the 32nd, so just the final one-byte "c" is cut.
    EXPECT_EQ(CompanionBar::shortTarget(family), family.substr(0, family.size() - 1));
    auto bar = makeBar();
    bar->apply(State::recording(now()));
    bar->setScreen(ScreenBarStatus::following(7, true, std::string(40, 'W')));
    // The button shows the shortened name while the hint keeps all 40 letters, so the full target
    // can still be read.
    EXPECT_EQ(bar->screenButton->titleText(), "Following: " + std::string(32, 'W'));
    EXPECT_EQ(bar->screenButton->hint,
              "Following: " + std::string(40, 'W') +
                  ". Following the shared screen. 7 slides so far. Up to 8 diagrams may be sent "
                  "to AI to be described. Stop following the screen");
    EXPECT_EQ(bar->screenButton->role(), PillButton::Role::following);
    EXPECT_EQ(bar->handle->layer().model().borderColor, Palette::purple);
    bar->setScreen(ScreenBarStatus::selecting());
    // While a choice is being made the button stays in view but cannot be pressed, and is dimmed
    // to show it.
    EXPECT_FALSE(bar->screenButton->isEnabled());
    EXPECT_DOUBLE_EQ(bar->screenButton->alpha(), 0.6);
}

// Another application's title cannot reorder itself on the card or the pill: "Bank\u202e
// gnp.exe" would read "Bankexe.png".
TEST_F(CompanionBarTest, TitlesFromOtherApplicationsShowWithoutBidiControls) {
    // Two different controls, one in the middle and one at the end. Both are removed and the plain
    // space between the words survives.
    const std::string forged = "Bank\u202e gnp.exe\u2066";
    auto bar = makeBar();
    bar->apply(State::suggested(forged));
    EXPECT_EQ(bar->suggestionTitle, "Bank gnp.exe");
    // A later title takes another way in than apply(), so it is filtered too, and the bar's copy
    // and the one inside the state must agree.
    bar->updateSuggestion("Weekly\u202d sync");
    EXPECT_EQ(bar->suggestionTitle, "Weekly sync");
    EXPECT_EQ(bar->state().as<State::Suggested>()->title, "Weekly sync");
    // The screen status filters its target when it is made, so no bar is needed to see it.
    const ScreenBarStatus pill = ScreenBarStatus::following(1, false, forged);
    EXPECT_EQ(std::get<ScreenBarStatus::Following>(pill.value).target, "Bank gnp.exe");
}

TEST_F(CompanionBarTest, ADelayedConsentOrScreenHintActsOnlyForTheRecordingItWasFor) {
    auto bar = makeBar();
    bar->apply(State::recording(now()));
    bar->setScreen(ScreenBarStatus::available());
    int follows = 0, notNows = 0;
    // The question is not shown right away: it is scheduled, and what the bar shows when it falls
    // due decides whether it may appear.
    bar->showScreenConsent([&] { ++follows; }, [&] { ++notNows; });
    // The recording's look gives way before the bubble is due: no question appears.
    bar->apply(State::attention("Sharing ended"));
    advance(1);
    // While the notice stands, a bubble that is absent and one that exists but is hidden are
    // equally fine. After the idle state it must be gone.
    EXPECT_TRUE(!bar->screenConsent || !bar->screenConsent->panel->isVisible());
    bar->apply(State::idle());
    advance(1);
    EXPECT_FALSE(bar->screenConsent);
    // A question that was dropped is no answer, so neither callback may run.
    EXPECT_EQ(follows + notNows, 0);

    bar->apply(State::recording(now()));
    bar->showScreenConsent([&] { ++follows; }, [&] { ++notNows; });
    advance(0.4);
    ASSERT_TRUE(bar->screenConsent);
    EXPECT_TRUE(bar->screenConsent->panel->isVisible());
    // Return on the follow button answers yes. The answer runs its callback once, releases the
    // bubble and ends the pin that had held the bar open for the question.
    bar->screenConsent->followButton->performKeyEquivalent("\r");
    EXPECT_EQ(follows, 1);
    EXPECT_FALSE(bar->screenConsent);
    EXPECT_LE(bar->pinnedOpenUntil, now());

    // A screen notice whose hint is due after the recording ended shows nothing.
    bar->showScreenNotice("Sharing ended");
    // Comes before the hint's delay is over, so the scheduled hint has to find that its recording
    // has ended and stay away.
    bar->apply(State::idle());
    advance(1);
    EXPECT_FALSE(bar->hintBubble->panel->isVisible());
}

TEST_F(CompanionBarTest, TheConsentBubbleStandsBesideTheButtonByEdge) {
    // A bubble needs only an anchor view inside a panel, so this stands without a bar. The
    // anchor's screen position is the panel's origin plus its own.
    auto host = Panel::make();
    auto rootView = std::make_shared<View>();
    auto anchor = std::make_shared<View>();
    host->setContentView(rootView);
    rootView->addSubview(anchor);
    ScreenConsentBubble bubble;
    struct Row {
        CompanionEdge edge;
        Rect panel;
        std::function<void(const Rect&, const Rect&)> expect;
    };
    // Beside a side edge the gap is 10, above or below it is 8. In the bottom row the anchor's
    // middle is at 2 + 2 + 13 = 17; a bubble 280 wide centred there would start at -123, so it is
    // held at 4.
    const Row rows[] = {
        {CompanionEdge::right, makeRect(1300, 400, 130, 26),
         [](const Rect& b, const Rect& a) { EXPECT_EQ(b.maxX(), a.minX() - 10); }},
        {CompanionEdge::left, makeRect(6, 400, 130, 26),
         [](const Rect& b, const Rect& a) { EXPECT_EQ(b.minX(), a.maxX() + 10); }},
        {CompanionEdge::top, makeRect(600, 862, 240, 32),
         [](const Rect& b, const Rect& a) { EXPECT_EQ(b.maxY(), a.minY() - 8); }},
        {CompanionEdge::bottom, makeRect(2, 90, 240, 32),
         [](const Rect& b, const Rect& a) {
             EXPECT_EQ(b.minY(), a.maxY() + 8);
             EXPECT_EQ(b.minX(), 4); // kept inside the visible frame
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.edge)));
        host->setFrame(row.panel);
        anchor->setFrame(makeRect(2, 0, 26, 26));
        int follows = 0;
        bubble.show("Choose a screen or window.", "Follow", "Not now", *anchor, row.edge,
                    [&follows] { ++follows; }, {});
        const Rect b = bubble.panel->frame();
        EXPECT_EQ(b.width(), 280);
        row.expect(b, anchor->frame().offsetBy(row.panel.origin));
        EXPECT_TRUE(screen.visibleFrame.contains(b));
        bubble.hide();
        // Hiding lets go of the callbacks, so a press that arrives afterwards does nothing.
        bubble.followPressed();
        EXPECT_EQ(follows, 0);
    }
}

TEST_F(CompanionBarTest, BubblesSizeThemselvesAroundTheTextAndKey) {
    auto hint = HintBubble::make(HintBubble::Style::hint);
    // 20 characters at 11 points: 110 × 13.75 under the fake measurer.
    EXPECT_EQ(hint->prepare(std::string(20, 'x'), std::nullopt), (Size{130, 26}));
    auto notice = HintBubble::make(HintBubble::Style::notice);
    // 28 characters at 14 points: 196 × 17.5.
    const Size s = notice->prepare(std::string(28, 'x'), HintBubble::Action{"Go", false, {}});
    // The text is 196 wide plus 20 on both sides. The height adds up as 16 + 36 for the key + 12 +
    // 18 for the text, rounded up from 17.5, + 16 = 98. The key is centred: (236 - 112) / 2 = 62.
    EXPECT_EQ(s, (Size{236, 98}));
    EXPECT_EQ(notice->actionKey->frame(), makeRect(62, 16, 112, 36));
    EXPECT_EQ(notice->label->frame(), makeRect(20, 64, 196, 18));
    // A key has to be clickable, so a panel carrying one must accept the mouse.
    EXPECT_FALSE(notice->panel->ignoresMouseEvents());
    EXPECT_FALSE(notice->timeline->isHidden());
    notice->prepare("x", HintBubble::Action{"Go", true, {}});
    EXPECT_TRUE(notice->timeline->isHidden());

    // Above a view at the top of the screen it goes below; near a side it stays 4 inside.
    auto host = Panel::make();
    auto rootView = std::make_shared<View>();
    host->setContentView(rootView);
    // This view reaches the top of the screen at 900, so a bubble above it would end at 900 + 8 +
    // 26 = 934. It goes below instead, and since centring on x 20 would start it at -45, it is
    // moved to 4.
    host->setFrame(makeRect(0, 870, 40, 30));
    auto view = std::make_shared<View>();
    view->setFrame(makeRect(0, 0, 40, 30));
    rootView->addSubview(view);
    hint->show(std::string(20, 'x'), *view, std::nullopt);
    EXPECT_EQ(hint->panel->frame(), makeRect(4, 870 - 26 - 8, 130, 26));
}

TEST_F(CompanionBarTest, TheCountdownLineNeverRunsBackwards) {
    auto bubble = HintBubble::make(HintBubble::Style::notice);
    Date clock{};
    int expired = 0;
    // The bubble reads the time through this function, and the ticks are made by hand, so the loop
    // plays no part here.
    bubble->now = [&clock] { return clock; };
    bubble->onExpire = [&expired] { ++expired; };
    bubble->prepare("Waiting", HintBubble::Action{"Try again", false, {}});
    bubble->startCountdown(10);
    clock += 4s;
    bubble->tickCountdown();
    clock -= 1h; // the wall clock is set back
    // A step backwards adds nothing but becomes the new point to measure from. Progress is the sum
    // of forward steps between ticks: 4 + 0 + 6 = 10 s. Measured from the start time, it would
    // still be almost an hour short.
    bubble->tickCountdown();
    EXPECT_NEAR(bubble->countdownFraction(), 0.4, 1e-9);
    clock += 6s;
    bubble->tickCountdown();
    EXPECT_EQ(expired, 1);
    // A finished countdown must not report again when another tick comes in.
    bubble->tickCountdown();
    EXPECT_EQ(expired, 1);
    bubble->startCountdown(0);
    // A length of zero is raised to 0.1, so the fraction has something to divide by.
    EXPECT_DOUBLE_EQ(bubble->countdownTotal, 0.1);
}

TEST_F(CompanionBarTest, RefreshingTextsKeepsAKeyedNoticeAndAFoldedRecording) {
    auto bar = makeBar();
    bar->apply(State::recording(now()));
    advance(3.5); // folded after its 3 s pin
    ASSERT_FALSE(bar->expanded);
    // Rebuilding the texts applies nothing anew: a recording that has folded must not spring open
    // because, say, the language changed.
    bar->refreshStrings();
    EXPECT_FALSE(bar->expanded);
    EXPECT_TRUE(bar->state().is<State::Recording>());
    bar->apply(State::attention("Typed"), CompanionBar::Action{"Try again", false, {}});
    const double before = bar->sideLabel->countdownElapsed;
    // No time passes between the two readings, so the count has to come through the refresh as it
    // was, with the key and its timer still in place.
    bar->refreshStrings();
    EXPECT_TRUE(bar->noticeAction);
    EXPECT_TRUE(bar->sideLabel->hasCountdownTimer());
    EXPECT_EQ(bar->sideLabel->countdownElapsed, before);
}

TEST_F(CompanionBarTest, HidingTwiceIsOneChangeAndShowingRestoresTheShape) {
    auto bar = makeBar();
    bar->apply(State::dictating());
    ASSERT_TRUE(bar->expanded);
    bar->setHidden(true);
    // Hiding is a switch and not a counter: a single setHidden(false) undoes both calls.
    bar->setHidden(true);
    EXPECT_FALSE(bar->panel->isVisible());
    // States applied while hidden are still taken in. Showing the bar then gives the shape of the
    // latest one, an open dictation card.
    bar->apply(State::idle());
    bar->apply(State::dictating());
    bar->setHidden(false);
    EXPECT_TRUE(bar->panel->isVisible());
    EXPECT_TRUE(bar->expanded);
    EXPECT_FALSE(bar->card->isHidden());
}

TEST_F(CompanionBarTest, ButtonHintsStandBesideOnSideEdgesAndAboveOnTheBottom) {
    auto bar = makeBar();
    bar->apply(State::idle());
    bar->layout(true, false);
    // The pointer is on the bar while it is on its buttons.
    fakeDesktop->pointer = {bar->panel->frame().midX(), bar->panel->frame().midY()};
    bar->recordButton->hint = "Record";
    // With the pointer already on the bar the hint appears at once, without advancing time.
    bar->recordButton->onHover(true);
    const Rect button = *screenRect(*bar->recordButton);
    Rect hint = bar->hintBubble->panel->frame();
    EXPECT_EQ(hint.maxX(), button.minX() - 10); // towards the screen's middle
    EXPECT_NEAR(hint.midY(), button.midY(), 0.5);
    // Straight to the next button: no gap, and the side bubble stays down.
    bar->recordButton->onHover(false);
    bar->openButton->onHover(true);
    advance(0.3);
    EXPECT_TRUE(bar->hintBubble->panel->isVisible());
    EXPECT_EQ(bar->hintBubble->owner, bar->openButton.get());
    bar->openButton->onHover(false);
    advance(0.3);
    EXPECT_FALSE(bar->hintBubble->panel->isVisible());

    bar->setEdge(CompanionEdge::bottom);
    bar->layout(true, false);
    // The bar has moved to the bottom, so the pointer has to be put on it again before the next
    // hover.
    fakeDesktop->pointer = {bar->panel->frame().midX(), bar->panel->frame().midY()};
    bar->recordButton->onHover(true);
    const Rect below = *screenRect(*bar->recordButton);
    hint = bar->hintBubble->panel->frame();
    EXPECT_EQ(hint.minY(), below.maxY() + 8);
    EXPECT_NEAR(hint.midX(), below.midX(), 0.5);
}

// Across a side edge the recording card runs horizontally: a button's hint, the screen notice
// and the consent question stand beside the whole card towards the screen's middle, never on it,
// and above it in the stacking, whatever the text's length (English or Arabic).
TEST_F(CompanionBarTest, BubblesStandBesideAHorizontalCardOnASideEdgeNeverOnIt) {
    // The comparisons are strict, so rectangles that merely touch do not count as overlapping.
    const auto overlap = [](const Rect& a, const Rect& b) {
        return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() &&
               b.minY() < a.maxY();
    };
    for (CompanionEdge edge : {CompanionEdge::right, CompanionEdge::left}) {
        for (const std::string text :
             {"Follow the screen", "تجاهل التسجيل واحذف ما سُجّل حتى الآن"}) {
            SCOPED_TRACE(std::string(rawValue(edge)) + " " + text);
            auto bar = makeBar();
            bar->setEdge(edge);
            bar->apply(State::recording(now()));
            bar->setScreen(ScreenBarStatus::available());
            bar->layout(true, false);
            const Rect card = *screenRect(*bar->card);
            // The premise of this test: on a stacked card, beside the button and beside the card
            // would be nearly the same place.
            ASSERT_GT(card.width(), card.height()) << "the recording card runs across";
            const auto besideCard = [&](const Rect& bubble) {
                EXPECT_FALSE(overlap(bubble, card))
                    << "bubble " << bubble.minX() << "," << bubble.minY() << " " << bubble.width()
                    << "x" << bubble.height() << " on the card " << card.minX() << ","
                    << card.minY() << " " << card.width() << "x" << card.height();
                // The 10 points are measured from the card, not from the button. A button in the
                // middle of a wide card would otherwise have its hint laid over its neighbours.
                if (edge == CompanionEdge::right)
                    EXPECT_EQ(bubble.maxX(), card.minX() - 10);
                else
                    EXPECT_EQ(bubble.minX(), card.maxX() + 10);
                EXPECT_TRUE(screen.visibleFrame.contains(bubble));
            };
            fakeDesktop->pointer = {card.midX(), card.midY()};
            for (PillButton* button :
                 {bar->screenButton.get(), bar->discardButton.get(), bar->acceptButton.get()}) {
                ASSERT_FALSE(button->isHidden());
                button->hint = text;
                button->onHover(true);
                ASSERT_TRUE(bar->hintBubble->panel->isVisible());
                besideCard(bar->hintBubble->panel->frame());
                button->onHover(false);
                // Lets the hint go before the next button is tried, so its position is worked out
                // afresh.
                advance(0.3);
            }
            EXPECT_GT(bar->hintBubble->panel->level(), bar->panel->level());

            bar->showScreenNotice(text);
            // The notice comes with a short delay, unlike the hints above, and so does the consent
            // question further down.
            advance(0.4);
            ASSERT_TRUE(bar->hintBubble->panel->isVisible());
            besideCard(bar->hintBubble->panel->frame());
            // Gives the notice time to leave before the question is asked.
            advance(4);

            bar->showScreenConsent([] {}, [] {});
            advance(0.4);
            ASSERT_TRUE(bar->screenConsent && bar->screenConsent->panel->isVisible());
            besideCard(bar->screenConsent->panel->frame());
            EXPECT_GT(bar->screenConsent->panel->level(), bar->panel->level());
        }
    }
}

// The offer card's headline and meeting title, drawn with the real text engine, both stand at
// the interface's leading edge: the right in Arabic, even for a title in Latin letters.
TEST_F(CompanionBarTest, TheOfferCardsTwoLinesFollowTheInterfacesDirection) {
    // Replaces the fixture's fake measurer until the test ends, because the fake knows only sizes
    // and this test looks at drawn letters.
    ScopedTextMeasurer real{PangoTextMeasurer::shared()};
    for (const std::string language : {"en", "ar"}) {
        SCOPED_TRACE(language);
        // Set before the bar is made, so that its texts and direction come out in this language.
        L::setLanguage(language);
        auto bar = makeBar();
        bar->apply(State::suggested("Standup"));
        bar->layout(true, false);
        const Bitmap picture = viewRenderer().render(*bar->statusLabel, 2);
        // Each line's ink: the rows of the first and of the second block of drawn rows.
        struct Extent {
            // Starts inside out, so the first drawn pixel sets both ends and a row without any is
            // recognised by maxX still being -1.
            int minX = 1 << 30, maxX = -1;
        };
        std::vector<Extent> lines;
        bool inLine = false;
        for (int y = 0; y < picture.height; ++y) {
            Extent row;
            // The top eight bits of a pixel are its opacity. Requiring more than 80 of 255 ignores
            // the faint fringe around letters, which would blur where a line begins.
            for (int x = 0; x < picture.width; ++x)
                if ((picture.argb(x, y) >> 24) > 80)
                    row.minX = std::min(row.minX, x), row.maxX = std::max(row.maxX, x);
            // An empty row closes the current block, and the next row with ink opens a new one.
            // That is how the headline and the title are told apart without knowing their heights.
            if (row.maxX < 0) {
                inLine = false;
                continue;
            }
            if (!inLine)
                lines.emplace_back();
            inLine = true;
            lines.back().minX = std::min(lines.back().minX, row.minX);
            lines.back().maxX = std::max(lines.back().maxX, row.maxX);
        }
        // Must stop the test when it fails, as the comparison below reads both entries.
        ASSERT_EQ(lines.size(), 2u);
        // The leading side is the right in Arabic, so the right ends are compared there and the
        // left ends in English. The 3 pixels allow for letters that do not fill their space to the
        // edge.
        if (language == "ar")
            EXPECT_NEAR(lines[0].maxX, lines[1].maxX, 3);
        else
            EXPECT_NEAR(lines[0].minX, lines[1].minX, 3);
    }
}

TEST_F(CompanionBarTest, AnOfferStaysTwentyFiveSecondsAfterThePointersLastVisit) {
    auto bar = makeBar();
    bar->apply(State::suggested("Planning"));
    advance(20);
    fakeDesktop->pointer = {bar->panel->frame().midX(), bar->panel->frame().midY()};
    // The pointer's position was set silently, so the hover is reported by hand.
    bar->hoverChanged(true);
    // That makes 30 s since the offer, past its 25, yet it stays because the pointer is on it. The
    // time starts afresh on leaving: open at 24.9 s, folded by 25.3 s.
    advance(10);
    fakeDesktop->pointer = {-5000, -5000};
    bar->hoverChanged(false);
    advance(24.9);
    EXPECT_TRUE(bar->expanded);
    advance(0.4);
    EXPECT_FALSE(bar->expanded);
    // Idle with the pointer on the open card keeps it open; away it folds at once.
    bar->apply(State::dictating());
    fakeDesktop->pointer = {bar->panel->frame().midX(), bar->panel->frame().midY()};
    // Idle would normally fold the card, but closing it under the pointer would take the buttons
    // away just as the user reaches for them.
    bar->apply(State::idle());
    EXPECT_TRUE(bar->expanded);
    fakeDesktop->pointer = {-5000, -5000};
    bar->hoverChanged(false);
    advance(0.3);
    EXPECT_FALSE(bar->expanded);
}

} // namespace
} // namespace korvu::bar
