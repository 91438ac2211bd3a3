#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/displays/DesktopShareableContent.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

namespace korvu::platform {
namespace {

// RandR's SetMonitor for a monitor without outputs, sent whole: libxcb's generated request
// asserts on the padding of its monitor part.
void setMonitor(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
    struct {
        std::uint8_t major = 0;
        std::uint8_t minor = XCB_RANDR_SET_MONITOR;
        std::uint16_t length = 0;
        xcb_window_t window;
        xcb_randr_monitor_info_t info;
    } request{};
    request.window = root;
    request.info = info;
    iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_send_request(c, 0, parts + 2, &protocol);
}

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

// Against the private desktop's X server (ctest platform_x11_real): its one 1920 × 1080 screen,
// then split in two monitors as a session with two screens side by side arranges them.
TEST(X11Displays, TheDisplaysAreTheMonitorsWithTheirFramesInGlobalPoints) {
    const char* flag = std::getenv("KORVU_DESKTOP_TESTS");
    if (!flag || std::string(flag) != "1" || !std::getenv("DISPLAY"))
        GTEST_SKIP() << "no private desktop (run by the ctest case platform_x11_real)";
    auto x = XcbConnection::open();
    ASSERT_TRUE(x);
    const int width = x->screen()->width_in_pixels;
    const int height = x->screen()->height_in_pixels;

    auto one = DesktopShareableContent(x).screens();
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]->width(), width);
    EXPECT_EQ((*one)[0]->height(), height);
    EXPECT_EQ((*one)[0]->x(), 0);
    EXPECT_EQ((*one)[0]->y(), 0);

    // A left half and an upper-right quarter: origins differ in x and, flipped, in y.
    xcb_connection_t* c = x->get();
    struct Part {
        const char* name;
        int left, top, width, height;
    };
    const Part parts[] = {{"KORVU_LEFT", 0, 0, width / 2, height},
                          {"KORVU_RIGHT", width / 2, 0, width / 2, height / 2}};
    std::vector<xcb_atom_t> names;
    for (const Part& p : parts) {
        xcb_randr_monitor_info_t m{};
        m.name = x->atom(p.name);
        m.x = static_cast<std::int16_t>(p.left);
        m.y = static_cast<std::int16_t>(p.top);
        m.width = static_cast<std::uint16_t>(p.width);
        m.height = static_cast<std::uint16_t>(p.height);
        m.width_in_millimeters = 250;
        m.height_in_millimeters = 280;
        setMonitor(c, x->root(), m);
        names.push_back(m.name);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto split = DesktopShareableContent(x).screens();
    for (xcb_atom_t name : names)
        xcb_randr_delete_monitor(c, x->root(), name);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    ASSERT_TRUE(split.has_value());
    std::vector<std::array<int, 5>> frames;
    for (const auto& d : *split)
        frames.push_back(
            {static_cast<int>(d->displayId()), d->x(), d->y(), d->width(), d->height()});
    auto has = [&](std::uint32_t id, int fx, int fy, int fw, int fh) {
        return std::find(frames.begin(), frames.end(),
                         std::array<int, 5>{static_cast<int>(id), fx, fy, fw, fh}) != frames.end();
    };
    EXPECT_TRUE(has(names[0], 0, 0, width / 2, height));
    // Its bottom edge at the screen's middle: its bottom-left corner half way up in points.
    EXPECT_TRUE(has(names[1], width / 2, height / 2, width / 2, height / 2));
}

} // namespace
} // namespace korvu::platform
