/*
 * Checks the share rules on hand-made snapshots, with the default ScreenConfig supplying patterns
 * and sizes. The cases of the self-test run first, then a table of limits and conflicts between
 * rules, and last the text form of the verdicts. Both tables pass the same own bundle id to
 * detect. Changing a default pattern, size or tolerance can therefore change results here without
 * any change to the detector.
 */
#include "screen/ScreenSelfTest.h"
#include "screen/ShareDetector.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

platform::Rect rect(double x, double y, double w, double h) {
    return {{x, y}, {w, h}};
}
// The layer is fixed at 0, as no rule of detect decides by it.
WindowRecord win(std::uint32_t id, std::string bundle, std::string title, platform::Rect frame,
                 bool onScreen = true) {
    return {id, std::move(bundle), std::move(title), 0, frame, onScreen};
}

const std::string own = "example.korvu.local";
const DisplayRecord one{1, rect(0, 0, 1728, 1117)};
// Starts at x = 1728, where the first display ends, so the two lie side by side without
// overlapping.
const DisplayRecord two{2, rect(1728, 0, 1920, 1080)};

TEST(ShareDetector, TheSelfTestCases) {
    const ScreenConfig config;
    const std::vector<ScreenSelfTest::ShareCase> cases = ScreenSelfTest::shareCases();
    // Notices a case dropped from or added to the shared list, which the loop alone would let
    // through.
    EXPECT_EQ(cases.size(), 12u);
    for (const ScreenSelfTest::ShareCase& c : cases)
        EXPECT_EQ(ShareDetector::detect(c.windows, c.displays, own, config).label(),
                  c.expected.label())
            << c.name;
}

TEST(ShareDetector, EdgeCases) {
    struct Case {
        std::string name;
        std::vector<WindowRecord> windows;
        std::vector<DisplayRecord> displays;
        ShareVerdict expected;
    };
    // Covers x from 100 to 1300 and y from 80 to 880. The centre of the own window shaped like a
    // badge, (673, 94), lies inside it, so that case would give another verdict if own windows
    // were let in.
    const platform::Rect meetFrame = rect(100, 80, 1200, 800);
    // The numbers sit close to the limits. The badge at (1270, 870) sized 60 by 20 has its centre
    // at (1300, 880), exactly on the right and bottom edges of the other window, and so outside. A
    // border height of 1114.5 against 1117 is off by 2.5 and fails, while differences of 2 in all
    // four values pass. Over the point (605, 405) lie two windows, and the one of 300 by 300 wins
    // against 1700 by 1100.
    const Case cases[] = {
        {"no windows", {}, {one}, ShareVerdict::none()},
        {"own windows are no badge, cover or border",
         {win(1, own, "Window", rect(640, 84, 66, 20)), win(2, "us.zoom.xos", "", one.frame),
          win(3, own, "", meetFrame)},
         {one},
         ShareVerdict::userSharing(ShareTarget::display(1))},
        {"own zoom border ignored", {win(2, own, "", one.frame)}, {one}, ShareVerdict::none()},
        {"badge picks the smaller of two covering windows",
         {win(5, "com.apple.ThemeWidgetControlViewService", "", rect(600, 400, 10, 10)),
          win(6, "a.big", "", rect(0, 0, 1700, 1100)),
          win(7, "a.small", "", rect(500, 300, 300, 300))},
         {one},
         ShareVerdict::userSharing(ShareTarget::window(7))},
        {"a badge over nothing is passed over",
         {win(5, "com.apple.ThemeWidgetControlViewService", "", rect(3000, 3000, 10, 10)),
          win(10, "com.google.Chrome", "Meet – abc-defg-hij", meetFrame)},
         {one},
         ShareVerdict::meetingWindow(10)},
        {"badge centre on a maximum edge is outside",
         {win(5, "x.y", "Window", rect(1270, 870, 60, 20)),
          win(6, "a.b", "", rect(0, 0, 1300, 880))},
         {one},
         ShareVerdict::none()},
        {"zoom border off by more than the tolerance",
         {win(21, "us.zoom.xos", "", rect(0, 0, 1728, 1114.5))},
         {one},
         ShareVerdict::none()},
        {"zoom border within the tolerance",
         {win(21, "us.zoom.xos", "", rect(2, -2, 1730, 1115))},
         {one},
         ShareVerdict::userSharing(ShareTarget::display(1))},
        {"a second zoom window is not the shared window",
         {win(21, "us.zoom.xos", "", meetFrame), win(22, "us.zoom.xos", "", meetFrame),
          win(40, "com.apple.Safari", "Docs", meetFrame)},
         {one},
         ShareVerdict::userSharing(ShareTarget::window(40))},
        {"chrome bar with two displays",
         {win(11, "com.google.Chrome", "meet.google.com is sharing your screen.", meetFrame)},
         {one, two},
         ShareVerdict::userSharing(ShareTarget::ambiguous())},
        {"you are presenting",
         {win(10, "com.google.Chrome", "Meet – abc-defg-hij – You are presenting", meetFrame)},
         {one},
         ShareVerdict::userSharing(ShareTarget::ambiguous())},
        {"the first presenting meeting window decides",
         {win(10, "com.google.Chrome", "Meet – abc-defg-hij", meetFrame),
          win(12, "com.google.Chrome", "Meet – xyz-abcd-efg (Dana is presenting)", meetFrame)},
         {one},
         ShareVerdict::otherParticipantSharing(12)},
    };
    const ScreenConfig config;
    // Compares whole verdicts, the kind and the ids in them; the label serves the failure message.
    for (const Case& c : cases)
        EXPECT_EQ(ShareDetector::detect(c.windows, c.displays, own, config), c.expected)
            << c.name << ": " << ShareDetector::detect(c.windows, c.displays, own, config).label();
}

// For a user's share the target's own label follows the prefix, which gives three parts for a
// window or display and two for an ambiguous target.
TEST(ShareDetector, Labels) {
    EXPECT_EQ(ShareVerdict::userSharing(ShareTarget::window(4711)).label(),
              "userSharing:window:4711");
    EXPECT_EQ(ShareVerdict::userSharing(ShareTarget::ambiguous()).label(), "userSharing:ambiguous");
    EXPECT_EQ(ShareVerdict::userSharing(ShareTarget::display(2)).label(), "userSharing:display:2");
    EXPECT_EQ(ShareVerdict::meetingWindow(12).label(), "meetingWindow:12");
    EXPECT_EQ(ShareVerdict::otherParticipantSharing(10).label(), "otherParticipantSharing:10");
    EXPECT_EQ(ShareVerdict::none().label(), "none");
}

} // namespace
} // namespace korvu::screen
