#pragma once

#include "call/CallReaderPorts.h"
#include "call/testing/PageTrees.h"
#include "core/async/ManualLoop.h"
#include "core/image/Image.h"
#include "meetings/MeetingWindow.h"
#include "platform/windowpictures/FakeWindowPictures.h"

#include <chrono>

namespace korvu::call::testing {

// A page tree, window pictures the test answers and virtual time, for driving a reader tick by
// tick.
struct ReaderRig {
    static constexpr std::int32_t pid = 501;
    static constexpr std::uint32_t windowId = 77;

    ManualLoop loop;
    ScopedMainExecutor main{loop};
    AccessibilityTree tree;
    platform::FakeWindowPictures pictures;
    std::string title;
    Page page;

    explicit ReaderRig(std::string_view title) : title(title), page(tree, pid, title) {}

    CallReaderPorts ports() { return {tree, pictures, loop.clock()}; }
    meetings::MeetingWindow window(std::string bundleId = "com.google.Chrome") const {
        return {windowId, pid, {{0, 0}, {1600, 1000}}, std::move(bundleId), title};
    }
    void advance(std::chrono::milliseconds by) { loop.advance(by); }

    // A window picture with outlines of `colour` one pixel inside each of `frames`.
    static image::Image pictureWithRings(const std::vector<platform::Rect>& frames,
                                         image::Rgba colour) {
        image::Canvas canvas(1600, 1000, {40, 40, 40, 255});
        for (const platform::Rect& f : frames) {
            const int x = int(f.minX()) + 1, y = int(f.minY()) + 1;
            const int w = int(f.width()) - 2, h = int(f.height()) - 2;
            canvas.fill({x, y, w, 1}, colour);
            canvas.fill({x, y + h - 1, w, 1}, colour);
            canvas.fill({x, y, 1, h}, colour);
            canvas.fill({x + w - 1, y, 1, h}, colour);
        }
        return std::move(canvas).image();
    }
};

} // namespace korvu::call::testing
