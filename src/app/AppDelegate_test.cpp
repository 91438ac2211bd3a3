/*
 * Drives a launch of the delegate against fakes and checks what it built, requested, showed and
 * logged. Each Launch test calls launch() once, and several then move the loop's time with
 * loop.advance(), so hours of timer work would cost no real waiting. Handlers, arguments and
 * archiveFails have to be set before launch(), because the launch already acts on them. Later
 * tests close the window, deliver hot keys and wakes, or press on the drag strip. The last two run
 * without a launch and check the strip alone and the texts of the capture states and message
 * kinds.
 */
#include "app/AppDelegate.h"
#include "app/WindowDragStrip.h"
#include "app/testing/LaunchFixture.h"
#include "bar/CompanionBar.h"
#include "core/text/L.h"
#include "platform/ui/FakeDesktop.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so members changed in one test do not
// reach the next.
class Launch : public testing::LaunchFixture {};

TEST_F(Launch, BuildsTheWindowAndLoadsTheWorkspaceOnlyAfterTheRestore) {
    launch();

    // Menu, window and web view come first.
    ASSERT_TRUE(application->menu.has_value());
    EXPECT_EQ(*application->menu, AppDelegate::mainMenu());
    EXPECT_EQ(application->menu->menus.at(0).items.at(0).title, "Quit Korvu");
    EXPECT_EQ(application->menu->windowsMenu, 2);
    EXPECT_EQ(delegate->window, window);
    EXPECT_EQ(window->title(), L::t("bar.idle"));
    EXPECT_EQ(window->contentSize(), (platform::Size{1320, 880}));
    EXPECT_EQ(window->minimumSize(), (platform::Size{800, 600}));
    // Later tests close this window and show the same object again, so closing must not give it
    // up.
    EXPECT_FALSE(window->releasedWhenClosed());
    EXPECT_TRUE(window->style().fullSizeContentView && window->style().transparentTitlebar &&
                window->style().titleHidden);
    EXPECT_EQ(window->backgroundColor(), (platform::Color{0.035, 0.15, 0.12, 1}));
    EXPECT_TRUE(web->handlers.contains("korvuCapture"));
    EXPECT_EQ(web->delegate.lock(), delegate);
    // The order matters: the strip comes after the web view, and presses at the very top of the
    // window are expected to reach the strip.
    ASSERT_EQ(window->subviews().size(), 2u);
    EXPECT_EQ(window->subviews()[0].first, web);
    EXPECT_EQ(window->subviews()[1].first, delegate->dragStrip);
    EXPECT_NE(delegate->archive, nullptr);
    EXPECT_NE(delegate->session, nullptr);

    // Shown and activated while the restore is still under way; the page is not requested.
    EXPECT_TRUE(window->isVisible() && window->isKey());
    EXPECT_EQ(application->activations, 1);
    // Checked before time moves: the restore has sent its health check and nothing else on this
    // transport.
    ASSERT_EQ(transport.sentCount(), 1u);
    EXPECT_EQ(transport.sent()[0].request.url, "http://127.0.0.1:4318/health");
    EXPECT_TRUE(web->loads.empty());
    EXPECT_FALSE(delegate->session->restored());

    // The two steps bracket the end of the restore. At 4900 ms no page is requested; at 4900 + 100
    // = 5000 ms the session is restored and the page has been requested exactly once.
    loop.advance(4900ms);
    EXPECT_TRUE(web->loads.empty());
    loop.advance(100ms);
    EXPECT_TRUE(delegate->session->restored());
    ASSERT_EQ(web->loads.size(), 1u);
    EXPECT_EQ(web->loads[0].url, workspace);
    EXPECT_EQ(web->loads[0].timeout, std::chrono::milliseconds(60000));

    // The four default hot keys are registered; the launch is logged.
    EXPECT_EQ(registrar->registered.size(), 4u);
    EXPECT_EQ(
        log.countStarting("capture", "launched; the workspace is http://127.0.0.1:3000/local"), 1u);
}

// A service that wants a session and no session kept from an earlier run: the workspace still
// loads (it is where the user signs in), the hot keys are there, the housekeeping asks the
// service nothing once the restore knows, and Record asks the user to sign in.
TEST_F(Launch, ASignedOutStartLoadsTheWorkspaceAndAsksForTheSignIn) {
    // Set before launch(), since the health request goes out during the launch and this answer has
    // to be ready for it.
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    launch();
    loop.advance(5s);
    ASSERT_TRUE(delegate->session->restored());
    EXPECT_FALSE(delegate->session->signedIn());
    ASSERT_TRUE(delegate->bar);
    EXPECT_TRUE(delegate->bar->isHidden()); // until a signed-in session is restored
    ASSERT_EQ(web->loads.size(), 1u);
    EXPECT_EQ(web->loads[0].url, workspace);
    EXPECT_EQ(registrar->registered.size(), 4u);
    web->completeLast();
    // Leaves only the scripts run from here on, so the back() checks below cannot be met by
    // something sent when the page finished loading.
    web->scripts.clear();

    // The clock stands at 5 s and the next step takes it to 66 s, past a 60 s clean-up interval
    // and many 3 s deletion intervals. An unchanged count therefore says something about the
    // housekeeping, not just that nothing was due yet.
    const std::size_t asked = serviceApi.sentCount();
    loop.advance(61s);
    EXPECT_EQ(serviceApi.sentCount(), asked); // no deletions, recoveries or clean-ups

    // Closed first, so the visibility check below passes only if the hot key brought the window
    // back.
    window->close();
    const auto id = static_cast<std::uint32_t>(HotKeys::Action::record);
    registrar->deliver({{HotKeys::signature, id}, true});
    loop.runUntilIdle();
    EXPECT_TRUE(window->isVisible() && window->isKey());
    ASSERT_FALSE(web->scripts.empty());
    EXPECT_NE(web->scripts.back().find(L::t("capture.signIn")), std::string::npos);
    EXPECT_NE(web->scripts.back().find(R"("state":"error")"), std::string::npos);
    EXPECT_FALSE(delegate->captureBusy());
}

TEST_F(Launch, RunsOneCleanUpAtOnceAndTheDeletionsEveryThreeSeconds) {
    // A submitted recording makes every clean-up pass ask the service for its meeting.
    const std::string meeting = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string recording = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";
    {
        // The block ends this archive object before launch(), so the launch has to find the
        // recording in the folder rather than in an object still open here.
        audio::NativeRecordingArchive archive(folder.path());
        archive.create(recording);
        archive.mark(meeting, recording, "submitted", audio::AudioLayout::tracks,
                     audio::AudioLayout::tracks);
    }
    serviceApi.setHandler([](const http::Request& r) -> http::Outcome {
        if (r.url.ends_with("/deletions"))
            return service::FakeApiTransport::reply(200, "[]");
        // A 503 settles nothing about the meeting, so the recording is still there to be asked
        // about in the next pass.
        return service::FakeApiTransport::reply(503, R"({"code":"busy"})");
    });
    launch();
    ASSERT_NE(delegate->deletionTimer, nullptr);
    ASSERT_NE(delegate->cleanupTimer, nullptr);
    EXPECT_EQ(delegate->deletionTimer->interval(), std::chrono::seconds(3));
    EXPECT_EQ(delegate->cleanupTimer->interval(), std::chrono::seconds(60));

    loop.advance(60s);
    using ms = std::chrono::milliseconds;
    // The first pass runs at launch without waiting for the timer; the second is the 60 s timer's
    // first tick.
    EXPECT_EQ(sentAt("/meetings/"), (std::vector<ms>{0ms, 60000ms}));
    std::vector<ms> everyThree;
    // k starts at 1, so the list runs 3000, 6000, ... 60000: deletions wait one full interval, and
    // the tick due exactly at the end of the advance counts too.
    for (int k = 1; k <= 20; ++k)
        everyThree.push_back(ms(3000 * k));
    EXPECT_EQ(sentAt("/deletions"), everyThree);
    EXPECT_EQ(sentAt("/settings"), (std::vector<ms>{0ms})); // the settings fetch, once
}

TEST_F(Launch, AnArchiveThatCannotBeOpenedStillStartsTheRest) {
    archiveFails = true;
    launch();
    EXPECT_EQ(delegate->archive, nullptr);
    EXPECT_EQ(log.countStarting("capture", "recording storage could not be opened: POSIX 13"), 1u);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(delegate->deletionTimer, nullptr);
    EXPECT_NE(delegate->cleanupTimer, nullptr);
    EXPECT_EQ(registrar->registered.size(), 4u);
    EXPECT_EQ(wake->liveObservers(), 1u);

    loop.advance(5s);
    ASSERT_EQ(web->loads.size(), 1u);
    // The page can be told of the storage failure only once it has loaded, so the single script is
    // expected after the load completes.
    web->completeLast();
    ASSERT_EQ(web->scripts.size(), 1u);
    EXPECT_NE(web->scripts[0].find(R"("state":"error")"), std::string::npos);
    EXPECT_NE(web->scripts[0].find(L::t("capture.storage")), std::string::npos);
}

TEST_F(Launch, BarPreviewShowsNoWindowAndStartsNothing) {
    auto screens = std::make_shared<platform::FakeDesktop>();
    screens->screenList = {{{{0, 0}, {1440, 900}}, {{0, 80}, {1440, 820}}, 2}};
    // Far outside the 1440 by 900 screen, so the unfolded bar checked below cannot be the result
    // of a pointer resting on it.
    screens->pointer = {-5000, -5000};
    // Has to be in place before launch(), which builds the bar, and stays until the test ends.
    platform::ScopedDesktop desktopScope(screens);
    arguments = {"korvu", "--bar-preview", "recording"};
    launch();
    // Two minutes take the preview's clock from 12:34 to 14:34. They also span forty 3 s intervals
    // and two 60 s ones, so the zero counts below show that no housekeeping was started.
    loop.advance(2min);
    // The recording look, unfolded and pinned, its clock from 12:34 on.
    ASSERT_TRUE(delegate->bar);
    EXPECT_TRUE(delegate->bar->state().is<bar::CompanionState::Recording>());
    EXPECT_TRUE(delegate->bar->expanded);
    EXPECT_FALSE(delegate->bar->isHidden());
    EXPECT_EQ(delegate->bar->statusText, L::t("bar.recording") + "  14:34");
    EXPECT_TRUE(delegate->barPreview);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(application->activations, 0);
    EXPECT_EQ(delegate->deletionTimer, nullptr);
    EXPECT_EQ(delegate->cleanupTimer, nullptr);
    EXPECT_TRUE(web->loads.empty());
    EXPECT_EQ(serviceApi.sentCount(), 0u); // no settings, no housekeeping
    EXPECT_EQ(registrar->registerCalls, 0);
    EXPECT_EQ(wake->liveObservers(), 1u);
    ASSERT_EQ(activity->begun.size(), 1u);
    EXPECT_EQ(activity->begun[0].reason, "bar preview");
    EXPECT_EQ(activity->begun[0].kind, platform::ProcessActivity::Kind::userInitiated);
    // Begun once and still held after two minutes.
    EXPECT_EQ(activity->active(), 1);
}

TEST_F(Launch, BarPreviewGivenLastStartsNormally) {
    // The flag needs a look after it; as the last argument it has none, and the launch goes on as
    // usual.
    arguments = {"korvu", "--bar-preview"};
    launch();
    EXPECT_FALSE(delegate->barPreview);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(delegate->deletionTimer, nullptr);
}

TEST_F(Launch, ClosingTheWindowKeepsTheApplicationAndReopeningShowsIt) {
    launch();
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
    window->close();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    EXPECT_TRUE(window->isVisible() && window->isKey());
    window->close();
    // With true the closed window stays closed, while false above showed it; the return value is
    // true either way.
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(true));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(Launch, TheOpenHotKeyBringsTheWindowToTheFront) {
    launch();
    window->close();
    const auto id = static_cast<std::uint32_t>(HotKeys::Action::open);
    registrar->deliver({{HotKeys::signature, id}, true});
    loop.runUntilIdle();
    EXPECT_TRUE(window->isVisible() && window->isKey());
    // One activation comes from the launch and one from the hot key.
    EXPECT_EQ(application->activations, 2);
}

TEST_F(Launch, AWakeWithoutARecordingChangesNothing) {
    launch();
    wake->wake();
    loop.runUntilIdle();
    EXPECT_FALSE(delegate->recording()); // nothing noted
    EXPECT_TRUE(web->scripts.empty());
}

TEST_F(Launch, HooksHoldTheDelegateWeakly) {
    launch();
    loop.advance(5s); // the restore task, which holds the delegate, ends
    std::weak_ptr<AppDelegate> weak = delegate;
    delegate.reset();
    loop.runUntilIdle();
    EXPECT_TRUE(weak.expired());
    // Ten seconds cover three deletion intervals, and the wake comes on top. Hooks that outlive
    // the delegate must find their weak pointer empty instead of calling into a destroyed object.
    loop.advance(10s);
    wake->wake();
    loop.runUntilIdle();
}

// The strip takes the presses of the window's top 30 points: a double click zooms, any other
// click drags; below it the web view gets the press.
TEST_F(Launch, TheDragStripMovesAndZoomsTheWindow) {
    launch();
    platform::View* top = window->hitTest({600, 10});
    ASSERT_EQ(top, delegate->dragStrip.get());
    // The strip's range is half open: y = 10 belongs to it, y = 30 already to the web view.
    EXPECT_EQ(window->hitTest({600, 30}), static_cast<platform::View*>(web.get()));
    EXPECT_EQ(window->hitTest({600, 500}), static_cast<platform::View*>(web.get()));

    struct Case {
        int clicks;
        bool zoomed;
        int drags;
    };
    // The presses share one window, so order and totals carry over: one click drags (1), a double
    // click zooms without a drag, a triple click drags again (2) and leaves the zoom, and the
    // second double click restores the window.
    for (const Case& c :
         {Case{1, false, 1}, Case{2, true, 1}, Case{3, true, 2}, Case{2, false, 2}}) {
        window->hitTest({100, 5})->mouseDown({{100, 5}, c.clicks});
        EXPECT_EQ(window->isZoomed(), c.zoomed) << c.clicks;
        EXPECT_EQ(window->drags(), c.drags) << c.clicks;
    }
    // Zoomed and restored, the strip still spans the window's width.
    EXPECT_EQ(delegate->dragStrip->frame(), (platform::Rect{{0, 0}, {1320, 30}}));
}

TEST(WindowDragStrip, WithoutAWindowAPressDoesNothing) {
    WindowDragStrip strip;
    strip.setFrame({{0, 0}, {100, 30}});
    strip.mouseDown({{1, 1}, 2});
    // The lower edge is excluded here as well: 29.5 hits a strip 30 points high, 30 does not.
    EXPECT_EQ(strip.hitTest({50, 29.5}), &strip);
    EXPECT_EQ(strip.hitTest({50, 30}), nullptr);
}

TEST(CaptureStateTexts, AreExactAndRoundTrip) {
    using S = AppDelegate::CaptureState;
    using K = AppDelegate::MessageKind;
    for (auto [state, text] : {std::pair{S::idle, "idle"},
                               {S::connecting, "connecting"},
                               {S::recording, "recording"},
                               {S::error, "error"},
                               {S::info, "info"}}) {
        EXPECT_EQ(AppDelegate::text(state), text);
        EXPECT_EQ(AppDelegate::captureState(text), state);
    }
    for (auto [kind, text] :
         {std::pair{K::success, "success"}, {K::info, "info"}, {K::error, "error"}}) {
        EXPECT_EQ(AppDelegate::text(kind), text);
        EXPECT_EQ(AppDelegate::messageKind(text), kind);
    }
    // Parsing neither folds case nor trims blanks; an unknown text gives no value instead of a
    // default.
    EXPECT_EQ(AppDelegate::captureState("Idle"), std::nullopt);
    EXPECT_EQ(AppDelegate::messageKind("success "), std::nullopt);
}

} // namespace
} // namespace korvu
