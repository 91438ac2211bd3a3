#pragma once

#include "app/HotKeys.h"
#include "app/UrlScheme.h"
#include "audio/AudioLayout.h"
#include "audio/MicrophoneWatchdog.h"
#include "bar/HintBubble.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "core/async/RepeatingTimer.h"
#include "core/async/SerialQueue.h"
#include "core/async/Task.h"
#include "dictation/DictationController.h"
#include "dictation/DictationPorts.h"
#include "meetings/CalendarNudge.h"
#include "meetings/MeetingOffers.h"
#include "platform/app/Application.h"
#include "platform/app/ApplicationDelegate.h"
#include "platform/app/ProcessActivity.h"
#include "platform/app/WakeSource.h"
#include "platform/hotkeys/HotKeyRegistrar.h"
#include "platform/web/WorkspaceWebView.h"
#include "platform/window/Window.h"
#include "service/Origins.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::audio {
struct RecordingRecovery;
class AudioSink;
class NativeRecordingArchive;
} // namespace korvu::audio
namespace korvu::service {
class AudioUploader;
class SessionController;
} // namespace korvu::service
namespace korvu::platform {
class CaptureStream;
class Display;
} // namespace korvu::platform
// Page bridge and settings: the ports they reach.
namespace korvu::platform {
class Accessibility;
class AudioDeviceDirectory;
class BrowserOpener;
class Permissions;
class UserNotificationCenter;
class MicrophoneHolders;
class OnScreenWindows;
class Screenshotter;
} // namespace korvu::platform
namespace korvu::service {
class ApiTransport;
} // namespace korvu::service
namespace korvu::dictation {
class DictationRecovery;
} // namespace korvu::dictation
namespace korvu::bar {
class CompanionBar;
} // namespace korvu::bar
namespace korvu::call {
class CallContext;
} // namespace korvu::call
namespace korvu::screen {
class ScreenContext;
} // namespace korvu::screen

namespace korvu {

class Recording;
class WindowDragStrip;

// The application's delegate and the owner of every long-lived object of the running
// application: the main window with the workspace web view, the recording archive, the
// session, the hot keys, the timers and the state of the one recording that can run at a time.
// Made once by the entry point; everything runs on the main executor. Owned by a shared_ptr:
// the hooks it hands out hold it weakly.
class AppDelegate : public platform::ApplicationDelegate,
                    public platform::NavigationDelegate,
                    public platform::ScriptMessageHandler,
                    public std::enable_shared_from_this<AppDelegate> {
public:
    enum class CaptureState { idle, connecting, recording, error, info };
    enum class MessageKind { success, info, error };
    static std::string_view text(CaptureState state);
    static std::string_view text(MessageKind kind);
    static std::optional<CaptureState> captureState(std::string_view text);
    static std::optional<MessageKind> messageKind(std::string_view text);

    using Date = std::chrono::system_clock::time_point;

    struct UndeliveredError {
        std::string message;
        CaptureState state;
        bool operator==(const UndeliveredError&) const = default;
    };

    // The pointer event the application is handling.
    struct CurrentEvent {
        enum class Type { leftMouseDown, leftMouseDragged, other };
        Type type = Type::other;
        std::shared_ptr<platform::Window> window; // the event's window, none for none
        platform::PointerEvent pointer;
    };
    // What the page bridge and the settings reach besides the shared ports; what is left empty
    // is this machine's, made at first use (bridge()).
    struct BridgePorts {
        std::shared_ptr<platform::BrowserOpener> opener; // links, mail and settings panes
        std::shared_ptr<platform::Permissions> permissions;
        std::shared_ptr<platform::Accessibility> accessibility;
        std::shared_ptr<const platform::AudioDeviceDirectory> audioDevices;
        std::function<std::optional<CurrentEvent>()> currentEvent; // none outside an event
        service::ApiTransport* api = nullptr; // service requests; null: the shared session
    };
    // What the subsystems are built on, each in its own header; what is left empty is this
    // machine's, made at first use.
    struct HousekeepingPorts; // HousekeepingPorts.h
    struct MeetingPorts;      // MeetingPorts.h
    struct ScreenPorts;       // ScreenPorts.h
    struct CapturePorts;      // CapturePorts.h

    // What the delegate is built from. The entry point gives the implementations of this
    // machine (AppPorts.h); tests give fakes.
    struct Ports {
        Executor* executor = nullptr;       // the main executor; null: mainExecutor()
        std::vector<std::string> arguments; // the process's, program path first
        std::shared_ptr<platform::Application> application;
        std::function<std::shared_ptr<platform::Window>()> makeWindow;
        std::function<std::shared_ptr<platform::WorkspaceWebView>()> makeWebView;
        // Makes the companion bar at its launch; none: a new bar.
        std::function<std::shared_ptr<bar::CompanionBar>()> makeBar;
        std::shared_ptr<platform::WakeSource> wake;
        std::shared_ptr<platform::ProcessActivity> activity;
        std::shared_ptr<platform::HotKeyRegistrar> hotKeyRegistrar;
        // Opens the recording archive at its default place; throws when it cannot.
        std::function<std::shared_ptr<audio::NativeRecordingArchive>()> openArchive;
        // The signed-in session for the main window.
        std::function<std::shared_ptr<service::SessionController>(
            std::shared_ptr<platform::Window> window)>
            makeSession;
        service::OriginURL webOrigin; // the service's web origin (Origins::web())
        // The saved dictations' folder; none: the default under the application folder.
        std::optional<std::filesystem::path> dictationFolder;
        // The desktop's user notifications; none: the headless center.
        std::shared_ptr<platform::UserNotificationCenter> notifications;
        // Who records from a microphone; none: meeting detection does not sample.
        std::shared_ptr<const platform::MicrophoneHolders> microphoneHolders;
        // The windows on screen, for meeting detection; none: the headless list.
        std::shared_ptr<platform::OnScreenWindows> onScreenWindows;
        // Screenshots of the display, for screen following; none: the headless one.
        std::shared_ptr<platform::Screenshotter> screenshots;
        // What dictation is built from; what is left empty is the headless machine's.
        dictation::DictationPorts dictationPorts;
        // The subsystems' own ports; none: this machine's.
        std::shared_ptr<HousekeepingPorts> housekeeping;
        std::shared_ptr<CapturePorts> capture;
        std::shared_ptr<MeetingPorts> meetings;
        std::shared_ptr<ScreenPorts> screen;
        BridgePorts bridge;
        // The bar's capture states are CapturePorts::bar. The call and screen contexts made
        // elsewhere; none: made by their launch steps.
        std::shared_ptr<call::CallContext> callContext;
        std::shared_ptr<screen::ScreenContext> screenContext;
    };

    static constexpr std::string_view messageHandlerName = "korvuCapture";
    static constexpr std::chrono::seconds workspaceTimeout{60};
    static constexpr std::chrono::seconds offlineRetryInterval{12};
    static constexpr std::chrono::seconds deletionInterval{3};
    static constexpr std::chrono::seconds cleanupInterval{60};
    static constexpr std::chrono::seconds pageTerminationWindow{60};
    static constexpr platform::Size windowSize{1320, 880};
    static constexpr platform::Size windowMinimumSize{800, 600};
    static constexpr double dragStripHeight = 30;

    // Creation: every field at its initial value, nothing shown, registered or started.
    static std::shared_ptr<AppDelegate> create(Ports ports);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- Application (launch) ---
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    // Stops the timers and the uploads; what is on disk stays for the next start's recovery.
    void applicationWillTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    void syncBarVisibility();
    // At launch: the main window with the workspace's web view, and the recording archive.
    void openMainWindow();
    // --- Companion bar (AppDelegateBar.cpp) ---
    // At launch: the bar and its hooks.
    void launchBar();
    // A "--bar-preview" look on the bar.
    void showBarPreview(const std::string& look);
    // A text shown on a bar that is free for it (no recording, offer, notice or idle).
    void notice(const std::string& text);
    // "--bar-self-test": the bar's interactions; a failure ends the process itself.
    static int runBarSelfTest();
    // --- Call context (AppDelegateCall.cpp) ---
    // At launch: the call context and the recovery of call logs.
    void launchCallContext();
    // "--call-self-test": its line and 0, or "Native call test failed: …" and 1.
    static int runCallSelfTest();
    // The capture flow's calls into the call context; each does nothing without one.
    void beginCallContext(const std::string& meetingId, const std::filesystem::path& directory,
                          std::chrono::system_clock::time_point origin);
    std::function<void(std::uint8_t mic, std::uint8_t call)> callLevels() const;
    // The log's last sequence for the stop; an unfinished upload is only logged.
    Task<std::optional<std::int64_t>> finishCallContext();
    Task<void> discardCallContext();
    void callAudioStopped();
    // The main menu of the launch.
    static platform::MainMenu mainMenu();
    // An opened "korvu" URL (the single-instance server forwards a second process's).
    void handleURL(const std::string& url);
    // The hot keys' presses and releases.
    void hotKeyPressed(HotKeys::Action action, bool down);
    // Main window to the front, made key, the application activated.
    void bringWindowToFront();

    // --- Workspace window and offline page ---
    void didStartNavigation(platform::NavigationId navigation) override;
    void didFinishNavigation(platform::NavigationId navigation) override;
    void didFailNavigation(platform::NavigationId navigation,
                           const platform::NavigationError& error) override;
    void webContentProcessDidTerminate() override;
    platform::NavigationPolicy decidePolicy(const platform::NavigationAction& action) override;
    void workspaceDidNotLoad(platform::NavigationId navigation,
                             const platform::NavigationError& error);
    void showOfflinePage();
    // The workspace page: the web origin with "local" appended.
    std::string workspaceURL() const;
    void loadWorkspace();

    // --- Page bridge ---
    void didReceiveScriptMessage(const platform::ScriptMessage& message) override;
    // A message is read only from the main frame of the web origin (scheme, host and port).
    bool trusts(const platform::ScriptMessage& message) const;
    // The ids of a "forget-recordings:" argument: the pieces between commas that are UUIDs,
    // in order and as written.
    static std::vector<std::string> recordingIds(std::string_view text);
    void forgetRecordings(std::string_view text);
    Task<void> finishFromWorkspace();
    // The page event "korvu:system" with the input devices and the three permissions.
    void postSystemStatus();
    static std::string systemStatusScript(const std::string& audioJson, bool accessibility,
                                          bool microphone, bool screen);
    // "microphone", "screen" or "accessibility"; other names do nothing.
    void openPrivacySettings(std::string_view pane);
    static std::optional<std::string> privacySettingsAddress(std::string_view pane);
    // Opens an https link with a host or a mailto link with a recipient; ignores the rest.
    void openOutside(std::string_view link);
    static bool opensOutside(std::string_view link);
    void dragWindow();
    // The page's calendar connection through the session, in the interface language.
    Task<void> connectCalendar(std::string provider);

    // --- Settings ---
    // Fetches the service's settings document and applies it; never fails.
    Task<void> refreshSettings();
    // The bar docked to another edge ("right", "left", "bottom" or "top"): written to the
    // service, then the page is told its settings changed, whatever the outcome.
    void barEdgeChanged(std::string edge);

    // --- Capture state reports ---
    void report(const std::string& message, std::optional<CaptureState> state = std::nullopt,
                std::optional<MessageKind> kind = std::nullopt);
    // The page event "korvu:capture" for one report; none when its JSON cannot be made.
    static std::optional<std::string> captureEventScript(const std::string& message,
                                                         CaptureState state, MessageKind kind,
                                                         std::optional<Date> startedAt);
    // Run when a workspace page starts listening.
    void replayCaptureState();
    // The hot keys the system refuses, told to a page that starts listening.
    void replayRefusedHotKeys();

    // --- Housekeeping (each pass has its own busy flag) ---
    Task<void> processDeletions();
    Task<bool> processRecoveries();
    Task<void> processCleanups();
    // Stops the recovery of that recording, when it is the one under way: its audio upload is
    // cancelled and none of its later steps runs. Ids compare as UUID values. Whether it was.
    bool cancelRecovery(const std::string& recordingId);
    // Cancels the last recording's own audio upload when that recording is named and no longer
    // captured: after an interruption it goes on sending from the folder about to be removed.
    // The uploader cancelled, or none.
    std::shared_ptr<service::AudioUploader> cancelCaptureUpload(const std::string& recordingId);
    // Both of the above, then waits until the uploaders have taken the cancellation, so that
    // the recording's folder can go.
    Task<void> stopUploadsOf(std::string recordingId);
    // End of the housekeeping section.

    // --- Dictation (AppDelegateDictation.cpp) ---
    // Creates the saved dictations' store and their recovery and wires both to the page, the
    // session and the clean-up; without a store dictation keeps no local copies.
    void setUpDictationRecovery();
    // The page event "korvu:saved-dictations" with the recovery's page state.
    void postSavedDictations();
    static std::string savedDictationsScript(const std::string& pageState);
    void retrySavedDictation(std::string_view id);
    void forgetSavedDictation(std::string_view id);
    // The session changed: a sign-out wipes the saved dictations, a sign-in resumes them.
    void dictationSessionChanged();
    // At launch: the controller's phase, message, notice and page-focus hooks.
    void installDictationHooks();
    // The page event "korvu:dictation-phase".
    void postDictationPhase(dictation::DictationController::Phase phase);
    static std::string dictationPhaseScript(dictation::DictationController::Phase phase);
    // A recovery message on the bar, with the retry key when `retry`.
    void showDictationNotice(const std::string& text, bool retry);
    // A retry under way: the text with a busy "Try again" key.
    void showRetrying(const std::string& text);
    // "Try again", or "Open Dictation" from the third failed retry in a row on.
    bar::HintBubble::Action retryKey();
    void openDictationPage();
    // The page's "dictate-stop" (end) and "dictate-discard" (cancel), then the orphan clean-up.
    static Task<void> dictateFromPage(std::shared_ptr<dictation::DictationController> dictation,
                                      bool discard);
    // "--dictation-self-test" on an in-memory clipboard.
    static int runDictationSelfTest();
    // The ports of `given` with the headless machine's in place of the empty ones.
    static dictation::DictationPorts completedDictationPorts(dictation::DictationPorts given);

    // --- Meeting detection and the calendar (AppDelegateMeetings.cpp) ---
    static constexpr std::chrono::seconds detectorInterval{5};
    static constexpr std::chrono::seconds calendarInterval{60};
    // Events starting later than this are not kept.
    static constexpr std::chrono::seconds calendarHorizon{7200};
    static constexpr std::chrono::seconds joinOfferLasts{900};
    static constexpr std::chrono::seconds connectedRepeat{10};
    static constexpr std::string_view nudgeCategory = "example.korvu.calendarNudge";
    static constexpr std::string_view nudgeRecordAction = "example.korvu.calendarNudge.record";
    static constexpr std::string_view nudgeJoinAction = "example.korvu.calendarNudge.join";
    // Launch: the detector and calendar timers, then the notification category.
    void startMeetingTimers();
    // One detector tick: microphone holders and meeting windows to offers on the bar.
    Task<void> sampleMeetingSignal();
    void showMeetingOffer(Date now);
    Task<void> refreshCalendar();
    // Whether a calendar reminder is up after the call.
    bool updateCalendarNudge(Date now);
    void clearCalendarNudge();
    void installCalendarNotifications();
    void handleNudgeResponse(std::string_view action, std::optional<std::string> eventId,
                             std::optional<std::string> joinUrl);
    // The text after "join:": a JSON object of texts with "url", "title", "eventId",
    // "startsAt" and "endsAt".
    void joinMeeting(std::string_view payload);
    void calendarConnected(const std::string& url);
    // The session changed: a sign-out forgets the account's events and takes the reminder down.
    void calendarSessionChanged();
    void openLastTime();
    // The calendar event a recording starting now belongs to.
    std::optional<meetings::CalendarEvent> recordingEvent(Date now) const;

    // --- Screen following (AppDelegateScreen.cpp) ---
    // At launch: the screen context, hooked to the bar and the page.
    void launchScreenContext();

    // --- Recording watch ---
    // A wake from sleep: noted and shown while a recording runs.
    void wakeNotice();

    // --- Capture flow (implemented in AppDelegateCapture.cpp) ---
    // The one entry of Record and Stop; ignored while the flow is busy.
    void toggleCapture();
    Task<void> startCapture();
    Task<void> finishCapture();
    // Closes the recording's sink on its queue and returns its block count (0 without a sink).
    Task<std::int64_t> closeSink();
    void discardCapture();
    Task<void> interruptCapture();
    Task<void> restartStream();
    void microphoneChanged(audio::MicrophoneWatchdog::Event event, std::int64_t received,
                           std::int64_t dropped);
    void checkRecordingLimit();
    // Makes, wires and starts a capture stream of `display` into `sink`.
    Task<std::shared_ptr<platform::CaptureStream>>
    openStream(std::shared_ptr<platform::Display> display, std::shared_ptr<audio::AudioSink> sink);
    // A capture stream stopped without being asked to (main thread).
    void streamDidStop(std::shared_ptr<platform::CaptureStream> stopped);
    class CaptureBar; // CaptureBar.h: the bar's capture states
    // A stream records.
    bool isRecording() const;
    // Between a Record or Stop (or a stream's replacement) and its outcome.
    bool captureBusy() const { return busy_; }
    // The running recording, or the last one; none before the first start.
    const Recording* recording() const { return recording_.get(); }
    // Whether that recording is being captured or started. Ids compare as UUID values.
    bool captures(std::string_view recordingId) const;
    // The microphone of the service's settings, for the next stream and dictation; none: the
    // default input.
    const std::optional<std::string>& chosenMicrophone() const { return chosenMicrophone_; }
    void useMicrophone(std::optional<std::string> id);

    // --- What the delegate shows: read-only views of its state ---
    // The last capture report, whether or not a page heard it.
    const std::string& lastReportedMessage() const { return lastMessage; }
    CaptureState lastReportedState() const { return lastState; }
    MessageKind lastReportedKind() const { return lastKind; }
    // The error report no page has heard yet, kept for the next page that listens.
    const std::optional<UndeliveredError>& errorForNextPage() const { return undeliveredError; }
    // Whether a loaded workspace page hears the reports.
    bool pageListening() const { return workspaceListening; }
    // The offline page's navigation while it is shown, and whether the workspace is retried.
    std::optional<platform::NavigationId> offlinePage() const { return offlineNavigation; }
    bool retryingWorkspace() const { return offlineRetry != nullptr; }
    // The background notices shown since the page last asked to recover or stop.
    const std::set<std::string>& backgroundNotices() const { return shownBackgroundNotices; }
    // Whether the deletion and clean-up passes are timed (not in a bar preview).
    bool housekeepingScheduled() const { return deletionTimer && cleanupTimer; }
    bool previewingBar() const { return barPreview; }
    // Whether a deletions, recoveries or clean-up pass is under way.
    bool deletionsRunning() const { return deletionBusy; }
    bool recoveriesRunning() const { return recoveryBusy; }
    bool cleanupRunning() const { return cleanupBusy; }
    // The recording whose recovery is under way, and whether its audio upload is.
    const std::optional<std::string>& recoveringRecording() const {
        return activeRecoveryRecordingId;
    }
    bool recoveryUploading() const { return activeRecovery != nullptr; }
    // The recordings kept on disk that this run no longer tries to send.
    const std::set<std::string>& setAsideRecordings() const { return unsendableRecordings; }
    // The saved dictations' recovery, none without a store; the recovery pass the bar's retry
    // key waits on, and the retries that failed in a row.
    const dictation::DictationRecovery* savedDictations() const { return dictationRecovery.get(); }
    std::optional<int> awaitedRetry() const { return awaitedRetryPass; }
    // The dictation controller: its phase and the text it holds for the paste key.
    const dictation::DictationController& dictationState() const { return *dictation; }
    int failedRetriesInARow() const { return failedRetries; }
    // Whether the detector and calendar timers run; the meeting window offered on the bar;
    // whether a calendar fetch is under way.
    bool detectsMeetings() const { return detectorTimer && calendarTimer; }
    const std::optional<std::string>& offerShown() const { return shownOffer; }
    bool calendarRefreshing() const { return calendarBusy; }
    // The kept calendar events, the reminder up (with whether its Record was answered and how
    // long its join offer lasts), and the meeting window title on screen at the last tick.
    const std::vector<meetings::CalendarEvent>& calendar() const { return calendarEvents; }
    const std::optional<meetings::CalendarEvent>& reminder() const { return activeNudge; }
    bool reminderAccepted() const { return nudgeAccepted; }
    const std::optional<Date>& joinOfferEnds() const { return joinOfferUntil; }
    const std::optional<std::string>& titleOnScreen() const { return meetingTitleOnScreen; }
    // The global hot keys and the combinations they hold, refused ones included.
    const HotKeys* globalHotKeys() const { return hotKeys.get(); }

    // The ports, for the parts of the delegate in other files.
    const Ports& ports() const { return ports_; }
    Executor& executor() const { return *executor_; }

private:
    explicit AppDelegate(Ports ports);

    // What the subsystems are built on: the given ports, completed at first use.
    HousekeepingPorts& housekeeping();
    BridgePorts& bridge();
    MeetingPorts& meetingSignals();
    CapturePorts& capture();
    // The calendar days of meeting detection: the given one, else this machine's.
    const meetings::DayCalendar& dayCalendar();
    std::shared_ptr<HousekeepingPorts> housekeepingPorts;
    BridgePorts bridgePorts;
    std::shared_ptr<MeetingPorts> meetingPorts;
    std::shared_ptr<ScreenPorts> screenPorts;
    // The meeting windows the call context looks for; none: this machine's.
    std::shared_ptr<platform::OnScreenWindows> callWindows;
    // What the capture flow is built on: the given ports, completed at first use.
    std::shared_ptr<CapturePorts> capturePorts;
    // The bar's capture states: the given one, else the companion bar's from its launch.
    std::shared_ptr<CaptureBar> captureBar;

    using Weak = std::weak_ptr<AppDelegate>;
    // One recording of the recoveries pass; `began` is set once its upload begins. Throws a
    // failure of the pass.
    Task<void> recoverRecording(std::shared_ptr<audio::NativeRecordingArchive> store,
                                audio::RecordingRecovery r, bool& began);
    Task<std::optional<std::int64_t>> recoverCallLog(std::shared_ptr<HousekeepingPorts> ports,
                                                     std::string meetingId,
                                                     std::filesystem::path folder);
    // The recoveries pass's plain log line, the retry notice of a failed pass, and a recording
    // that cannot be finished as it is (kept on disk, skipped for the rest of this run).
    void recoveryLine(const std::string& line);
    void noteRecoveryFailure(const std::exception_ptr& error);
    void setAside(const std::string& recordingId, const std::exception_ptr& error);
    // The capture flow's steps (AppDelegateCapture.cpp).
    struct CaptureSteps;
    static Task<void> restoreThenLoad(std::shared_ptr<AppDelegate> self);
    static Task<void> removeOrphansOnce(std::shared_ptr<AppDelegate> self);
    static Task<void> housekeepingTick(Weak weak);
    static Task<void> cleanupTick(Weak weak);
    static Task<void> firstCleanup(std::shared_ptr<AppDelegate> self);
    static Task<void> retryTick(Weak weak);
    // The settings document fetched and applied, and the bar's edge written.
    static Task<void> refreshTask(Weak weak);
    static Task<void> edgeTask(Weak weak, std::string edge);
    // The page's "forget-recordings:", one recording after the other.
    static Task<void> forgetTask(std::shared_ptr<AppDelegate> self, std::vector<std::string> ids);

    // The recovery under way, with the flag its steps check after each wait.
    struct RecoveryRun;

    // --- Stored state, in the order the shell's parts share it ---
    std::set<std::string> shownBackgroundNotices;
    std::shared_ptr<platform::Window> window;
    std::shared_ptr<platform::WorkspaceWebView> webView;
    std::string lastMessage;
    CaptureState lastState = CaptureState::idle;
    MessageKind lastKind = MessageKind::info;
    std::set<std::string> raisedCaptureProblems;
    std::optional<platform::NavigationId> offlineNavigation;
    std::unique_ptr<RepeatingTimer> offlineRetry;
    // Monotonic, so that a clock change cannot fake or hide two crashes within a minute.
    std::optional<std::chrono::steady_clock::time_point> lastPageTermination;
    bool workspaceListening = false;
    std::set<HotKeys::Action> refusedHotKeys;
    std::optional<UndeliveredError> undeliveredError;
    Logger microphoneLog{"microphone"};
    Logger captureLog{"capture"};
    std::unique_ptr<RepeatingTimer> deletionTimer;
    std::unique_ptr<RepeatingTimer> cleanupTimer;
    bool deletionBusy = false;
    bool cleanupBusy = false;
    bool recoveryBusy = false;
    std::shared_ptr<service::AudioUploader> activeRecovery;
    std::optional<std::string> activeRecoveryRecordingId;
    std::set<std::string> unsendableRecordings;
    std::shared_ptr<bar::CompanionBar> bar;
    std::shared_ptr<dictation::DictationController> dictation;
    std::shared_ptr<dictation::DictationRecovery> dictationRecovery;
    std::optional<int> awaitedRetryPass;
    int failedRetries = 0;
    std::shared_ptr<HotKeys> hotKeys;
    std::unique_ptr<RepeatingTimer> detectorTimer;
    std::optional<std::string> shownOffer;
    meetings::MeetingOffers meetingOffers;
    bool lookingForMeetings = false;
    std::unique_ptr<RepeatingTimer> calendarTimer;
    bool calendarBusy = false;
    std::vector<meetings::CalendarEvent> calendarEvents;
    meetings::CalendarNudge::Nudged nudged;
    std::optional<meetings::CalendarEvent> activeNudge;
    bool nudgeAccepted = false;
    std::optional<Date> joinOfferUntil;
    std::optional<std::string> meetingTitleOnScreen;
    bool notificationPermissionRequested = false;
    // The call and screen contexts, for the whole run.
    std::shared_ptr<call::CallContext> callContext;
    std::shared_ptr<screen::ScreenContext> screenContext;
    std::shared_ptr<service::SessionController> session;
    std::shared_ptr<audio::NativeRecordingArchive> archive;
    bool barPreview = false;
    std::shared_ptr<platform::ProcessActivity::Token> previewActivity;
    struct Connected {
        std::string what;
        Date at;
    };
    std::optional<Connected> lastConnected;

    // Not in the shared list: the drag strip over the top of the window and the wake
    // observation, both kept for the life of the process.
    std::shared_ptr<WindowDragStrip> dragStrip;
    std::shared_ptr<platform::WakeSource::Subscription> wakeObservation;
    std::unique_ptr<UrlScheme> urlScheme;
    // The recovery under way.
    std::shared_ptr<RecoveryRun> activeRecoveryRun;
    Logger detectorLog{"detector"};

    Ports ports_;
    Executor* executor_;
    std::shared_ptr<Recording> recording_;
    bool busy_ = false;
    // Whether the last Record was pressed while the bar showed its offer card.
    bool pressedOnCard_ = false;
    std::optional<std::string> chosenMicrophone_;
};

} // namespace korvu
