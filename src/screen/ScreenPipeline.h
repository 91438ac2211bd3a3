#pragma once

#include "core/async/SerialQueue.h"
#include "core/image/Image.h"
#include "screen/ContentRectDetector.h"
#include "screen/FrameClassifier.h"
#include "screen/ScreenConfig.h"
#include "screen/ScreenEvent.h"
#include "screen/ScreenEventStore.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvu::screen {

// Does the picture work of a followed screen off the main thread, on its own serial queue:
// content rectangle, crop, signature and verdict of each frame, a keyframe once a minute, and
// the frames worth keeping handed to the events store. At most `maxHeldFrames` frames are
// queued or in work; a further frame is dropped and counted.
class ScreenPipeline {
public:
    static constexpr const char* queueLabel = "example.korvu.screen";

    struct FrameTrace {
        std::int64_t tMs = 0;
        std::string verdict; // "new", "same", "keyframe" or "pending"
        std::int64_t distance = 0;
        std::int64_t changedCells = 0;
        friend bool operator==(const FrameTrace&, const FrameTrace&) = default;
    };

    // `store` is shared with the owner; `app` is the meeting application's mask key.
    ScreenPipeline(ScreenConfig config, std::shared_ptr<ScreenEventStore> store,
                   const std::optional<std::string>& app);
    // Finishes what is queued, then joins the queue.
    ~ScreenPipeline();
    ScreenPipeline(const ScreenPipeline&) = delete;
    ScreenPipeline& operator=(const ScreenPipeline&) = delete;

    // From any thread; returns at once. `tMs`: milliseconds since the recording began.
    void submit(image::Image frame, std::int64_t tMs);
    void noteCaptureFailure();
    // Runs after everything queued before it: no frame is processed afterwards, and the open
    // event is closed at `tMs`. Rethrows the store's error. Waits for the queue.
    void stop(std::int64_t tMs);
    // Waits until everything queued so far has run.
    void drain();

    // Copies taken on the queue (each waits for it).
    ScreenMetrics metrics();
    std::vector<ScreenEvent> events();
    std::vector<FrameTrace> trace();

    // Set before the first frame; called on the queue.
    std::function<void(const ScreenEvent&)> onEvent;
    std::function<void(std::exception_ptr)> onWriteFailure;

    // The pipeline's queue, for owners that must order their own work after its frames.
    SerialQueue& queue() { return *queue_; }

private:
    void step(const image::Image& frame, std::int64_t tMs);
    void release();

    const ScreenConfig config_;
    FrameClassifier classifier_;
    ContentRectDetector detector_;
    const std::shared_ptr<ScreenEventStore> store_;
    std::mutex lock_;
    std::int64_t held_ = 0; // under lock_
    std::int64_t lastKeyframeMs_ = 0;
    bool finished_ = false;
    std::vector<FrameTrace> traces_;
    std::unique_ptr<SerialQueue> queue_; // last: joined first, before the state it uses goes
};

} // namespace korvu::screen
