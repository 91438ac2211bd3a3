#pragma once

#include "audio/AudioLayout.h"
#include "core/async/RepeatingTimer.h"
#include "platform/app/ProcessActivity.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvu {
class SerialQueue;
} // namespace korvu
namespace korvu::audio {
class AudioSink;
} // namespace korvu::audio
namespace korvu::service {
class AudioUploader;
} // namespace korvu::service
namespace korvu::platform {
class CaptureStream;
class Display;
} // namespace korvu::platform

namespace korvu {

// One recording of the capture flow, from its meeting's creation on: its id (the meeting's on
// the service, its folder's name and its uploader's), what records it and what watches it. The
// delegate keeps the last one after it ended, for the uploader an interruption leaves sending.
// Main executor only.
class Recording {
public:
    using Date = std::chrono::system_clock::time_point;

    // `queue`: where the capture buffers reach the sink.
    Recording(std::string id, std::shared_ptr<SerialQueue> queue);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::string& id() const { return id_; }
    // Ids compare as UUID values.
    bool is(std::string_view id) const;

    // --- What the start makes ---
    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    void setFolder(std::filesystem::path folder) { folder_ = std::move(folder); }
    // The meeting's layout on the service, once its audio started.
    std::optional<audio::AudioLayout> layout() const { return layout_; }
    void setLayout(audio::AudioLayout layout) { layout_ = layout; }
    const std::shared_ptr<service::AudioUploader>& uploader() { return uploader_; }
    void setUploader(std::shared_ptr<service::AudioUploader> uploader);
    const std::shared_ptr<audio::AudioSink>& sink() { return sink_; }
    const audio::AudioSink* sink() const { return sink_.get(); }
    void setSink(std::shared_ptr<audio::AudioSink> sink) { sink_ = std::move(sink); }
    void dropSink() { sink_.reset(); }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // --- The streams ---
    // The stream that records, none before the start and after the end.
    const std::shared_ptr<platform::CaptureStream>& stream() { return stream_; }
    const platform::CaptureStream* stream() const { return stream_.get(); }
    bool running() const { return stream_ != nullptr; }
    // A stream being opened; `opened` ends it and answers whether it stopped meanwhile.
    void opening(std::shared_ptr<platform::CaptureStream> stream);
    bool opened(const std::shared_ptr<platform::CaptureStream>& stream);
    // The stream a replacement stops: its stop is not an interruption.
    void retire(std::shared_ptr<platform::CaptureStream> stream) { retired_ = std::move(stream); }
    const platform::CaptureStream* retired() const { return retired_.get(); }
    void replaceStream(std::shared_ptr<platform::CaptureStream> stream) {
        stream_ = std::move(stream);
    }
    // What a stream's own stop is to this recording; an opening stream's is noted for `opened`.
    enum class Stop { retired, opening, running, stale };
    Stop stopped(const std::shared_ptr<platform::CaptureStream>& stream);

    // --- Running ---
    // The stream runs on `display` from `startedAt`, with that many microphone restarts.
    void begin(std::shared_ptr<platform::CaptureStream> stream,
               std::shared_ptr<platform::Display> display, Date startedAt, int restarts);
    // The stream, the start, the limit watch and the activity that kept the machine awake go.
    void end();
    const std::shared_ptr<platform::Display>& display() const { return display_; }
    std::optional<Date> startedAt() const { return startedAt_; }
    void keepAwake(std::shared_ptr<platform::ProcessActivity::Token> token) {
        activity_ = std::move(token);
    }
    void noteSleep() { slept_ = true; }
    bool slept() const { return slept_; }
    int restartsLeft() const { return restartsLeft_; }
    // One restart used, when any is left.
    bool takeRestart();

    // --- The length limit ---
    void watchLimit(std::unique_ptr<RepeatingTimer> timer);
    void stopLimitWatch();
    bool watchingLimit() const { return limitTimer_ != nullptr; }
    // True the first time only.
    bool warnOfLimit() { return !std::exchange(warnedOfLimit_, true); }
    void stopAtLimit() { stoppedAtLimit_ = true; }
    // Whether the limit stopped it, cleared by the asking.
    bool takeStoppedAtLimit() { return std::exchange(stoppedAtLimit_, false); }
    bool stoppedAtLimit() const { return stoppedAtLimit_; }

private:
    const std::string id_;
    const std::shared_ptr<SerialQueue> queue_;
    std::optional<std::filesystem::path> folder_;
    std::optional<audio::AudioLayout> layout_;
    std::shared_ptr<service::AudioUploader> uploader_;
    std::shared_ptr<audio::AudioSink> sink_;
    std::shared_ptr<platform::CaptureStream> stream_;
    std::shared_ptr<platform::CaptureStream> opening_;
    bool openingStopped_ = false;
    std::shared_ptr<platform::CaptureStream> retired_;
    std::shared_ptr<platform::Display> display_;
    std::optional<Date> startedAt_;
    std::shared_ptr<platform::ProcessActivity::Token> activity_;
    bool slept_ = false;
    int restartsLeft_ = 0;
    std::unique_ptr<RepeatingTimer> limitTimer_;
    bool warnedOfLimit_ = false;
    bool stoppedAtLimit_ = false;
};

} // namespace korvu
