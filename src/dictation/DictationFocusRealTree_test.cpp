#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "dictation/DictationController.h"
#include "platform/linux/accessibility/AtspiFocusedElement.h"
#include "platform/linux/accessibility/testing/TreeApp.h"

#include <csignal>
#include <gtest/gtest.h>

namespace korvu::dictation {
namespace {

using platform::testing::eventually;
using platform::testing::there;
using platform::testing::TreeApp;

// Whether dictated text may be pasted into another application's focused element, asked of a
// GTK window on the desktop's accessibility bus.
TEST(DictationFocusRealTree, AFocusedEntryTakesTextAFocusedButtonRefusesIt) {
    if (!TreeApp::available())
        GTEST_SKIP() << "no private desktop (run by the ctest case accessibility_real_tree)";
    auto focus = platform::AtspiFocusedElement::open();
    ASSERT_TRUE(focus);
    TreeApp app;
    ASSERT_GT(app.pid(), 0);
    const struct {
        const char* command;
        bool refuses;
    } cases[] = {{"focus button", true}, {"focus entry", false}, {"focus button", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        app.send(c.command);
        there(focus->readExecutor(), [&] {
            EXPECT_TRUE(eventually([&] {
                return DictationController::focusedElementRefusesText(*focus, app.pid()) ==
                       c.refuses;
            }));
        });
    }
}

// A stopped application answers nothing: the test ends within its budget, the main loop goes
// on meanwhile, and the text is taken as for a focus that could not be read.
TEST(DictationFocusRealTree, AStoppedApplicationCostsTheBudgetAndTakesTheText) {
    if (!TreeApp::available())
        GTEST_SKIP() << "no private desktop (run by the ctest case accessibility_real_tree)";
    std::shared_ptr<platform::FocusedElement> focus = platform::AtspiFocusedElement::open();
    ASSERT_TRUE(focus);
    TreeApp app;
    ASSERT_GT(app.pid(), 0);
    app.send("focus entry");
    there(focus->readExecutor(), [&] {
        EXPECT_TRUE(eventually(
            [&] { return !DictationController::focusedElementRefusesText(*focus, app.pid()); }));
    });
    app.signal(SIGSTOP);
    MainLoop loop;
    ScopedMainExecutor main(loop);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::optional<bool> refuses;
    std::optional<Clock::time_point> ended;
    // The main loop's own timer keeps its time while the test waits.
    Clock::duration latest{};
    Clock::time_point due = start + std::chrono::milliseconds(16);
    std::function<void()> beat = [&] {
        latest = std::max(latest, Clock::now() - due);
        due = Clock::now() + std::chrono::milliseconds(16);
        if (!ended)
            loop.postAfter(std::chrono::milliseconds(16), beat);
    };
    loop.postAfter(std::chrono::milliseconds(16), beat);
    auto asking = [&]() -> Task<void> {
        Task<bool> reading = DictationController::otherFocusRefusesText(focus, app.pid());
        refuses = co_await reading;
        ended = Clock::now();
        loop.quit();
    };
    spawn(loop, asking());
    loop.run();
    app.signal(SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(refuses, false);
    EXPECT_LT(*ended - start, DictationController::focusBudget + std::chrono::milliseconds(250));
    EXPECT_LT(latest, std::chrono::milliseconds(100));
}

} // namespace
} // namespace korvu::dictation
