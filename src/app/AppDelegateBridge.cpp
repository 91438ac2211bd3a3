// The page bridge: the workspace page's messages to "korvuCapture" and the operations of the
// shell that they reach.
#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/CapturePorts.h"
#include "audio/AudioDevices.h"
#include "audio/NativeRecordingArchive.h"
#include "core/PageEvent.h"
#include "core/async/Await.h"
#include "core/async/TaskHandle.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/browser/BrowserOpener.h"
#include "platform/linux/browser/XdgBrowserOpener.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"
#include "platform/permissions/Permissions.h"
#include "screen/ScreenContext.h"
#include "service/AudioUploader.h"
#include "service/Origins.h"
#include "service/SessionController.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

namespace korvu {
namespace {

using Strong = std::shared_ptr<AppDelegate>;

// The privacy panes the page may open, by name, with their settings anchors.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> privacyPanes{{
    {"microphone", "Privacy_Microphone"},
    {"screen", "Privacy_ScreenCapture"},
    {"accessibility", "Privacy_Accessibility"},
}};

// An empty remainder is still a value: "join:" gives an empty view, while a text without the
// prefix gives nullopt. The result points into the message and must not outlive it.
std::optional<std::string_view> argument(std::string_view message, std::string_view prefix) {
    if (!message.starts_with(prefix))
        return std::nullopt;
    return message.substr(prefix.size());
}

// The strong pointer is taken by value, so it lives in the coroutine's frame and keeps the
// delegate alive until the awaited work ends. The other task functions here do the same.
Task<void> finishTask(Strong self) {
    Task<void> finishing = self->finishFromWorkspace();
    co_await finishing;
}

Task<void> recoverTask(Strong self) {
    self->shownBackgroundNotices.clear();
    Task<bool> recoveries = self->processRecoveries();
    // Whether a recovery began is dropped here, whereas finishFromWorkspace reports an error when
    // none did.
    bool began = co_await recoveries;
    (void)began;
}

Task<void> settingsTask(Strong self) {
    Task<void> refresh = self->refreshSettings();
    co_await refresh;
}

Task<void> signOutTask(Strong self) {
    if (!self->session)
        co_return;
    // A local copy keeps this session alive across the wait, even if the delegate's member changes
    // meanwhile.
    std::shared_ptr<service::SessionController> session = self->session;
    Task<void> signingOut = session->signOut(self->webView);
    co_await signingOut;
}

Task<void> adoptTask(Strong self) {
    if (!self->session)
        co_return;
    std::shared_ptr<service::SessionController> session = self->session;
    Task<void> adopting = session->adopt(self->webView);
    co_await adopting;
}

Task<void> connectTask(Strong self, std::string provider) {
    Task<void> connecting = self->connectCalendar(std::move(provider));
    co_await connecting;
}

// The recording being made, or being finished, is never removed from under the capture flow.
bool isCurrentRecording(const AppDelegate& self, const std::string& id) {
    return self.captures(id);
}

Task<void> forgetTask(Strong self, std::vector<std::string> ids) {
    for (const std::string& id : ids) {
        // Only this id is passed over; the rest of the list is still handled.
        if (isCurrentRecording(*self, id))
            continue;
        // Its uploads stop first; the recovery's later steps then do not run. The folder goes
        // only once they have taken the cancellation, so that none of their work (reading the
        // audio, rewriting the manifest) still runs in it.
        Task<void> stopping = self->stopUploadsOf(id);
        co_await stopping;
        // The archive is read again for each id, after the wait, since the member may have changed
        // during it. Without an archive no later id could be removed either, so the task ends.
        std::shared_ptr<audio::NativeRecordingArchive> archive = self->archive;
        if (!archive)
            co_return;
        try {
            // The closure holds its own copies of the archive pointer and the id, so it does not
            // depend on the loop's variables.
            auto removal = blocking([archive, id] { archive->remove(id); });
            co_await removal;
        } catch (const Cancelled&) {
            // Cancellation is passed on and ends the whole task. Another failure is only logged,
            // and the loop goes on with the next id.
            throw;
        } catch (const std::exception& error) {
            // Tried again only when the page asks again.
            self->captureLog.notice(std::string("a forgotten recording was not removed: ") +
                                    error.what());
        }
    }
}

} // namespace

// Only empty ports are filled, so one that was set earlier is kept, and later calls return the
// same objects. The currentEvent port gets no default here, which is why dragWindow tests it
// before use.
AppDelegate::BridgePorts& AppDelegate::bridge() {
    BridgePorts& p = bridgePorts;
    if (!p.opener)
        p.opener = std::make_shared<platform::XdgBrowserOpener>("xdg-open", executor_);
    // The page's status reads what the capture is built on: the same permissions and devices.
    if (!p.permissions)
        p.permissions = capturePorts && capturePorts->permissions
                            ? capturePorts->permissions
                            : machine::permissions(onDesktop(ports().application));
    if (!p.accessibility)
        p.accessibility = machine::accessibility();
    if (!p.audioDevices) {
        if (capturePorts && capturePorts->devices)
            p.audioDevices = capturePorts->devices;
        else
            p.audioDevices = machine::soundServer();
    }
    return p;
}

// A subframe is refused before its origin is looked at, so even a frame from the workspace's own
// origin cannot send commands. For the main frame, scheme, host and port are compared with the
// configured web origin.
bool AppDelegate::trusts(const platform::ScriptMessage& message) const {
    if (!message.mainFrame)
        return false;
    return service::Origins::isWeb(ports_.webOrigin, message.scheme, message.host, message.port);
}

// Plain commands must match the whole text, while those with an argument match a prefix that ends
// in a colon. A text that fits no branch does nothing.
void AppDelegate::didReceiveScriptMessage(const platform::ScriptMessage& message) {
    // Dropped without a log: a subframe, another origin. The port hands over text bodies only.
    if (!trusts(message))
        return;
    // This is a view into the message, and so are the arguments cut from it. Work that runs on
    // after this call needs its own copy, as forgetRecordings makes.
    const std::string_view text = message.body;

    if (text == "record") {
        // toggleCapture works in both directions, so the test keeps a repeated "record" from
        // stopping the recording that is already running.
        if (!isRecording())
            toggleCapture();
    } else if (text == "stop") {
        if (isRecording())
            toggleCapture();
        else
            spawn(*executor_, finishTask(shared_from_this()));
    } else if (text == "discard") {
        // The same rule as the bar's discard hook: nothing is thrown away while the capture is
        // busy.
        if (isRecording() && !busy_)
            discardCapture();
    } else if (text == "dictate-start") {
        spawn(*executor_, dictation->begin(false));
    } else if (text == "dictate-stop") {
        spawn(*executor_, dictateFromPage(dictation, false));
    } else if (text == "dictate-discard") {
        // The flag is what separates the two messages: false for stopping, true for discarding.
        spawn(*executor_, dictateFromPage(dictation, true));
    } else if (text == "saved-dictations") {
        postSavedDictations();
        postDictationPhase(dictation->phase());
    } else if (auto retried = argument(text, "retry-saved-dictation:")) {
        retrySavedDictation(*retried);
    } else if (auto forgotten = argument(text, "forget-saved-dictation:")) {
        forgetSavedDictation(*forgotten);
    } else if (text == "recover") {
        spawn(*executor_, recoverTask(shared_from_this()));
    } else if (text == "screen-follow") {
        if (screenContext)
            screenContext->requestFollow();
    } else if (text == "screen-stop") {
        // The toggle would start following if it were off, so a "screen-stop" without following
        // must do nothing.
        if (screenContext && screenContext->isFollowing())
            screenContext->toggleFollow();
    } else if (text == "settings-changed") {
        spawn(*executor_, settingsTask(shared_from_this()));
    } else if (text == "system-status") {
        postSystemStatus();
    } else if (auto pane = argument(text, "open-privacy:")) {
        openPrivacySettings(*pane);
    } else if (text == "sign-in") {
        if (session)
            session->signIn(webView);
    } else if (auto ids = argument(text, "forget-recordings:")) {
        forgetRecordings(*ids);
    } else if (text == "sign-out") {
        spawn(*executor_, signOutTask(shared_from_this()));
    } else if (text == "session-changed") {
        spawn(*executor_, adoptTask(shared_from_this()));
    } else if (text == "connect-calendar") {
        // The provider names are fixed here; the page chooses between two messages and cannot pass
        // a name of its own.
        spawn(*executor_, connectTask(shared_from_this(), "google-calendar"));
    } else if (text == "connect-microsoft-calendar") {
        spawn(*executor_, connectTask(shared_from_this(), "microsoft-calendar"));
    } else if (text == "drag-window") {
        dragWindow();
    } else if (auto payload = argument(text, "join:")) {
        joinMeeting(*payload);
    } else if (auto link = argument(text, "open:")) {
        openOutside(*link);
    }
}

// Empty and invalid pieces are skipped without an error, and order and duplicates are kept. With
// valid ids A and B, "A,,x,B" gives A and B.
std::vector<std::string> AppDelegate::recordingIds(std::string_view text) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    // Two 36-character ids and a comma make 73 characters. The first round ends at 36 and sets
    // start to 37; the second finds no comma, takes 73 as its end and sets start to 74, which
    // stops the loop. An empty text runs one round with an empty piece.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        if (!piece.empty() && Uuid::isValid(piece))
            ids.emplace_back(piece);
        start = comma + 1;
    }
    return ids;
}

void AppDelegate::forgetRecordings(std::string_view text) {
    // The ids become strings of their own before the task is spawned, because the task can outlive
    // the message that the text points into.
    std::vector<std::string> ids = recordingIds(text);
    if (!archive || ids.empty())
        return;
    spawn(*executor_, forgetTask(shared_from_this(), std::move(ids)));
}

Task<void> AppDelegate::finishFromWorkspace() {
    // A coroutine of the delegate: the caller's task holds it.
    Strong self = shared_from_this();
    self->shownBackgroundNotices.clear();
    Task<bool> recoveries = self->processRecoveries();
    const bool began = co_await recoveries;
    // Stop was asked for, but there was neither a recording here nor one to recover, so the user
    // is told instead of getting no answer.
    if (!began)
        self->report(L::t("capture.notRecordingHere"), CaptureState::error);
}

// The audio part is inserted as it stands, so the caller must pass finished JSON. With microphone
// access missing and the other two granted, the permissions read accessibility true, microphone
// false, screen true.
std::string AppDelegate::systemStatusScript(const std::string& audioJson, bool accessibility,
                                            bool microphone, bool screen) {
    std::array<std::string, 3> entries{
        std::string("\"accessibility\":") + (accessibility ? "true" : "false"),
        std::string("\"microphone\":") + (microphone ? "true" : "false"),
        std::string("\"screen\":") + (screen ? "true" : "false"),
    };
    // Sorting the finished entries orders them by key, because each begins with its quoted name.
    // The output order therefore does not depend on how the array is written.
    std::sort(entries.begin(), entries.end());
    std::string detail = "{\"audio\":" + audioJson + ",\"permissions\":{";
    for (std::size_t i = 0; i < entries.size(); ++i)
        detail += (i ? "," : "") + entries[i];
    detail += "}}";
    return PageEvent::script("system", detail);
}

void AppDelegate::postSystemStatus() {
    BridgePorts& p = bridge();
    // Only an explicit authorization counts; every other answer, such as one not yet decided, is
    // sent as false.
    const bool microphone =
        p.permissions->microphoneAuthorization() == platform::MicrophoneAuthorization::authorized;
    std::string script = systemStatusScript(audio::AudioDevices::json(*p.audioDevices),
                                            p.accessibility->isProcessTrusted(), microphone,
                                            p.permissions->screenCapturePreflight());
    // Without a web view the script is dropped; the page can ask again with "system-status".
    if (webView)
        webView->evaluateScript(std::move(script));
}

// The page supplies a name and never an address. "screen" gives the address ending in
// Privacy_ScreenCapture, and a name outside the table gives nullopt, so nothing is opened.
std::optional<std::string> AppDelegate::privacySettingsAddress(std::string_view pane) {
    for (const auto& [name, anchor] : privacyPanes)
        if (name == pane)
            return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
    return std::nullopt;
}

void AppDelegate::openPrivacySettings(std::string_view pane) {
    std::optional<std::string> address = privacySettingsAddress(pane);
    if (!address || !service::OriginURL::parse(*address))
        return;
    bridge().opener->open(std::move(*address), [](bool) {});
}

// An https link needs a host and a mailto link needs a recipient part. Other schemes, plain http
// among them, are refused, as is a text that does not parse or has no scheme.
bool AppDelegate::opensOutside(std::string_view link) {
    const std::optional<service::OriginURL> url = service::OriginURL::parse(link);
    if (!url || !url->scheme)
        return false;
    if (*url->scheme == "https")
        return url->host && !url->host->empty();
    if (*url->scheme == "mailto") {
        // The path: what follows the scheme, up to a query or a fragment.
        std::string_view path = link.substr(url->scheme->size() + 1);
        // "mailto:?subject=Hi" leaves an empty path and is refused, while "mailto:a?subject=Hi"
        // leaves "a". Without a query or fragment the search returns npos, and substr keeps the
        // whole path.
        path = path.substr(0, path.find_first_of("?#"));
        return !path.empty();
    }
    return false;
}

void AppDelegate::openOutside(std::string_view link) {
    if (!opensOutside(link))
        return;
    bridge().opener->open(std::string(link), [](bool) {});
}

void AppDelegate::dragWindow() {
    if (!bridgePorts.currentEvent || !window)
        return;
    const std::optional<CurrentEvent> event = bridgePorts.currentEvent();
    // The event must belong to the delegate's own window, because a press in another window must
    // not move this one.
    if (!event || event->window != window)
        return;
    if (event->type != CurrentEvent::Type::leftMouseDown &&
        event->type != CurrentEvent::Type::leftMouseDragged)
        return;
    // A second click in quick succession zooms the window; other presses and drags hand the
    // pointer event to the window's own dragging.
    if (event->pointer.clickCount == 2)
        window->zoom();
    else
        window->performDrag(event->pointer);
}

Task<void> AppDelegate::connectCalendar(std::string provider) {
    Strong self = shared_from_this();
    if (!self->session)
        co_return;
    std::shared_ptr<service::SessionController> session = self->session;
    // The callback may be kept by the session for longer than this coroutine runs, so it holds the
    // delegate weakly. A callback that arrives after the delegate is gone is ignored.
    std::weak_ptr<AppDelegate> weak = self;
    // The session puts the language into the connection page's query, percent-encoded.
    Task<bool> connecting =
        session->connectCalendar(provider, L::language(), [weak](std::string callbackUrl) {
            if (auto owner = weak.lock())
                owner->handleURL(callbackUrl);
        });
    const bool started = co_await connecting;
    if (!started) {
        self->captureLog.notice("the calendar connection of " + provider + " did not start");
        // Every provider except "microsoft-calendar" gets the general text. notice() drops it
        // during a recording or a dictation, so the log line above may then be the only trace of
        // the failure.
        self->notice(L::t(provider == "microsoft-calendar" ? "calendar.microsoft.connectFailed"
                                                           : "calendar.connectFailed"));
    }
}

} // namespace korvu
