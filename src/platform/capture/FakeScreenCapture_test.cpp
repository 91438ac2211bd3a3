/*
 * Checks the fake and the headless screen capture through the stream interface they share. The
 * fixture makes a stream whose two audio outputs append to `heard` on one serial queue, while its
 * stop handler records the thread it runs on; `mutex` guards both records. Starts and stops are
 * coroutines that `run` drives on a manual loop in the test thread, and tests call `drained`
 * before judging what arrived. Most timing is virtual, with `play` moving it on; one test runs
 * against a real clock and so checks bounds, not exact counts.
 */
#include "core/async/ManualLoop.h"
#include "core/async/SerialQueue.h"
#include "core/async/TaskHandle.h"
#include "platform/capture/FakeScreenCapture.h"
#include "platform/capture/HeadlessScreenCapture.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace korvu::platform {
namespace {

using media::OutputType;

// One delivered buffer. `first` holds the sample at index 1, or 0 for an empty buffer.
struct Heard {
    OutputType type;
    double time;
    std::int64_t frames;
    float first;
};

class FakeScreenCaptureTest : public ::testing::Test {
protected:
    ManualLoop loop;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.capture");
    std::shared_ptr<media::FakeHostClock> clock = std::make_shared<media::FakeHostClock>(100.0);
    std::mutex mutex;
    std::vector<Heard> heard;
    std::vector<std::thread::id> stopThreads;
    int stopsReported = 0;

    std::shared_ptr<CaptureStream> make(FakeScreenCapture& capture) {
        auto stream =
            capture.makeStream(std::make_shared<Display>(7, 2, 2), CaptureConfiguration{},
                               [this](std::shared_ptr<CaptureStream>, std::exception_ptr) {
                                   std::lock_guard lock(mutex);
                                   ++stopsReported;
                                   stopThreads.push_back(std::this_thread::get_id());
                               });
        // Both sources deliver on the same serial queue, so the order of `heard` is also the order
        // between sources, which the alternation check relies on.
        for (OutputType type : {OutputType::audio, OutputType::microphone})
            stream->addOutput(
                type,
                [this](media::CaptureStreamId, const media::SampleBuffer& buffer, OutputType t) {
                    std::vector<float> data(static_cast<std::size_t>(buffer.sampleCount()));
                    media::BufferRegion region{reinterpret_cast<std::byte*>(data.data()),
                                               data.size() * sizeof(float)};
                    EXPECT_EQ(buffer.copyPcmData({&region, 1}), media::copySucceeded);
                    std::lock_guard lock(mutex);
                    heard.push_back({t, buffer.presentationSeconds(), buffer.sampleCount(),
                                     data.empty() ? 0.0f : data[1]});
                },
                queue);
        return stream;
    }
    // Runs a task to its end on the manual loop. `result()` rethrows what the task threw, which is
    // how the tests see a failed start or stop.
    void run(Task<void> task) {
        TaskHandle<void> handle = spawn(loop, std::move(task));
        loop.runUntilIdle();
        handle.result();
    }
    // The empty block waits its turn behind the deliveries already queued, so the copy includes
    // them. Call it without holding `mutex`: those deliveries and this method both lock it.
    std::vector<Heard> drained() {
        queue->sync([] {});
        std::lock_guard lock(mutex);
        return heard;
    }
};

TEST_F(FakeScreenCaptureTest, VirtualPacePlaysBothSourcesInTimeOrder) {
    FakeScreenCapture capture(clock);
    auto stream = make(capture);
    auto fake = capture.last();
    fake->play(std::chrono::seconds(1)); // not started: nothing
    run(stream->startCapture());
    fake->play(std::chrono::milliseconds(1000));
    std::vector<Heard> got = drained();
    // One second in 10 ms buffers gives 100 per source, 200 in all. Entries 2k and 2k+1 are the
    // audio and microphone buffers of the same moment, so i = 5 is a microphone buffer at 100.0 +
    // 2 * 0.01 = 100.02.
    ASSERT_EQ(got.size(), 200u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, i % 2 == 0 ? OutputType::audio : OutputType::microphone);
        EXPECT_EQ(got[i].frames, 160);
        EXPECT_DOUBLE_EQ(got[i].time, 100.0 + static_cast<double>(i / 2) * 0.01);
    }
    EXPECT_NE(got[0].first, got[1].first); // two different signals
    EXPECT_NE(got[0].first, 0.0f);
    EXPECT_DOUBLE_EQ(fake->position(), 1.0);

    // A stalled microphone skips its buffers; time goes on.
    fake->stallMicrophone(true);
    fake->play(std::chrono::milliseconds(100));
    fake->stallMicrophone(false);
    fake->play(std::chrono::milliseconds(10));
    got = drained();
    // The stalled 100 ms add 10 audio buffers, the last 10 ms one of each source: 200 + 10 + 2 =
    // 212, with 100 + 1 from the microphone. That last one starts after 1.0 + 0.1 seconds, hence
    // 101.1.
    ASSERT_EQ(got.size(), 212u);
    EXPECT_EQ(fake->delivered(OutputType::microphone), 101);
    EXPECT_EQ(got.back().type, OutputType::microphone);
    EXPECT_DOUBLE_EQ(got.back().time, 101.1);

    run(stream->stopCapture());
    fake->play(std::chrono::seconds(1));
    EXPECT_EQ(drained().size(), 212u);
    EXPECT_EQ(stopsReported, 0); // an asked-for stop is not reported
}

TEST_F(FakeScreenCaptureTest, StopByItselfReportsOnceOnAnotherThread) {
    FakeScreenCapture capture(clock);
    auto stream = make(capture);
    auto fake = capture.last();
    run(stream->startCapture());
    fake->stopByItself();
    // A second stop must not produce a second report.
    fake->stopByItself();
    fake->play(std::chrono::seconds(1));
    // The report comes from another thread, so poll for it, for 2000 sleeps of 1 ms at the most.
    // The sleep is outside the locked block because the handler needs `mutex` to record the stop.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (stopsReported > 0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drained();
    std::lock_guard lock(mutex);
    EXPECT_EQ(stopsReported, 1);
    ASSERT_EQ(stopThreads.size(), 1u);
    EXPECT_NE(stopThreads[0], std::this_thread::get_id());
    EXPECT_TRUE(heard.empty());
}

TEST_F(FakeScreenCaptureTest, ScriptedFailures) {
    FakeScreenCapture capture(clock);
    // The script is set on the stream before the test gets it, so even the first `addOutput` can
    // be refused.
    capture.prepare = [](FakeCaptureStream& s) {
        s.startFailure = Error("FakeCapture", 1, "no start");
        s.stopFailure = Error("FakeCapture", 2, "no stop");
        s.refusedOutput = OutputType::microphone;
    };
    auto stream = capture.makeStream(std::make_shared<Display>(1, 2, 2), {}, {});
    EXPECT_THROW(stream->addOutput(
                     OutputType::microphone, [](auto, const auto&, auto) {}, queue),
                 Error);
    EXPECT_THROW(run(stream->startCapture()), Error);
    run(stream->startCapture()); // the failure was for one start
    EXPECT_THROW(run(stream->stopCapture()), Error);
    EXPECT_TRUE(capture.last()->running()); // a failed stop leaves it running
    run(stream->stopCapture());
    EXPECT_FALSE(capture.last()->running());
    // Failed attempts count too: one failed and one successful start, and the same for the stops.
    EXPECT_EQ(capture.last()->starts(), 2);
    EXPECT_EQ(capture.last()->stops(), 2);
}

TEST_F(FakeScreenCaptureTest, RealPaceDeliversAsTimePasses) {
    auto system = std::make_shared<media::SystemHostClock>();
    FakeScreenCapture capture(system, FakeCaptureStream::Pace::realTime);
    auto stream = make(capture);
    // Read before the start, so no buffer may carry an earlier time.
    const double began = system->nowSeconds();
    const auto startedAt = std::chrono::steady_clock::now();
    run(stream->startCapture());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(stream->stopCapture());
    // Measured after the stop, so the upper bound covers the whole time the stream could deliver.
    // For 0.3 seconds it allows 2 * (30 + 2) = 64 buffers from both sources.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    const std::size_t count = drained().size();
    // About 30 buffers a source (10 ms each); a loaded machine may stop late, but never gets
    // more than the time that really passed allows.
    EXPECT_GE(count, 20u);
    EXPECT_LE(count, 2 * static_cast<std::size_t>(elapsed * 100 + 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(drained().size(), count); // nothing after the stop
    std::lock_guard lock(mutex);
    EXPECT_GE(heard.front().time, began);
}

TEST(HeadlessScreenCapture, NeverStarts) {
    ManualLoop loop;
    HeadlessScreenCapture capture;
    auto stream = capture.makeStream(std::make_shared<Display>(1, 2, 2), {}, {});
    TaskHandle<void> start = spawn(loop, stream->startCapture());
    loop.runUntilIdle();
    // The call to `startCapture()` itself does not throw; the error stays in the task until
    // `result()` is asked for.
    try {
        start.result();
        ADD_FAILURE() << "started";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), HeadlessScreenCapture::errorDomain);
    }
}

} // namespace
} // namespace korvu::platform
