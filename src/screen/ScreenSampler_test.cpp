#include "core/Error.h"
#include "core/async/Async.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/ImageCodec.h"
#include "platform/screenshot/FakeScreenshotter.h"
#include "platform/screenshot/HeadlessScreenshotter.h"
#include "screen/ScreenSampler.h"
#include "screen/testing/ScreenPictures.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

using namespace std::chrono_literals;
using platform::ContentFilter;
using platform::FakeScreenshotter;

struct SamplerBench {
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<FakeScreenshotter> fake =
        std::make_shared<FakeScreenshotter>(std::vector<image::Image>{
            testing::solid(4, 4, 10), testing::solid(4, 4, 20), testing::solid(4, 4, 30)});
    std::vector<std::pair<int, std::int64_t>> pictures; // grey of pixel 0, tMs
    std::vector<std::string> failures;
    std::chrono::system_clock::time_point startedAt = loop.clock().wallNow();
    std::shared_ptr<ScreenSampler> sampler;

    explicit SamplerBench(std::shared_ptr<platform::Screenshotter> screenshots = nullptr) {
        sampler = ScreenSampler::make(
            ScreenConfig(), ContentFilter{ContentFilter::Kind::display, 1, 1920, 1080}, startedAt,
            [this](image::Image picture, std::int64_t tMs) {
                pictures.emplace_back(picture.pixel(0, 0).r, tMs);
            },
            [this](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failures.push_back(e.what());
                }
            },
            screenshots ? screenshots : fake, loop);
    }
};

TEST(ScreenSampler, TicksAtOnceThenEveryInterval) {
    SamplerBench b;
    b.loop.advance(1500ms); // the recording began 1.5 s before following
    b.sampler->start();
    b.sampler->start(); // changes nothing
    b.loop.runUntilIdle();
    ASSERT_EQ(b.pictures.size(), 1u);
    EXPECT_EQ(b.pictures[0], std::make_pair(10, std::int64_t{1500}));
    b.loop.advance(4999ms);
    EXPECT_EQ(b.pictures.size(), 1u);
    b.loop.advance(1ms);
    b.loop.advance(5s);
    ASSERT_EQ(b.pictures.size(), 3u);
    EXPECT_EQ(b.pictures[1], std::make_pair(20, std::int64_t{6500}));
    EXPECT_EQ(b.pictures[2], std::make_pair(30, std::int64_t{11500}));
    const auto captures = b.fake->captures();
    ASSERT_EQ(captures.size(), 3u);
    EXPECT_EQ(captures[0].config, (platform::ScreenshotConfiguration{1280, 720, false, true}));
    EXPECT_EQ(captures[0].filter.id, 1u);
}

TEST(ScreenSampler, ASlowCaptureSkipsTicksAndKeepsItsTickTime) {
    SamplerBench b;
    b.fake->script({7s, std::nullopt});
    b.sampler->start();
    b.loop.advance(5s);
    EXPECT_EQ(b.fake->captures().size(), 1u); // the 5 s tick found the capture still running
    EXPECT_TRUE(b.pictures.empty());
    b.loop.advance(2s);
    ASSERT_EQ(b.pictures.size(), 1u);
    EXPECT_EQ(b.pictures[0].second, 0); // stamped when its tick began
    b.loop.advance(3s);
    ASSERT_EQ(b.pictures.size(), 2u);
    EXPECT_EQ(b.pictures[1].second, 10000);
    EXPECT_EQ(b.fake->captures().size(), 2u);
}

TEST(ScreenSampler, StopDuringACaptureLeavesItUnseen) {
    SamplerBench b;
    b.fake->script({2s, std::nullopt});
    b.fake->script({2s, Error("Screenshot", 1, "gone")});
    b.sampler->start();
    b.loop.advance(1s);
    b.sampler->stop();
    b.loop.advance(10s);
    EXPECT_TRUE(b.pictures.empty());
    EXPECT_TRUE(b.failures.empty());
    EXPECT_EQ(b.fake->captures().size(), 1u);
    EXPECT_EQ(b.fake->inFlight(), 0);
    // A new start samples again; the failing capture reaches onFailure once.
    b.sampler->start();
    b.loop.advance(2s);
    EXPECT_EQ(b.failures.size(), 1u);
    EXPECT_TRUE(b.pictures.empty());
    b.loop.advance(3s);
    EXPECT_EQ(b.pictures.size(), 1u);
    b.sampler.reset(); // the timer holds it weakly: nothing more happens
    b.loop.advance(20s);
    EXPECT_EQ(b.fake->captures().size(), 3u);
}

TEST(ScreenSampler, HeadlessScreenshotsAreRefused) {
    SamplerBench b(std::make_shared<platform::HeadlessScreenshotter>());
    b.sampler->start();
    b.loop.runUntilIdle();
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_NE(b.failures[0].find("not permitted"), std::string::npos);
}

TEST(ScreenSampler, ConfigurationFollowsTheContentsShape) {
    struct Case {
        double width, height;
        int expectedHeight;
    };
    const Case cases[] = {
        {1920, 1080, 720}, {1512, 982, 831}, {600, 1500, 1440}, {0, 500, 720}, {100000, 1, 1}};
    for (const Case& c : cases) {
        const platform::ScreenshotConfiguration config = ScreenSampler::configuration(
            {ContentFilter::Kind::window, 7, c.width, c.height}, ScreenConfig());
        EXPECT_EQ(config.width, 1280);
        EXPECT_EQ(config.height, c.expectedHeight) << c.width << " x " << c.height;
        EXPECT_FALSE(config.showsCursor);
        EXPECT_TRUE(config.scalesToFit);
    }
}

TEST(ScreenSampler, LoadsPicturesFromFiles) {
    TemporaryFolder folder("korvu-screen-sampler-");
    Files::writeAtomically(folder.path() / "b.png",
                           image::ImageCodec::encodePNG(testing::solid(3, 2, 9)));
    Files::writeAtomically(folder.path() / "a.png",
                           image::ImageCodec::encodePNG(testing::solid(5, 2, 7)));
    Files::writeAtomically(folder.path() / "c.jpg",
                           image::ImageCodec::encodeJPEG(testing::solid(8, 8, 200), 0.9));
    Files::writeAtomically(folder.path() / "notes.png", "not a picture at all");
    EXPECT_EQ(ScreenSampler::loadImage(folder.path() / "a.png")->width(), 5);
    EXPECT_EQ(ScreenSampler::loadImage(folder.path() / "c.jpg")->width(), 8);
    EXPECT_FALSE(ScreenSampler::loadImage(folder.path() / "notes.png"));
    EXPECT_FALSE(ScreenSampler::loadImage(folder.path() / "missing.png"));

    std::filesystem::remove(folder.path() / "notes.png");
    const std::vector<image::Image> served = FakeScreenshotter::loadFolder(folder.path());
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].width(), 5);
    EXPECT_EQ(served[1].width(), 3);
}

} // namespace
} // namespace korvu::screen
