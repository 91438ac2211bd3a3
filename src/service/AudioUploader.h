#pragma once

#include "audio/AudioLayout.h"
#include "audio/AudioUploadBody.h"
#include "audio/AudioUploadSink.h"
#include "core/async/Strand.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"
#include "core/http/Request.h"
#include "service/AudioUploadBatch.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvu::service {

// Sends one recording's audio to the service from the recording's files on disk, resumably: the
// sink only says how many blocks are on disk; the uploader reads them back from the track and
// levels files, sends them in numbered batches and keeps its position in step with the
// service's count. An actor: every field lives on its own strand. Owned by shared_ptr (make);
// its running worker keeps it alive, so an uploader that was replaced or finished still ends
// its pass.
class AudioUploader final : public audio::AudioUploadSink,
                            public std::enable_shared_from_this<AudioUploader> {
    struct Passkey {};

public:
    using Request = AudioUploadRequest;
    using LayoutRefused = audio::AudioUploadBody::LayoutRefused;
    // One request in, the reply body out; throws like LocalAPI.
    using Transport = std::function<Task<http::Bytes>(Request)>;
    // Stores in the archive that the meeting takes two tracks; may throw.
    using RememberTracks = std::function<void()>;
    using Log = std::function<void(const std::string&)>;

    static constexpr int maxBatchFrames = AudioUploadBatch::maxBatchFrames;
    static constexpr std::chrono::milliseconds firstRetry{100};
    static constexpr std::chrono::milliseconds longestRetry{1000};
    static constexpr std::chrono::milliseconds requestTimeout = AudioUploadBatch::requestTimeout;
    static constexpr auto layoutCodes = AudioUploadBatch::layoutCodes;
    // How long finish waits for the service, and how long once a hand-over was met.
    static constexpr std::chrono::seconds finishPatience{30};
    static constexpr std::chrono::seconds handoverPatience{75};
    static constexpr std::chrono::milliseconds finishPoll{50};
    static constexpr std::size_t heldHealthRecords = 8;
    // The message of finish's deadline error (domain "Korvu", code 2).
    static constexpr const char* resumeLaterMessage =
        "Audio upload will resume from the recording saved on this computer.";

    struct Progress {
        std::int64_t sent = 0;
        std::int64_t available = 0;
        bool operator==(const Progress&) const = default;
    };
    struct ExpectedBlocks {
        std::int64_t count = 0;
    };
    struct ExpectedBytes {
        std::int64_t count = 0; // bytes per track
        // The file's whole bytes when they are more than `count` (recovery after a restart:
        // blocks beyond the synced ones may not be on the disk as written). Bytes the service
        // already holds up to this are taken as sent: they left the file before the restart.
        std::int64_t heldUpTo = 0;
    };

    // `source` is the folder's "tracks.pcm" or "mixed.pcm" laid out as `sourceLayout`;
    // `layout` is what the meeting audio start returned (none: the source's layout). `log`
    // defaults to the audio log, `transport` to AudioUploadBatch::send on the audio session,
    // `executor` (under the uploader's strand) to the background pool. Nothing is read or sent
    // before the first enqueue or finish.
    static std::shared_ptr<AudioUploader>
    make(std::string meetingId, std::filesystem::path source, audio::AudioLayout sourceLayout,
         std::optional<audio::AudioLayout> layout, RememberTracks rememberTracks, Log log = {},
         Transport transport = {}, Executor& executor = ThreadPool::background());

    AudioUploader(Passkey, std::string meetingId, std::filesystem::path source,
                  audio::AudioLayout sourceLayout, std::optional<audio::AudioLayout> layout,
                  RememberTracks rememberTracks, Log log, Transport transport, Executor& executor);
    AudioUploader(const AudioUploader&) = delete;
    AudioUploader& operator=(const AudioUploader&) = delete;

    // The sink's calls: from any thread, they return at once and run on the strand in order.
    void noteMicrophone(std::string header) override;
    void noteHealth(std::string record) override;
    void enqueue(std::int64_t sequence) override;

    // Waits until the service has the recording's audio: `count` blocks, or `count` bytes per
    // track (the last block may be partial). Throws Cancelled after cancel() (or when the
    // awaiting task is cancelled), LayoutRefused when the service's layout cannot be met, and
    // past 30 s (75 s once a hand-over was met) the last failure or the "Korvu" code 2 error.
    // The awaiting task resumes on its own executor.
    Task<void> finish(ExpectedBlocks expected);
    Task<void> finish(ExpectedBytes expected);
    // Stops for good: the running request is cancelled, nothing more is sent.
    void cancel();
    // Completes once the strand has run what was posted before: after cancel(), once the
    // uploader has taken the cancellation. The awaiting task resumes on its own executor.
    Task<void> cancellationTaken();
    Task<Progress> progress();

    // The bytes per track that recovery may expect of a folder: the whole tracks blocks known to
    // be on the disk as written (RecordingFiles::recoverableBlocks), or the
    // mixed file's size rounded down to whole samples; none for a link, a non-file or nothing.
    // Throws the POSIX error when the file's status cannot be read (a missing file included).
    static std::optional<std::int64_t> recoverableBytes(const std::filesystem::path& folder,
                                                        audio::AudioLayout layout);
    // The same for every whole block in the file, synced or not.
    static std::optional<std::int64_t> wholeBytes(const std::filesystem::path& folder,
                                                  audio::AudioLayout layout);

    // Whether a failure belongs to this one recording, so that trying again cannot help while
    // the files and the service stay as they are: the service does not know the meeting (404,
    // 410) or refuses the request itself (400, 422), or the service's count and the files do
    // not agree (more audio held than is on disk, an upload state that does not decode).
    // Transport failures, 5xx, 401, 408, 409, 429
    // and hand-overs are not. finish() gives such a failure up at once instead of at its
    // deadline.
    static bool belongsToRecording(const std::exception_ptr& error);

    const std::string& meetingId() const { return meetingId_; }
    Executor& executor() { return strand_; }

private:
    static Task<void> sendPending(std::shared_ptr<AudioUploader> self);
    static Task<void> finishBytes(std::shared_ptr<AudioUploader> self, std::int64_t expected,
                                  std::int64_t heldUpTo = 0);
    static Task<Progress> readProgress(std::shared_ptr<AudioUploader> self);
    static Task<void> waitForStrand(std::shared_ptr<AudioUploader> self);
    Task<void> pass();
    Task<void> synchronize();
    void startWorkerIfNeeded();
    void handleFailure(const std::exception_ptr& error);
    AudioUploadBatch::Input batchInput() const;

    const std::string meetingId_;
    const std::filesystem::path source_;
    const audio::AudioLayout sourceLayout_;
    audio::AudioLayout layout_;
    bool tracksSaid_;
    bool tracksRemembered_;
    const RememberTracks rememberTracks_;
    const std::filesystem::path levelsSource_;
    const Transport transport_;
    const Log log_;
    std::int64_t availableBlocks_ = 0;
    std::int64_t availableTrackBytes_ = 0;
    std::int64_t heldUpTo_ = 0; // see ExpectedBytes::heldUpTo
    std::int64_t sentBlocks_ = 0;
    bool synchronized_ = false;
    bool cancelled_ = false;
    std::optional<LayoutRefused::Case> refused_;
    TaskHandle<void> worker_;
    std::exception_ptr failure_;
    std::chrono::steady_clock::time_point retryAfter_ =
        std::chrono::steady_clock::time_point::min();
    std::chrono::steady_clock::duration retryDelay_ = firstRetry;
    int batchFrames_ = maxBatchFrames;
    std::int64_t requestFrames_ = 0;
    int failedBatches_ = 0;
    bool handoverSeen_ = false;
    std::optional<std::string> microphone_;
    std::deque<std::string> health_;

    Strand strand_; // last: destroyed first, dropping work that would touch the fields
};

} // namespace korvu::service
