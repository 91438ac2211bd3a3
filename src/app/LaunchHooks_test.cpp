#include "app/LaunchHooks.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

using Action = HotKeys::Action;
using Op = LaunchHooks::HotKeyOperation;

TEST(LaunchHooks, EachHotKeyActsOnItsPressOrItsRelease) {
    struct Case {
        Action action;
        bool toggles;
        Op down, up;
    };
    const Case cases[] = {
        // Hold to talk: one dictation from the press to the release.
        {Action::dictation, false, Op::beginDictation, Op::endDictation},
        // Toggle mode: the release is ignored.
        {Action::dictation, true, Op::toggleDictation, Op::none},
        {Action::record, false, Op::toggleCapture, Op::none},
        {Action::record, true, Op::toggleCapture, Op::none},
        {Action::open, false, Op::bringToFront, Op::none},
        // The paste waits for the release, so the modifiers are up when it types.
        {Action::paste, false, Op::none, Op::pasteLast},
        {Action::paste, true, Op::none, Op::pasteLast},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LaunchHooks::forHotKey(c.action, true, c.toggles), c.down)
            << HotKeys::name(c.action) << " " << c.toggles;
        EXPECT_EQ(LaunchHooks::forHotKey(c.action, false, c.toggles), c.up)
            << HotKeys::name(c.action) << " " << c.toggles;
    }
}

} // namespace
} // namespace korvu
