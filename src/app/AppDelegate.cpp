/*
 * Brings the application up and down: it builds the window, web view, archive and session from the
 * ports, then wires timers, hot keys and callbacks to the delegate.
 * applicationWillFinishLaunching() sets up URL routing first, and applicationDidFinishLaunching()
 * creates the objects the routes look up later. Callbacks stored in long-lived objects hold the
 * delegate weakly, while the one-off tasks spawned at launch hold it strongly until they end. Key
 * presses, wakes and timer ticks then arrive through those callbacks and are passed on to capture,
 * dictation or a housekeeping pass. A bar preview takes the same launch path but leaves out the
 * workspace and the timers and returns early.
 */
#include "app/AppDelegate.h"

#include "app/CommandLine.h"
#include "app/HousekeepingPorts.h"
#include "app/LaunchHooks.h"
#include "app/Recording.h"
#include "app/ScreenRecovery.h"
#include "app/WindowDragStrip.h"
#include "audio/NativeRecordingArchive.h"
#include "core/async/TaskHandle.h"
#include "core/text/L.h"
#include "service/AudioUploader.h"
#include "service/SessionController.h"

namespace korvu {

namespace {
// The launch's settings fetch holds the delegate until it ends.
Task<void> settingsOnce(std::shared_ptr<AppDelegate> self) {
    Task<void> refresh = self->refreshSettings();
    co_await refresh;
}
} // namespace

// captureState() parses by comparing against these texts, so a change here also changes what it
// accepts. The return after the switch answers for a value outside the named enumerators.
std::string_view AppDelegate::text(CaptureState state) {
    switch (state) {
    case CaptureState::idle:
        return "idle";
    case CaptureState::connecting:
        return "connecting";
    case CaptureState::recording:
        return "recording";
    case CaptureState::error:
        return "error";
    case CaptureState::info:
        return "info";
    }
    return "idle";
}

std::string_view AppDelegate::text(MessageKind kind) {
    switch (kind) {
    case MessageKind::success:
        return "success";
    case MessageKind::info:
        return "info";
    case MessageKind::error:
        return "error";
    }
    return "info";
}

// Tries each listed state and compares its text() exactly, so "recording" gives
// CaptureState::recording, while "Recording" or an empty text gives none. A new enumerator must be
// added to this list as well as to text(), or its text will not parse.
std::optional<AppDelegate::CaptureState> AppDelegate::captureState(std::string_view value) {
    for (CaptureState state : {CaptureState::idle, CaptureState::connecting,
                               CaptureState::recording, CaptureState::error, CaptureState::info})
        if (text(state) == value)
            return state;
    return std::nullopt;
}

// The inverse of text(MessageKind), with the same exact comparison and the same need to keep the
// list complete.
std::optional<AppDelegate::MessageKind> AppDelegate::messageKind(std::string_view value) {
    for (MessageKind kind : {MessageKind::success, MessageKind::info, MessageKind::error})
        if (text(kind) == value)
            return kind;
    return std::nullopt;
}

// The constructor is private, so make_shared cannot reach it. weak_from_this() gives a usable
// pointer only once this shared_ptr exists, which is why the hooks are wired in the launch methods
// and not in the constructor.
std::shared_ptr<AppDelegate> AppDelegate::create(Ports ports) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(ports)));
}

// The executor is chosen from the member ports_, since the parameter has already been moved from.
// This relies on ports_ being declared before executor_ in the class.
AppDelegate::AppDelegate(Ports ports)
    : ports_(std::move(ports)), executor_(ports_.executor ? ports_.executor : &mainExecutor()) {
    // Without a registrar hotKeys stays null, and the launch then skips installing them.
    if (ports_.hotKeyRegistrar)
        hotKeys = std::make_shared<HotKeys>(*ports_.hotKeyRegistrar);
    // Made whether or not any dictation ports were given, because the hot key and launch code use
    // the controller without a null check.
    dictation = dictation::DictationController::make(completedDictationPorts(ports_.dictationPorts),
                                                     *executor_);
}

// Members are destroyed in reverse order of declaration, and ports_ is declared after hotKeys.
// Without the explicit reset the registrar's owner would go before the hot keys that still refer
// to it.
AppDelegate::~AppDelegate() {
    // The hot keys unregister through the registrar the ports hold, so they go first.
    hotKeys.reset();
}

void AppDelegate::applicationWillTerminate() {
    // In a bar preview these timers were not made by the launch; resetting an empty pointer does
    // nothing.
    for (std::unique_ptr<RepeatingTimer>* timer :
         {&deletionTimer, &cleanupTimer, &offlineRetry, &detectorTimer, &calendarTimer})
        timer->reset();
    if (recording_)
        recording_->stopLimitWatch();
    // recording_ may be a recording that has already ended, whose uploader can still be sending,
    // so this does not ask whether a capture is running.
    const std::shared_ptr<service::AudioUploader> own =
        recording_ ? recording_->uploader() : nullptr;
    for (const std::shared_ptr<service::AudioUploader>& upload : {own, activeRecovery})
        if (upload)
            upload->cancel();
}

platform::MainMenu AppDelegate::mainMenu() {
    using platform::MenuAction;
    platform::MainMenu menu;
    menu.menus.push_back({"", {{"Quit Korvu", MenuAction::terminate, "q"}}});
    menu.menus.push_back({"Edit",
                          {{"Undo", MenuAction::undo, "z"},
                           {"Cut", MenuAction::cut, "x"},
                           {"Copy", MenuAction::copy, "c"},
                           {"Paste", MenuAction::paste, "v"},
                           {"Select All", MenuAction::selectAll, "a"}}});
    menu.menus.push_back({"Window",
                          {{"Close Window", MenuAction::closeWindow, "w"},
                           {"Minimize", MenuAction::minimizeWindow, "m"}}});
    // A zero-based index into menus: 0 is the untitled menu, 1 is Edit and 2 is Window. Inserting
    // a menu before Window means changing this number.
    menu.windowsMenu = 2;
    return menu;
}

void AppDelegate::applicationWillFinishLaunching() {
    // The "korvu" URLs: on this platform a second process forwards its command line to the
    // single-instance server, which hands each URL to handleURL().
    Weak weak = weak_from_this();
    // The routes look up session and webView when a URL arrives, not now, because both are made
    // only in applicationDidFinishLaunching().
    UrlScheme::Routes routes;
    routes.sheetCallback = [weak](const std::string& url) {
        auto self = weak.lock();
        return self && self->session && self->session->deliverSheetCallback(url);
    };
    routes.calendarConnected = [weak](const std::string& url) {
        if (auto self = weak.lock())
            self->calendarConnected(url);
    };
    // None means there is no session to complete the sign-in with; otherwise the caller receives
    // the task and has to run it.
    routes.completeSignIn = [weak](std::string url) -> std::optional<Task<void>> {
        auto self = weak.lock();
        if (!self || !self->session)
            return std::nullopt;
        return self->session->complete(std::move(url), self->webView);
    };
    urlScheme = std::make_unique<UrlScheme>(std::move(routes), *executor_);
}

void AppDelegate::handleURL(const std::string& url) {
    // A URL that comes before applicationWillFinishLaunching() has made the scheme is dropped.
    if (urlScheme)
        urlScheme->handle(url);
}

void AppDelegate::applicationDidFinishLaunching() {
    Weak weak = weak_from_this();

    // Bar preview.
    barPreview = CommandLine::value(ports_.arguments, "--bar-preview").has_value();

    // The application icon comes from the desktop entry on this platform.

    // Main menu.
    if (ports_.application)
        ports_.application->setMainMenu(mainMenu());

    // Main window.
    window = ports_.makeWindow();
    platform::WindowStyle style;
    style.fullSizeContentView = true;
    style.transparentTitlebar = true;
    style.titleHidden = true;
    window->setStyle(style);
    window->setContentSize(windowSize);
    window->setTitle(L::t("bar.idle"));
    // Closing the window does not end the application, so the window must outlive its closing for
    // applicationShouldHandleReopen() to show it again.
    window->setReleasedWhenClosed(false);
    window->setMinimumSize(windowMinimumSize);
    window->center();
    window->setBackgroundColor({0.035, 0.15, 0.12, 1});

    // Web view.
    webView = ports_.makeWebView();
    // The delegate owns the web view, so a strong reference back from the view would form a cycle
    // and neither would be freed.
    webView->addScriptMessageHandler(std::string(messageHandlerName),
                                     std::weak_ptr<platform::ScriptMessageHandler>(weak));
    webView->setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate>(weak));

    // Archive.
    try {
        archive = ports_.openArchive();
    } catch (const std::exception& error) {
        captureLog.error(std::string("recording storage could not be opened: ") + error.what());
        // A failed open does not stop the launch: the archive stays null, and the closing log line
        // adds "; no recording storage".
        archive.reset();
    }

    // Layout: the web view fills the window, the drag strip covers its top.
    dragStrip = std::make_shared<WindowDragStrip>();
    window->addSubview(webView, platform::Anchors::fill());
    window->addSubview(dragStrip, platform::Anchors::topStrip(dragStripHeight));

    // Session.
    if (ports_.makeSession)
        session = ports_.makeSession(window);
    if (session)
        session->setOnChange([weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->syncBarVisibility();
            self->calendarSessionChanged();
            self->dictationSessionChanged();
        });

    // The workspace, the window and the housekeeping timers.
    if (!barPreview) {
        // Loading the workspace waits for the session's restore inside this task, while the launch
        // itself goes on without waiting.
        spawn(*executor_, restoreThenLoad(shared_from_this()));
        bringWindowToFront();
        // Ticks every 3 seconds. The delegate owns the timer, so the timer gets only a weak
        // pointer, and the tick passes a weak one on so that it can let go of the delegate between
        // its two passes.
        deletionTimer = std::make_unique<RepeatingTimer>(
            *executor_, RepeatingTimer::Options{deletionInterval}, weak,
            std::function<void(AppDelegate&)>([](AppDelegate& self) {
                spawn(self.executor(), housekeepingTick(self.weak_from_this()));
            }));
        cleanupTimer = std::make_unique<RepeatingTimer>(
            *executor_, RepeatingTimer::Options{cleanupInterval}, weak,
            std::function<void(AppDelegate&)>([](AppDelegate& self) {
                spawn(self.executor(), cleanupTick(self.weak_from_this()));
            }));
        // One clean-up at launch, apart from the 60-second timer.
        spawn(*executor_, firstCleanup(shared_from_this()));
    }

    // Wake observer, also in bar preview.
    if (ports_.wake)
        wakeObservation = ports_.wake->observe([weak, executor = executor_] {
            // Posting moves the notice onto the main executor, whichever thread the wake source
            // calls from. The delegate is locked only there, as it may be gone by the time the
            // posted work runs.
            executor->post([weak] {
                if (auto self = weak.lock())
                    self->wakeNotice();
            });
        });

    // Companion bar.
    launchBar();
    // Screen context; recovered recordings send their screen events.
    launchScreenContext();
    installScreenRecovery(housekeeping().uploads, housekeeping().transport,
                          housekeeping().uploadExecutor);
    // Call context, and the recovery of call logs.
    launchCallContext();
    // Dictation hooks.
    installDictationHooks();
    // Settings fetch.
    if (!barPreview)
        spawn(*executor_, settingsOnce(shared_from_this()));

    // Bar preview: the look, and the activity held.
    if (barPreview) {
        // The value is present here, because barPreview was set from the same arguments.
        showBarPreview(*CommandLine::value(ports_.arguments, "--bar-preview"));
        // The activity lasts as long as its token, so the token is kept in a member.
        if (ports_.activity)
            previewActivity = ports_.activity->begin(platform::ProcessActivity::Kind::userInitiated,
                                                     "bar preview");
        captureLog.notice("launched in bar preview mode");
        // Leaves out the hot keys, the dictation recovery, the orphan removal and the meeting
        // timers, which all follow below.
        return;
    }

    // Normal launch.
    syncBarVisibility();
    if (hotKeys) {
        // Set before install(), so that the first press already finds its handler.
        hotKeys->onPress = [weak](HotKeys::Action action, bool down) {
            if (auto self = weak.lock())
                self->hotKeyPressed(action, down);
        };
        hotKeys->install();
    }
    // Lets the system ask the user for accessibility trust once; the answer is not needed here.
    dictation->checkAccessibility(true);
    setUpDictationRecovery();
    spawn(*executor_, removeOrphansOnce(shared_from_this()));
    startMeetingTimers();

    captureLog.notice("launched; the workspace is " + workspaceURL() + ", the service is " +
                      service::Origins::api().text + (archive ? "" : "; no recording storage"));
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows && window)
        window->makeKeyAndOrderFront();
    return true;
}

void AppDelegate::bringWindowToFront() {
    if (window)
        window->makeKeyAndOrderFront();
    if (ports_.application)
        ports_.application->activate(true);
}

void AppDelegate::hotKeyPressed(HotKeys::Action action, bool down) {
    using Operation = LaunchHooks::HotKeyOperation;
    // The dictation setting is read again at each press and release, so a change applies from the
    // next key event without installing the keys again.
    switch (LaunchHooks::forHotKey(action, down, L::dictationToggles())) {
    case Operation::toggleCapture:
        toggleCapture();
        break;
    case Operation::bringToFront:
        bringWindowToFront();
        break;
    case Operation::toggleDictation:
        spawn(*executor_, dictation->toggle());
        break;
    case Operation::beginDictation:
        spawn(*executor_, dictation->begin(true));
        break;
    case Operation::endDictation:
        spawn(*executor_, dictation->end());
        break;
    case Operation::pasteLast:
        dictation->pasteLast();
        break;
    case Operation::none:
        break;
    }
}

void AppDelegate::wakeNotice() {
    if (!isRecording())
        return;
    recording_->noteSleep();
    // The state stays recording, because nothing here stops the capture; only the kind marks the
    // message as an error.
    report(L::t("capture.slept"), CaptureState::recording, MessageKind::error);
}

Task<void> AppDelegate::removeOrphansOnce(std::shared_ptr<AppDelegate> self) {
    Task<void> cleaning = self->dictation->removeOrphans();
    co_await cleaning;
}

Task<void> AppDelegate::restoreThenLoad(std::shared_ptr<AppDelegate> self) {
    if (self->session) {
        // Local copies keep the session and the view alive across the wait, even if the delegate's
        // members change meanwhile.
        std::shared_ptr<service::SessionController> session = self->session;
        std::shared_ptr<platform::WebView> view = self->webView;
        Task<void> restoring = session->restore(view);
        co_await restoring;
    }
    // Also reached directly when there is no session, so the workspace loads either way.
    self->loadWorkspace();
}

Task<void> AppDelegate::housekeepingTick(Weak weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self)
        co_return;
    // Each pass holds the delegate while it runs; the next one runs only if it still exists.
    Task<void> deletions = self->processDeletions();
    co_await deletions;
    // Dropping the reference before locking again gives the delegate a chance to be destroyed
    // between the passes. If this was the last reference, the lock fails and the recoveries are
    // not started.
    self.reset();
    self = weak.lock();
    if (!self)
        co_return;
    Task<bool> recoveries = self->processRecoveries();
    bool began = co_await recoveries;
    (void)began;
}

// Unlike housekeepingTick() there is a single pass, so one lock held to the end is enough.
Task<void> AppDelegate::cleanupTick(Weak weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self)
        co_return;
    Task<void> cleanups = self->processCleanups();
    co_await cleanups;
}

Task<void> AppDelegate::firstCleanup(std::shared_ptr<AppDelegate> self) {
    Task<void> cleanups = self->processCleanups();
    co_await cleanups;
}

} // namespace korvu
