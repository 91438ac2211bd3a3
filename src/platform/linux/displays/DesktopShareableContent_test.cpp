#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/displays/DesktopShareableContent.h"

#include <gtest/gtest.h>
#include <thread>

namespace korvu::platform {
namespace {

TEST(DesktopShareableContent, WithoutAReachableDisplayOneVirtualDisplay) {
    // A display name no server answers.
    DesktopShareableContent content(":4093");
    EXPECT_FALSE(content.screens().has_value());
    ManualLoop loop;
    auto listed = spawn(loop, content.displays());
    while (!listed.isDone()) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto displays = listed.result();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0]->displayId(), DesktopShareableContent::virtualDisplayId);
}

} // namespace
} // namespace korvu::platform
