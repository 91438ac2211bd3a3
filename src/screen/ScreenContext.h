#pragma once

#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "platform/screenshot/Screenshotter.h"
#include "screen/ScreenBar.h"
#include "screen/ScreenConfig.h"
#include "screen/ScreenPicking.h"
#include "screen/ScreenUploader.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::service {
class ApiTransport;
}

namespace korvu::screen {

class ScreenEventStore;
class ScreenPipeline;
class ScreenSampler;

// Follows, during a recording and with the user's consent, the screen or window the user picks:
// sampler → pipeline → events store → uploader, from the pick until the user stops, the capture
// fails or the recording ends. Every change is shown on the bar and announced to the workspace
// page ("korvu:screen"). Main thread; owned by shared_ptr (callbacks hold it weakly). Stale
// answers (picker, consent, pipeline) are told apart by `selectionGeneration`.
class ScreenContext : public std::enable_shared_from_this<ScreenContext> {
    struct Passkey {};

public:
    enum class Phase { none, available, selecting, following, sharingEnded };
    static std::string_view text(Phase phase);
    static std::optional<Phase> phase(std::string_view text);

    struct Settings {
        bool describeDiagrams = false;
        std::optional<std::string> consentShownAt; // ISO 8601
        bool operator==(const Settings&) const = default;
    };
    using Date = std::chrono::system_clock::time_point;
    using Post = std::function<void(std::string script)>;

    // What following is built on; what is left empty is this machine's.
    struct Ports {
        std::shared_ptr<platform::Screenshotter> screenshots; // none: no screenshot is possible
        ScreenUploader::Transport transport;                  // none: localTransport
        service::ApiTransport* api = nullptr; // the settings write-back; null: shared session
        Executor* executor = nullptr;         // the main executor; null: mainExecutor()
        Executor* uploadExecutor = nullptr;   // the uploaders'; null: the background pool
        std::string ownBundleId = "example.korvu.local";
        // Whether the picker tells what was picked (application, title, display name): without
        // it the bar shows "Selected screen" and no edge mask is chosen.
        bool picksDescribed = true;
    };

    static std::shared_ptr<ScreenContext> make(std::shared_ptr<ScreenBar> bar,
                                               std::shared_ptr<ScreenPicking> picker, Post post,
                                               Ports ports);
    ScreenContext(Passkey, std::shared_ptr<ScreenBar> bar, std::shared_ptr<ScreenPicking> picker,
                  Post post, Ports ports);
    ~ScreenContext();
    ScreenContext(const ScreenContext&) = delete;
    ScreenContext& operator=(const ScreenContext&) = delete;

    Settings settings;
    ScreenConfig config;

    bool isFollowing() const { return phase_ == Phase::following; }
    Phase currentPhase() const { return phase_; }
    std::int64_t slides() const { return slides_; }
    bool hasPipeline() const { return pipeline_ != nullptr; }
    const std::shared_ptr<ScreenUploader>& uploader() const { return uploader_; }
    const std::string& followedTarget() const { return followedTarget_; }
    const std::optional<std::string>& application() const { return application_; }

    // A recording began (its capture stream is open). Whatever an earlier recording left
    // following is stopped first.
    void begin(std::string meetingId, std::filesystem::path directory, Date startedAt);
    void requestFollow();
    void toggleFollow();
    // The recording's audio stopped unexpectedly: following ends, the log is closed and left on
    // disk for the recovery of the recording.
    void audioStopped();
    // The normal end: closes the log and waits (at most 30 s) for its upload. Throws what the
    // store's close or the upload threw.
    Task<void> finish();
    // The recording is thrown away: the upload is cancelled.
    Task<void> discard();

    // The mask key of a followed window's application: "zoom", "teams", "meet" or none.
    static std::optional<std::string> maskKey(std::optional<std::string_view> bundleId,
                                              std::optional<std::string_view> title);

    // The page event of a phase.
    static std::string pageScript(Phase phase, std::int64_t slides, bool diagrams,
                                  const std::optional<std::string>& meetingId);

private:
    enum class StopReason { user, recordingStopped, followingFailed };

    void present();
    void follow();
    void start(const platform::PickedContent& content, std::optional<std::string> application,
               const std::string& meetingId, const std::filesystem::path& directory,
               Date startedAt);
    void stopFollowing(StopReason reason);
    void stopChain();
    void closeStore();
    void clear();
    // Following ends with `reason` and the selection is left: the recording ends.
    void leave(StopReason reason);
    std::int64_t elapsedMs() const;
    static Task<void> writeConsent(std::weak_ptr<ScreenContext> weak, std::string consentAt);

    const std::shared_ptr<ScreenBar> bar_;
    const std::shared_ptr<ScreenPicking> picker_;
    const Post post_;
    const Ports ports_;
    Executor& executor_;

    Phase phase_ = Phase::none;
    std::optional<std::string> meetingId_;
    std::optional<std::filesystem::path> directory_;
    std::optional<Date> startedAt_;
    std::shared_ptr<ScreenEventStore> store_;
    std::shared_ptr<ScreenPipeline> pipeline_;
    std::shared_ptr<ScreenSampler> sampler_;
    std::shared_ptr<ScreenUploader> uploader_;
    std::int64_t slides_ = 0;
    std::string followedTarget_;
    std::optional<std::string> application_;
    bool diagramsOn_ = false;
    std::int64_t consecutiveFailures_ = 0;
    std::uint64_t selectionGeneration_ = 0;
};

} // namespace korvu::screen
