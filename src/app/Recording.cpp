/*
 * Tracks which capture stream belongs to a recording by comparing the stream objects themselves. A
 * stream announced with opening() may stop before opened() is called; stopped() notes that, and
 * opened() hands it to the caller once. begin() installs the running stream, and end() drops it
 * with its timer and activity, while the uploader, sink and folder stay.
 */
#include "app/Recording.h"

#include "audio/AudioSink.h"
#include "core/async/SerialQueue.h"
#include "core/uuid/Uuid.h"
#include "platform/capture/ScreenCapture.h"
#include "service/AudioUploader.h"

namespace korvu {

Recording::Recording(std::string id, std::shared_ptr<SerialQueue> queue)
    : id_(std::move(id)), queue_(std::move(queue)) {}

Recording::~Recording() = default;

bool Recording::is(std::string_view id) const {
    return Uuid::sameValue(id_, id);
}

void Recording::setUploader(std::shared_ptr<service::AudioUploader> uploader) {
    uploader_ = std::move(uploader);
}

void Recording::opening(std::shared_ptr<platform::CaptureStream> stream) {
    opening_ = std::move(stream);
    openingStopped_ = false;
}

bool Recording::opened(const std::shared_ptr<platform::CaptureStream>& stream) {
    // An answer for a stream that is no longer the one being opened must not clear the current
    // one's state.
    if (opening_ != stream)
        return false;
    const bool stoppedMeanwhile = openingStopped_;
    opening_.reset();
    openingStopped_ = false;
    return stoppedMeanwhile;
}

Recording::Stop Recording::stopped(const std::shared_ptr<platform::CaptureStream>& stream) {
    // Checked first, so a retired stream that is still in stream_ does not count as running. The
    // null tests keep an empty slot from matching a null stream.
    if (retired_ && retired_ == stream)
        return Stop::retired;
    if (opening_ && opening_ == stream) {
        openingStopped_ = true;
        return Stop::opening;
    }
    return stream_ && stream_ == stream ? Stop::running : Stop::stale;
}

void Recording::begin(std::shared_ptr<platform::CaptureStream> stream,
                      std::shared_ptr<platform::Display> display, Date startedAt, int restarts) {
    stream_ = std::move(stream);
    display_ = std::move(display);
    restartsLeft_ = restarts;
    slept_ = false;
    startedAt_ = startedAt;
}

void Recording::end() {
    stream_.reset();
    startedAt_.reset();
    stopLimitWatch();
    activity_.reset();
}

// With begin(..., 2) this answers true, true, then false.
bool Recording::takeRestart() {
    if (restartsLeft_ <= 0)
        return false;
    --restartsLeft_;
    return true;
}

void Recording::watchLimit(std::unique_ptr<RepeatingTimer> timer) {
    stopLimitWatch();
    warnedOfLimit_ = false;
    stoppedAtLimit_ = false;
    limitTimer_ = std::move(timer);
}

void Recording::stopLimitWatch() {
    if (limitTimer_) {
        limitTimer_->stop();
        limitTimer_.reset();
    }
}

} // namespace korvu
