#pragma once

#include "audio/LevelMeter.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"
#include "core/http/Request.h"
#include "dictation/DictationAudioFile.h"
#include "dictation/DictationPorts.h"
#include "dictation/DictationStore.h"
#include "dictation/DictationStream.h"
#include "dictation/SavedDictation.h"
#include "platform/accessibility/FocusedElement.h"
#include "platform/audio/AudioInput.h"
#include "platform/pasteboard/Pasteboard.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvu::dictation {

// Runs one dictation at a time, from the trigger to the text: the microphone's audio is
// converted to 16 kHz PCM, streamed to the service and (with a store) kept in a local copy; the
// end asks for the text and pastes, copies or holds it, deletes a silent dictation, or hands
// an unfinished one to the recovery. Everything runs on the main executor; the microphone's tap
// runs on the input's thread and touches only the meter, the converter and the audio file.
class DictationController : public std::enable_shared_from_this<DictationController> {
public:
    enum class Phase { idle, starting, listening, finishing };
    enum class Delivery { pasted, copied, held };
    using Seconds = std::chrono::duration<double>;
    using Date = SavedDictation::Date;
    // A pasteboard snapshot: per item, its data per type.
    using Snapshot = std::vector<std::vector<std::pair<std::string, platform::Pasteboard::Data>>>;
    // The closed local copy: bytes written and whether every write succeeded.
    using FileResult = std::optional<std::pair<std::int64_t, bool>>;

    static constexpr Seconds limit{1200};
    static constexpr Seconds limitWarning{60};
    static constexpr float speechThreshold = 0.22f;
    static constexpr std::chrono::milliseconds restoreDelay{400};
    // A snapshot ends by this time and keeps at most this many bytes; what is left out is not
    // put back, as for an owner that does not answer.
    static constexpr std::chrono::milliseconds snapshotTime{1000};
    static constexpr std::size_t snapshotBytes = 64u << 20;
    static constexpr std::size_t frameBytes = 3200;
    static constexpr std::uint32_t tapFrames = 2048;
    static constexpr Seconds stopTimeout{90};
    static constexpr Seconds requestTimeout{15};
    static constexpr std::array<std::string_view, 4> textRoles{"AXTextField", "AXTextArea",
                                                               "AXComboBox", "AXSearchField"};
    static constexpr std::string_view checkPasteboardName = "example.korvu.dictation-check";

    static std::string_view name(Phase phase);

    // Every port must be set.
    static std::shared_ptr<DictationController> make(DictationPorts ports,
                                                     Executor& executor = mainExecutor());
    DictationController(DictationPorts ports, Executor& executor);
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    // --- Triggers ---
    Task<void> toggle();
    Task<void> begin(bool pastes = true);
    Task<void> end();
    Task<void> cancel();
    Task<void> removeOrphans();

    // --- Delivery ---
    void pasteLast();
    std::string holdRecovered(const std::string& text, bool pastes);
    void forgetHeld();
    bool checkAccessibility(bool prompt);
    // Blocks while another program's contents are read: call it off the main thread.
    static Snapshot snapshot(const platform::Pasteboard& pasteboard,
                             std::chrono::milliseconds within = snapshotTime);
    static void restore(const Snapshot& snapshot, platform::Pasteboard& pasteboard);
    static std::string failureKey(const std::exception_ptr& error);
    static std::int64_t wordCount(std::string_view text);
    // How long the focus test of another application may take before the text is delivered
    // as for a focus that could not be read.
    static constexpr std::chrono::milliseconds focusBudget{1000};
    // The focus test of another application, read where the port reads and within
    // focusBudget: past it the answer is false, as for a focus that could not be read.
    static Task<bool> otherFocusRefusesText(std::shared_ptr<platform::FocusedElement> focus,
                                            std::optional<int> frontmost);
    // The focus test of another application, on the accessibility attributes.
    static bool focusedElementRefusesText(platform::FocusedElement& focus,
                                          std::optional<int> frontmost);
    // "--dictation-self-test": the snapshot and restore on a private pasteboard and the held
    // message's texts. 0 after the success line; a failed check ends the process with 3.
    static int checkPasteboard(platform::Pasteboards& pasteboards);

    // --- State, read by the application and tests ---
    Phase phase() const { return phase_; }
    audio::LevelMeter& meter() { return *meter_; }
    const std::optional<std::string>& lastText() const { return lastText_; }
    std::optional<std::string> liveSavedId() const;
    const std::optional<std::string>& dictationId() const { return dictationId_; }
    bool offline() const { return offline_; }
    bool discarding() const { return discarding_; }
    std::int64_t epoch() const { return epoch_; }
    const http::Bytes& pending() const { return pending_; }
    const std::optional<SavedDictation>& saved() const { return saved_; }
    static bool accessibilityPrompted();
    // For tests: the prompt may be shown again.
    static void resetAccessibilityPrompt();

    // --- Set by the application ---
    std::optional<std::string> microphone;
    std::function<void(Phase)> onPhase;
    std::function<void(const std::string&)> onMessage;
    std::function<void(const std::string&)> onNotice;
    std::function<Task<bool>()> ownTextFieldFocused;
    std::shared_ptr<DictationStore> store;
    std::function<std::optional<std::string>()> account;
    std::function<void(const std::string&)> onSaved;
    std::function<bool(const std::string&)> keepsOrphan;

private:
    friend struct DictationControllerProbe;
    struct Tap;

    // Microphone side.
    Task<void> start();
    void append(http::Bytes data);
    void microphoneStopped(const platform::AudioInput::Engine* engine,
                           const std::exception_ptr& error);
    void sendReadyFrames();
    void applyLimit();
    Task<void> startFailed(std::exception_ptr error);
    void stopEngine();
    // End and clean-up.
    void setPhase(Phase phase);
    void goOffline();
    bool handOver(const FileResult& file, std::optional<Date> stoppedAt, bool partial);
    Task<void> cleanup();
    Task<void> readStopReply(const http::Bytes& body);
    Task<void> stopFailed(std::exception_ptr error, FileResult file, Date stoppedAt);
    Task<void> deleteOnService(std::string id);
    // Delivery.
    Task<Delivery> deliver(std::string text);
    Task<bool> focusRefusesText();
    // The general pasteboard's snapshot, read on a blocking worker.
    Task<Snapshot> readClipboard();
    bool paste(const std::string& text, Snapshot before);
    Task<void> pasteHeld(std::string text);
    std::string message(std::string_view key) const;
    Date now() const;

    DictationPorts ports_;
    Executor* executor_;
    Logger log_{"dictation"};

    Phase phase_ = Phase::idle;
    std::unique_ptr<platform::AudioInput::Engine> engine_;
    http::Bytes pending_;
    std::optional<std::string> dictationId_;
    std::shared_ptr<DictationStream> stream_;
    TaskHandle<void> starting_;
    bool discarding_ = false;
    std::chrono::steady_clock::time_point startedAt_;
    bool pastes_ = true;
    bool warnedOfLimit_ = false;
    bool endedAtLimit_ = false;
    std::optional<std::string> lastText_;
    std::shared_ptr<audio::LevelMeter> meter_ = std::make_shared<audio::LevelMeter>();
    std::optional<SavedDictation> saved_;
    std::shared_ptr<DictationAudioFile> audioFile_;
    bool offline_ = false;
    bool uploadLost_ = false;
    std::int64_t epoch_ = 0;
};

} // namespace korvu::dictation
