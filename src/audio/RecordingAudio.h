#pragma once

#include "audio/AudioFormatKey.h"
#include "audio/PcmBuffer.h"
#include "audio/TimelineMixer.h"
#include "platform/media/CaptureStreamId.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::audio {

// The interface text of a key (the application passes its localized texts' lookup).
using Localize = std::function<std::string(std::string_view key)>;

// The entrance of a recording's audio: takes every capture buffer with its time, source and
// stream, drops buffers of streams that were replaced, notices each source's format changes,
// keeps a raw copy of every buffer in capture files ("microphone.caf", "microphone-2.caf", …)
// and hands the buffer to the mixer. Runs on the capture queue, one call at a time.
class RecordingAudio {
public:
    using Source = TimelineMixer::Source;
    using StreamId = platform::media::CaptureStreamId;
    using Log = std::function<void(const std::string&)>;
    using ReportError = std::function<void(const std::string&)>;
    // Writes one buffer to a capture file; throws korvu::Error when it fails.
    using ArchiveWriter = std::function<void(const PcmBuffer&)>;
    // Opens a capture file for buffers of a format; throws korvu::Error when it fails.
    using OpenArchive =
        std::function<ArchiveWriter(const std::filesystem::path&, const AudioFormat&)>;

    // The microphone's capture format as the service hears of it.
    struct MicrophoneFormat {
        std::int64_t sampleRate = 0; // whole hertz
        std::int64_t channels = 0;
        std::int64_t framesPerBuffer = 0;

        // "48000;1;480"
        std::string header() const;
        friend bool operator==(const MicrophoneFormat&, const MicrophoneFormat&) = default;
    };

    // Owns the mixer and sets its `log` to `log`. `reportError` gets the localized text of
    // "capture.audioGap" when a format cannot be converted.
    RecordingAudio(std::filesystem::path directory, std::unique_ptr<TimelineMixer> mixer, Log log,
                   ReportError reportError, Localize localize, OpenArchive openArchive = openFile);
    RecordingAudio(const RecordingAudio&) = delete;
    RecordingAudio& operator=(const RecordingAudio&) = delete;

    // The default `OpenArchive`: a Core Audio Format file through `CaptureFile`.
    static ArchiveWriter openFile(const std::filesystem::path& path, const AudioFormat& format);
    // The capture file name of a source's part n: "system.caf", "system-2.caf", …
    static std::string partFileName(Source source, std::int64_t number);
    static const char* sourceName(Source source);

    // One capture buffer, its presentation time in host-clock seconds, its source and the
    // stream that delivered it.
    void receive(const PcmBuffer& buffer, double time, Source source, StreamId stream);
    // The capture stream was replaced: buffers of the current one are stale from now on.
    void streamReplaced();
    // Ends the recording's audio; the number of blocks the mixer emitted. Later calls only
    // return the count.
    std::int64_t finish();

    std::function<void(const MicrophoneFormat&)> onMicrophoneFormat;

    TimelineMixer& mixer() noexcept { return *mixer_; }
    const TimelineMixer& mixer() const noexcept { return *mixer_; }
    std::int64_t generation() const noexcept { return generation_; }
    void setGeneration(std::int64_t value) noexcept { generation_ = value; }
    std::int64_t staleBuffers() const noexcept { return staleBuffers_; }
    void setStaleBuffers(std::int64_t value) noexcept { staleBuffers_ = value; }
    bool finished() const noexcept { return finished_; }

private:
    struct ArchivePart {
        std::int64_t number = 0;
        ArchiveWriter writer;
        bool failed = false;
    };

    void archive(const PcmBuffer& buffer, Source source);
    std::string summary(Source source) const;

    std::unique_ptr<TimelineMixer> mixer_;
    std::filesystem::path directory_;
    Log log_;
    ReportError reportError_;
    Localize localize_;
    OpenArchive openArchive_;
    std::map<Source, AudioFormatKey> formats_;
    std::map<Source, ArchivePart> archives_;
    std::map<Source, AudioFormatKey> refused_;
    std::optional<StreamId> current_;
    std::vector<StreamId> retired_;
    std::int64_t generation_ = 0;
    std::int64_t staleBuffers_ = 0;
    bool finished_ = false;
};

} // namespace korvu::audio
