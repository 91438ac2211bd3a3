/*
 * Takes frames from any thread and works on them one at a time on a serial queue: content
 * rectangle, crop, hash and cell grid, verdict, then the store. A counter under the lock limits
 * how many frames wait or are in work; the other working state is touched on the queue alone and
 * needs no lock. Readers and the stop go through the same queue, so they see the result of the
 * frames submitted before them.
 */
#include "screen/ScreenPipeline.h"

#include "screen/FrameHasher.h"

namespace korvu::screen {

// The classifier and the detector read config_, not the moved-from parameter, which relies on
// config_ being declared before them.
ScreenPipeline::ScreenPipeline(ScreenConfig config, std::shared_ptr<ScreenEventStore> store,
                               const std::optional<std::string>& app)
    : config_(std::move(config)), classifier_(config_), detector_(config_, app),
      store_(std::move(store)), queue_(std::make_unique<SerialQueue>(queueLabel)) {}

ScreenPipeline::~ScreenPipeline() {
    // Queued jobs capture `this`, so they must finish while the members still exist.
    queue_.reset();
}

void ScreenPipeline::submit(image::Image frame, std::int64_t tMs) {
    bool admitted = false;
    {
        // The lock covers the count only; the place is taken here, before posting, and given back
        // after the frame's step.
        std::lock_guard guard(lock_);
        if (held_ < config_.maxHeldFrames) {
            ++held_;
            admitted = true;
        }
    }
    if (admitted)
        queue_->post([this, frame = std::move(frame), tMs] {
            step(frame, tMs);
            release();
        });
    else
        queue_->post([this] { store_->noteDropped(); });
}

void ScreenPipeline::release() {
    std::lock_guard guard(lock_);
    --held_;
}

void ScreenPipeline::step(const image::Image& frame, std::int64_t tMs) {
    // Returns before the frame is counted as sampled; the caller still gives its place back.
    if (finished_)
        return;
    store_->noteSampled();
    const image::PixelRect rect = detector_.contentRect(frame);
    const std::optional<image::Image> crop = frame.cropped(rect);
    if (!crop)
        return;
    const std::uint64_t hash = FrameHasher::hash(*crop);
    // Uncropped, the grid is the one the detector has just made.
    const std::optional<std::vector<double>>& whole = detector_.lastGrid();
    // The detector's grid of the whole frame serves when the crop removed nothing; otherwise the
    // cells are computed from the crop.
    std::vector<double> cells =
        whole && crop->width() == frame.width() && crop->height() == frame.height()
            ? *whole
            : ContentRectDetector::cellMeans(*crop, static_cast<int>(config_.gridColumns),
                                             static_cast<int>(config_.gridRows));
    const FrameClassifier::Verdict verdict = classifier_.classify({hash, std::move(cells)});

    const std::int64_t keyframeMs = static_cast<std::int64_t>(config_.keyframeInterval * 1000);
    // The clock starts at 0, so with a 60 s interval a frame at 55000 is not due and one at 60000
    // is.
    const bool due = tMs - lastKeyframeMs_ >= keyframeMs;
    using Kind = FrameClassifier::Verdict::Kind;
    switch (verdict.kind) {
    case Kind::pending:
        // Not yet settled: nothing is stored and the keyframe clock stays, so a due keyframe waits
        // for a later frame.
        traces_.push_back({tMs, "pending", -1, -1});
        return;
    case Kind::same:
        traces_.push_back({tMs, due ? "keyframe" : "same", 0, 0});
        if (!due)
            return;
        // Counts on from this frame, not from a multiple of the interval: after a keyframe at
        // 62000 the next is due at 122000.
        lastKeyframeMs_ = tMs;
        break;
    case Kind::newFrame:
        traces_.push_back({tMs, "new", verdict.distance, verdict.changedCells});
        if (due)
            lastKeyframeMs_ = tMs;
        break;
    }

    // The store makes its pictures and its own grid from the whole frame.
    std::optional<ScreenEvent> event;
    try {
        event = store_->record({hash, tMs, frame});
    } catch (...) {
        // Reported and not rethrown, so the queue goes on with the next frame.
        if (onWriteFailure)
            onWriteFailure(std::current_exception());
        return;
    }
    if (event) {
        if (onEvent)
            onEvent(*event);
    } else if (due) {
        // The store opened no event for this frame, so a due one is noted as a keyframe instead.
        try {
            store_->keyframe(tMs);
        } catch (...) {
            if (onWriteFailure)
                onWriteFailure(std::current_exception());
        }
    }
}

void ScreenPipeline::noteCaptureFailure() {
    queue_->post([this] { store_->noteCaptureFailure(); });
}

void ScreenPipeline::stop(std::int64_t tMs) {
    queue_->sync([this, tMs] {
        // Set before closing the event, so that processing ends even when the store throws.
        finished_ = true;
        store_->closeCurrent(tMs);
    });
}

void ScreenPipeline::drain() {
    queue_->sync([] {});
}

ScreenMetrics ScreenPipeline::metrics() {
    return queue_->sync([this] { return store_->metrics(); });
}

std::vector<ScreenEvent> ScreenPipeline::events() {
    return queue_->sync([this] { return store_->events(); });
}

std::vector<ScreenPipeline::FrameTrace> ScreenPipeline::trace() {
    return queue_->sync([this] { return traces_; });
}

} // namespace korvu::screen
