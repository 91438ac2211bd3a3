#pragma once

#include "audio/AudioRouteMailbox.h"
#include "audio/AudioUploadSink.h"
#include "audio/LevelMeter.h"
#include "audio/RecordingAudio.h"
#include "audio/RecordingFiles.h"
#include "audio/TimelineMixer.h"
#include "core/defaults/UserDefaults.h"
#include "platform/audio/AudioDeviceDirectory.h"
#include "platform/media/CaptureStreamId.h"
#include "platform/media/HostClock.h"
#include "platform/media/SampleBuffer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu {
class Executor;
}

namespace korvu::audio {

class AudioRouteWatch;

// The recording's end of the capture stream: copies each delivered sample buffer, meters the
// microphone, passes every buffer to the intake, writes every block the mixer emits to the
// recording's files and tells the uploader about each written block, the microphone's format
// and the health records. Everything but the meter runs on the capture queue.
class AudioSink {
public:
    // What the sink is built on; the defaults are this machine's.
    struct Environment {
        // The clock of the buffers' presentation times; default the system host clock.
        std::shared_ptr<const platform::media::HostClock> clock;
        // Where "KorvuEchoCancellerOff" is read; default the standard suite.
        std::optional<UserDefaults> defaults;
        // The interface texts of "capture.audioGap" and "capture.saveFailed".
        Localize localize;
        // The devices the output route watch reads; none: no route watch.
        std::shared_ptr<const platform::AudioDeviceDirectory> devices;
        // Where the route watch ticks; none: a serial queue of its own.
        Executor* routeExecutor = nullptr;
        // Opens capture files; default Core Audio Format files.
        RecordingAudio::OpenArchive openArchive;
        // The tracks and levels files' writer; default pwrite.
        RecordingFiles::Writer filesWriter;
    };

    using OnError = std::function<void(const std::string&)>;
    using OnLevels = std::function<void(std::uint8_t microphone, std::uint8_t call)>;

    // Throws korvu::Error when the recording's files cannot be created. `microphone` is the
    // chosen input's identity (for the route watch), `onError` gets user-facing texts,
    // `onLevels` each written block's level bytes (on the capture queue).
    AudioSink(std::filesystem::path directory, std::shared_ptr<AudioUploadSink> uploader,
              std::optional<std::string> microphone, OnError onError, OnLevels onLevels,
              Environment environment);
    ~AudioSink();
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    // The capture stream's output callback.
    void stream(platform::media::CaptureStreamId stream,
                const platform::media::SampleBuffer& buffer, platform::media::OutputType type);
    // Ends the recording's audio; the number of blocks. Later calls only return it.
    std::int64_t close();
    // Sets the mixer's microphone watchdog hook.
    void watchMicrophone(TimelineMixer::MicrophoneHook hook);
    // The capture stream was replaced by a new one.
    void streamReplaced();

    const std::shared_ptr<LevelMeter>& meter() const noexcept { return meter_; }
    std::chrono::system_clock::time_point originDate() const noexcept { return originDate_; }
    // The stop health record, set by `close` (none when nothing was left to report).
    const std::optional<std::string>& finalHealth() const noexcept { return finalHealth_; }
    const RecordingAudio& audio() const noexcept { return *audio_; }
    double epoch() const noexcept { return epoch_; }

    // User-facing problems of buffer copying; none until the capture start sets it.
    OnError reportError;
    // While true, microphone buffers are ignored (a test of the stall path).
    bool microphoneDrill = false;

private:
    void writeBlock(const TimelineMixer::Block& block);
    std::string text(std::string_view key) const;

    std::shared_ptr<LevelMeter> meter_ = std::make_shared<LevelMeter>();
    std::shared_ptr<AudioUploadSink> uploader_;
    OnError onError_;
    OnLevels onLevels_;
    Localize localize_;
    std::unique_ptr<RecordingFiles> files_;
    bool writeFailing_ = false; // a block failed since the last one written
    std::unique_ptr<RecordingAudio> audio_;
    std::shared_ptr<AudioRouteMailbox> routes_;
    std::unique_ptr<AudioRouteWatch> routeWatch_;
    double epoch_ = 0;
    std::chrono::system_clock::time_point originDate_;
    std::optional<std::string> finalHealth_;
    bool copyFailureReported_ = false;
    bool closed_ = false;
    std::int64_t count_ = 0;
    std::optional<PcmBuffer> copies_[2]; // the call's and the microphone's last copy buffer
};

} // namespace korvu::audio
