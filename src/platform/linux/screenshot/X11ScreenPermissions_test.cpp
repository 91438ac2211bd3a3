// The X display's part of the permissions where no display answers; the reachable display is
// tested in the ctest case platform_x11_real.
#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/screenshot/X11ScreenPermissions.h"
#include "platform/permissions/FakePermissions.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

TEST(X11ScreenPermissions, WithoutTheDisplayTheOthersDecideEverything) {
    ManualLoop loop;
    // Both values are run to show that the screen answers follow the fake and are not constant.
    for (const bool screen : {false, true}) {
        SCOPED_TRACE(screen);
        auto others = std::make_shared<FakePermissions>();
        others->screenCapture = screen;
        others->microphone = MicrophoneAuthorization::denied;
        others->microphoneGranted = false;
        // No X server is expected at this display number, so opening it fails and the display
        // counts as unreachable.
        X11ScreenPermissions permissions(others, ":65000");
        EXPECT_FALSE(permissions.screenPermitted());
        EXPECT_EQ(permissions.screenCapturePreflight(), screen);
        EXPECT_EQ(permissions.requestScreenCaptureAccess(), screen);
        EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::denied);
        // The request is a coroutine, so the loop has to run before its result may be read.
        TaskHandle<bool> asked = spawn(loop, permissions.requestMicrophoneAccess());
        loop.runUntilIdle();
        ASSERT_TRUE(asked.isDone());
        EXPECT_FALSE(asked.result());
        // The fake is new in each pass, so one means that this single request was passed on
        // exactly once.
        EXPECT_EQ(others->microphoneRequests, 1);
    }
}

} // namespace
} // namespace korvu::platform
