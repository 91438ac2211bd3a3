#include "call/MeetHighlightCapture.h"
#include "call/testing/ReaderRig.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using Strings = std::vector<std::string>;

constexpr image::Rgba green{30, 200, 60, 255};
const Rect window{{100, 50}, {1600, 1000}};
const Rect annScreen{{300, 250}, {200, 120}};
const Rect annInPicture{{200, 200}, {200, 120}};

struct Capture {
    testing::ReaderRig rig{"t"};
    MeetHighlightCapture capture{rig.pictures, rig.loop.clock(), 77};

    auto now() { return rig.loop.clock().monotonicNow(); }
    void request() {
        capture.request({{"Ann", annScreen}, {"Bo", Rect{{700, 250}, {200, 120}}}}, window, now());
    }
    void findWindow() {
        rig.pictures.answerLookup(std::vector<std::uint32_t>{5, 77});
        rig.loop.runUntilIdle();
    }
    void answer(std::optional<image::Image> picture) {
        rig.pictures.answerCapture(std::move(picture));
        rig.loop.runUntilIdle();
    }
};

TEST(MeetHighlightCapture, PicturesTheWindowAndKeepsTheLitNames) {
    Capture c;
    ASSERT_EQ(c.rig.pictures.lookupsAsked, 1u) << "looks the window up at once";
    c.request();
    EXPECT_EQ(c.rig.pictures.capturesAsked, 0u) << "no window known yet";
    c.findWindow();
    c.request();
    ASSERT_EQ(c.rig.pictures.captures.size(), 1u);
    EXPECT_EQ(c.rig.pictures.captures.front().width, 1600);
    EXPECT_EQ(c.rig.pictures.captures.front().height, 1000);
    c.rig.advance(500ms);
    c.request();
    EXPECT_EQ(c.rig.pictures.capturesAsked, 1u) << "one picture at a time";
    c.answer(testing::ReaderRig::pictureWithRings({annInPicture}, green));
    EXPECT_EQ(c.capture.lit(c.now()), Strings{"Ann"});
    c.request();
    ASSERT_EQ(c.rig.pictures.capturesAsked, 2u);
    c.answer(testing::ReaderRig::pictureWithRings({}, green));
    c.rig.advance(300ms);
    c.request();
    EXPECT_EQ(c.rig.pictures.capturesAsked, 2u) << "0.3 s after the last start is too soon";
    EXPECT_EQ(c.capture.lit(c.now()), Strings{}) << "the newest picture decides";
    c.rig.advance(1700ms);
    EXPECT_EQ(c.capture.lit(c.now()), Strings{}) << "fresh for 2.0 s";
    c.rig.advance(100ms);
    EXPECT_EQ(c.capture.lit(c.now()), std::nullopt);
    c.capture.request({}, Rect{{0, 0}, {0, 10}}, c.now());
    EXPECT_EQ(c.rig.pictures.capturesAsked, 2u) << "a window of no width";
}

TEST(MeetHighlightCapture, LooksTheWindowUpAgainAfterThreeFailures) {
    Capture c;
    c.findWindow();
    for (int failures : {1, 2}) {
        c.request();
        c.answer(std::nullopt);
        c.rig.advance(400ms);
        EXPECT_EQ(c.rig.pictures.lookupsAsked, 1u) << failures;
    }
    c.request();
    c.answer(testing::ReaderRig::pictureWithRings({}, green));
    EXPECT_EQ(c.capture.lit(c.now()), Strings{}) << "a fresh picture without a ring";
    for (int failures = 1; failures <= 3; ++failures) {
        c.rig.advance(400ms);
        c.request();
        c.answer(std::nullopt);
    }
    EXPECT_EQ(c.rig.pictures.capturesAsked, 6u);
    c.rig.advance(400ms);
    c.request();
    EXPECT_EQ(c.rig.pictures.capturesAsked, 6u);
    EXPECT_EQ(c.rig.pictures.lookupsAsked, 2u) << "three in a row forget the window";
}

TEST(MeetHighlightCapture, ChangesNothingAfterStop) {
    for (bool destroy : {false, true}) {
        testing::ReaderRig rig("t");
        auto capture = std::make_unique<MeetHighlightCapture>(rig.pictures, rig.loop.clock(), 77);
        rig.pictures.answerLookup(std::vector<std::uint32_t>{77});
        rig.loop.runUntilIdle();
        capture->request({{"Ann", annScreen}}, window, rig.loop.clock().monotonicNow());
        ASSERT_EQ(rig.pictures.captures.size(), 1u);
        if (destroy)
            capture.reset();
        else
            capture->stop();
        rig.pictures.answerCapture(testing::ReaderRig::pictureWithRings({annInPicture}, green));
        rig.loop.runUntilIdle();
        if (destroy)
            continue;
        EXPECT_FALSE(capture->latest().has_value());
        rig.loop.advance(1s);
        capture->request({{"Ann", annScreen}}, window, rig.loop.clock().monotonicNow());
        EXPECT_EQ(rig.pictures.capturesAsked, 1u);
        EXPECT_EQ(capture->lit(rig.loop.clock().monotonicNow()), std::nullopt);
    }
    testing::ReaderRig rig("t");
    rig.pictures.permitted = false;
    MeetHighlightCapture capture(rig.pictures, rig.loop.clock(), 77);
    capture.request({{"Ann", annScreen}}, window, rig.loop.clock().monotonicNow());
    EXPECT_EQ(rig.pictures.lookupsAsked + rig.pictures.capturesAsked, 0u) << "not permitted";
}

} // namespace
} // namespace korvu::call
