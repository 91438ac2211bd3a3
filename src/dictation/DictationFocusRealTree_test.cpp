#include "dictation/DictationController.h"
#include "platform/linux/accessibility/AtspiFocusedElement.h"
#include "platform/linux/accessibility/testing/TreeApp.h"

#include <gtest/gtest.h>

namespace korvu::dictation {
namespace {

using platform::testing::eventually;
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
        EXPECT_TRUE(eventually([&] {
            return DictationController::focusedElementRefusesText(*focus, app.pid()) == c.refuses;
        }));
    }
}

} // namespace
} // namespace korvu::dictation
