/*
 * Drives the pipeline with generated pictures against a real store in a temporary folder, and
 * compares its traces, events and counters. Frames are worked on by the pipeline's queue, so a
 * test drains it before reading what the callbacks collected. Where a test needs the queue to fall
 * behind, it blocks the queue first and releases it after submitting.
 */
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "screen/ScreenPipeline.h"
#include "screen/testing/ScreenPictures.h"

#include <future>
#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

using Trace = ScreenPipeline::FrameTrace;
using testing::noise;

struct PipelineBench {
    TemporaryFolder root{"korvu-screen-pipeline-"};
    std::shared_ptr<ScreenEventStore> store =
        std::make_shared<ScreenEventStore>(root.path(), "m", ScreenConfig());
    ScreenPipeline pipeline{ScreenConfig(), store, std::nullopt};
    std::vector<ScreenEvent> told;
    std::vector<std::string> failures;

    // Both callbacks run on the queue and fill plain vectors; tests read these only after a drain
    // or another wait on the queue.
    PipelineBench() {
        pipeline.onEvent = [this](const ScreenEvent& e) { told.push_back(e); };
        pipeline.onWriteFailure = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                failures.push_back(e.what());
            }
        };
    }

    // Holds the queue until the returned promise is set.
    std::promise<void> block() {
        std::promise<void> release;
        auto held = std::make_shared<std::shared_future<void>>(release.get_future().share());
        std::promise<void> running;
        std::future<void> started = running.get_future();
        pipeline.queue().post([held, &running] {
            running.set_value();
            held->wait();
        });
        // Waits until the blocking job is running, so that frames submitted next stay queued
        // behind it.
        started.wait();
        return release;
    }
};

const image::Image slideA = noise(64, 36, 1);
const image::Image slideB = noise(64, 36, 2);

TEST(ScreenPipeline, TheFirstFrameIsNewAndReachesTheStore) {
    PipelineBench b;
    b.pipeline.submit(slideA, 0);
    b.pipeline.drain();
    // The very first frame is new at once; a later change has to be pending for a frame first.
    EXPECT_EQ(b.pipeline.trace(), (std::vector<Trace>{{0, "new", 64, 576}}));
    ASSERT_EQ(b.told.size(), 1u);
    EXPECT_EQ(b.pipeline.events(), b.told);
    EXPECT_EQ(b.pipeline.metrics().framesSampled, 1);
    EXPECT_EQ(b.pipeline.metrics().framesKept, 1);
}

TEST(ScreenPipeline, FramesBeyondTheHeldLimitAreDroppedAndCounted) {
    PipelineBench b;
    std::promise<void> release = b.block();
    b.pipeline.submit(slideA, 0);
    b.pipeline.submit(slideA, 5000);
    // The two frames before it hold both places while the queue is blocked, so this one is
    // dropped. The drop itself is counted on the queue, after the release.
    b.pipeline.submit(slideA, 10000);
    release.set_value();
    b.pipeline.drain();
    EXPECT_EQ(b.pipeline.trace().size(), 2u);
    const ScreenMetrics m = b.pipeline.metrics();
    EXPECT_EQ(m.droppedBehind, 1);
    EXPECT_EQ(m.framesSampled, 2);
    // Once the queue caught up, frames are admitted again.
    b.pipeline.submit(slideA, 15000);
    // Sent without a drain in between: two frames fit the limit even if neither has been worked on
    // yet.
    b.pipeline.submit(slideA, 20000);
    b.pipeline.drain();
    EXPECT_EQ(b.pipeline.metrics().droppedBehind, 1);
    EXPECT_EQ(b.pipeline.trace().size(), 4u);
}

TEST(ScreenPipeline, OrderVerdictsAndKeyframes) {
    PipelineBench b;
    // A steady screen every 5 s, a new slide at 30 s.
    for (std::int64_t t = 0; t <= 95000; t += 5000) {
        // Frames 0 to 5 show the first slide, 6 to 17 the second, and 18 and 19 the first again.
        // Draining after each keeps the held limit out of the way.
        b.pipeline.submit(t < 30000 || t >= 90000 ? slideA : slideB, t);
        b.pipeline.drain();
    }
    const std::vector<Trace> trace = b.pipeline.trace();
    ASSERT_EQ(trace.size(), 20u);
    for (std::size_t i = 0; i < trace.size(); ++i)
        EXPECT_EQ(trace[i].tMs, static_cast<std::int64_t>(i) * 5000);
    EXPECT_EQ(trace[0].verdict, "new");
    EXPECT_EQ(trace[1].verdict, "same");
    // A changed picture is pending when first seen and new when the next frame confirms it, so the
    // slide of 30 s counts from 35 s.
    EXPECT_EQ(trace[6], (Trace{30000, "pending", -1, -1}));
    EXPECT_EQ(trace[7].verdict, "new");
    // The new slide at 35 s did not move the keyframe clock: due at 60 s.
    EXPECT_EQ(trace[11].verdict, "same");
    EXPECT_EQ(trace[12], (Trace{60000, "keyframe", 0, 0}));
    EXPECT_EQ(trace[13].verdict, "same");
    EXPECT_EQ(trace[18].verdict, "pending");
    EXPECT_EQ(trace[19].verdict, "new");
    // The store saw the two new frames and the keyframe, which grew the open event.
    const std::vector<ScreenEvent> events = b.pipeline.events();
    // One entry for each write, not for each event: 1 for the opening at 0, 2 at 35000 (close and
    // open), 1 for the keyframe at 60000, 2 at 95000.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].tStartMs, 0);
    EXPECT_EQ(events[1].tEndMs, 35000); // the first slide closed when the second opened
    EXPECT_EQ(events[2].tStartMs, 35000);
    EXPECT_EQ(events[3].id, events[2].id);
    EXPECT_EQ(events[3].tEndMs, 60000); // the keyframe line
    EXPECT_EQ(events[4].id, events[2].id);
    EXPECT_EQ(events[4].tEndMs, 95000);
    EXPECT_EQ(events[5].tStartMs, 95000);
    // The callback tells of opened events only, not of closings or the keyframe.
    EXPECT_EQ(b.told.size(), 3u);
    // Three new frames and one keyframe.
    EXPECT_EQ(b.pipeline.metrics().framesKept, 4);
}

TEST(ScreenPipeline, StopClosesTheOpenEventAndEndsProcessing) {
    PipelineBench b;
    b.pipeline.submit(slideA, 0);
    b.pipeline.submit(slideA, 5000);
    b.pipeline.stop(7000);
    const std::vector<ScreenEvent> events = b.pipeline.events();
    // The opening of the event and its closing by the stop; the unchanged frame at 5000 added
    // nothing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].tEndMs, 7000);
    for (int i = 0; i < 4; ++i)
        b.pipeline.submit(slideB, 10000 + i);
    b.pipeline.drain();
    EXPECT_EQ(b.pipeline.trace().size(), 2u);
    const ScreenMetrics m = b.pipeline.metrics();
    // Two of the four late frames always find a place; whether the others do depends on how fast
    // the queue runs, hence a bound and not an exact number.
    EXPECT_EQ(m.framesSampled, 2);
    // Frames after the stop still leave the held count, so none was dropped for being behind.
    EXPECT_LE(m.droppedBehind, 2);
    // Both places are free after the drain. Had the late frames kept theirs, this one would be
    // dropped and the count would rise.
    b.pipeline.submit(slideB, 20000);
    b.pipeline.drain();
    EXPECT_EQ(b.pipeline.metrics().droppedBehind, m.droppedBehind);
}

TEST(ScreenPipeline, WriteFailuresReachTheOwnerAndFramesGoOn) {
    PipelineBench b;
    b.pipeline.submit(slideA, 0);
    b.pipeline.drain();
    Files::removeAll(b.root.path() / "thumbs");
    // A plain file where the thumbnails folder was makes the store's next picture write fail.
    Files::writeAtomically(b.root.path() / "thumbs", "in the way");
    b.pipeline.submit(slideB, 5000);
    b.pipeline.submit(slideB, 10000);
    b.pipeline.drain();
    // The frame at 5000 is only pending and writes nothing; the one at 10000 is new and fails, so
    // there is one failure.
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_EQ(b.told.size(), 1u);
    b.pipeline.noteCaptureFailure();
    b.pipeline.submit(slideB, 15000);
    b.pipeline.drain();
    EXPECT_EQ(b.pipeline.metrics().captureFailures, 1);
    // Frames are counted before the store records them, so the failed one is among the four.
    EXPECT_EQ(b.pipeline.metrics().framesSampled, 4);
}

} // namespace
} // namespace korvu::screen
