/*
 * Runs a whole gesture through the view, from entering to leaving, and compares the recorded
 * callbacks with the pointer positions set on a fake desktop.
 */
#include "bar/HoverView.h"
#include "platform/ui/FakeDesktop.h"

#include <gtest/gtest.h>

namespace korvu::bar {
namespace {

using namespace platform;

TEST(HoverView, ReportsHoverAndDragsAtThePointersScreenPosition) {
    auto fake = std::make_shared<FakeDesktop>();
    ScopedDesktop scope{fake};
    HoverView view;
    std::vector<bool> hovers;
    std::vector<std::pair<HoverView::DragPhase, Point>> drags;
    view.onHover = [&](bool inside) { hovers.push_back(inside); };
    view.onDrag = [&](HoverView::DragPhase phase, Point p) { drags.emplace_back(phase, p); };

    view.mouseEntered();
    EXPECT_TRUE(view.isHovered());
    fake->pointer = {100, 200};
    // The events carry {1, 1} throughout while the fake pointer moves, so the expected points can
    // only come from the desktop.
    view.mouseDown({{1, 1}});
    fake->pointer = {110, 205};
    view.mouseDragged({{1, 1}});
    // The pointer has not moved since the last drag, yet a second moved entry is expected: repeats
    // are passed on, not merged.
    view.mouseDragged({{1, 1}});
    fake->pointer = {130, 190};
    view.mouseUp({{1, 1}});
    view.mouseExited();
    EXPECT_FALSE(view.isHovered());
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
    using P = HoverView::DragPhase;
    EXPECT_EQ(drags, (std::vector<std::pair<P, Point>>{{P::began, {100, 200}},
                                                       {P::moved, {110, 205}},
                                                       {P::moved, {110, 205}},
                                                       {P::ended, {130, 190}}}));
    EXPECT_EQ(view.cursor(), Cursor::openHand);
}

} // namespace
} // namespace korvu::bar
