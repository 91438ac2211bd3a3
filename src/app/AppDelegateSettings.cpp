// The service's settings document: fetched and applied, and the bar's edge written back.
#include "app/AppDelegate.h"
#include "app/LocalSettings.h"
#include "app/ScreenPorts.h"
#include "bar/CompanionBar.h"
#include "core/PageEvent.h"
#include "core/async/TaskHandle.h"
#include "core/text/L.h"
#include "service/LocalAPI.h"

#include <coroutine>
#include <nlohmann/json.hpp>

namespace korvu {
namespace {

using Weak = std::weak_ptr<AppDelegate>;

constexpr std::string_view settingsPath = "/settings";
const std::string settingsChangedScript = PageEvent::script("settings-changed");

// Runs a script in the page and resumes once the page has run it; its outcome is not read.
// Resumes by posting, since a web view may complete inside the call.
struct ScriptEvaluation {
    std::shared_ptr<platform::WorkspaceWebView> webView;
    std::string script;

    // With no web view the await finishes at once, and await_suspend() never meets the null
    // pointer.
    bool await_ready() const noexcept { return !webView; }
    template <detail::OurPromise P> void await_suspend(std::coroutine_handle<P> caller) {
        detail::TaskContext& context = detail::contextOf(caller);
        // Taken out here because the completion captures the executor and the resumer by value and
        // not this awaiter.
        Executor* executor = context.executor;
        webView->evaluateScript(
            std::move(script),
            platform::WebView::ScriptCompletion(
                [executor, resumer = detail::Resumer{context.self.lock(), caller}](
                    std::optional<std::string>) { executor->post(resumer); }));
    }
    void await_resume() const noexcept {}
};

service::LocalAPI::CallOptions options(const AppDelegate& self) {
    service::LocalAPI::CallOptions options;
    options.session = self.bridgePorts.api;
    return options;
}

std::string refusedScript(HotKeys::Action action) {
    return PageEvent::script("shortcut-refused", PageEvent::quoted(HotKeys::name(action)),
                             PageEvent::Spacing::spaced);
}

// Holds the delegate strongly only between awaits. It is released before the request and before
// each script and locked again afterwards, so a slow request does not keep it alive, and the task
// ends quietly if it has gone.
Task<void> refreshTask(Weak weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self)
        co_return;
    Task<http::Bytes> request =
        service::LocalAPI::call(std::string(settingsPath), "GET", options(*self));
    // Released only after options() has read the API session from the delegate.
    self.reset();
    http::Bytes body;
    try {
        body = co_await request;
    } catch (const Cancelled&) {
        // Cancellation goes on to whoever awaits this task, unlike the failures below, which are
        // logged and end here.
        throw;
    } catch (const std::exception& error) {
        if ((self = weak.lock()))
            self->captureLog.notice(std::string("settings were not fetched: ") + error.what());
        co_return;
    }
    self = weak.lock();
    if (!self)
        co_return;

    // Decoded in full before anything is applied, so a refused document leaves the bar, microphone
    // and keys as they were.
    LocalSettings settings;
    try {
        settings = LocalSettings::decode(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    } catch (const std::exception& error) {
        self->captureLog.error(std::string("the settings document was refused: ") + error.what());
        co_return;
    }

    // An edge name that parseEdge() does not know docks the bar on the right.
    if (self->bar)
        self->bar->setEdge(bar::parseEdge(settings.barEdge).value_or(bar::CompanionEdge::right));

    self->useMicrophone(settings.microphone ? std::optional<std::string>(settings.microphone->id)
                                            : std::nullopt);
    if (self->screenContext)
        self->screenContext->settings = screenSettings(settings);

    // Dictation falls back to a default combo when the document names none, so it always has one
    // here. The other three actions may end up with no combo.
    const HotKeys::Combo dictationCombo = settings.dictationShortcut
                                              ? settings.dictationShortcut->combo()
                                              : HotKeys::defaultCombo(HotKeys::Action::dictation);
    // Any trigger other than "toggle" counts as not toggling.
    const bool toggles = settings.dictationTrigger == "toggle";
    const std::optional<HotKeys::Combo> pasteCombo =
        settings.pasteShortcut.combo(HotKeys::Action::paste);
    const std::optional<std::string> pasteWords =
        pasteCombo ? std::optional<std::string>(pasteCombo->words) : std::nullopt;

    // Registered first: a key the system refuses is offered by no hint or notice.
    const std::pair<HotKeys::Action, std::optional<HotKeys::Combo>> keys[] = {
        {HotKeys::Action::dictation, dictationCombo},
        {HotKeys::Action::record, settings.recordShortcut.combo(HotKeys::Action::record)},
        {HotKeys::Action::open, settings.openShortcut.combo(HotKeys::Action::open)},
        {HotKeys::Action::paste, pasteCombo},
    };
    std::vector<std::pair<HotKeys::Action, std::optional<HotKeys::Combo>>> refusals;
    for (const auto& [action, combo] : keys) {
        // Without hotKeys nothing can refuse, so the action counts as accepted. Acceptance also
        // clears a refusal left by an earlier refresh.
        if (!self->hotKeys || self->hotKeys->set(action, combo)) {
            self->refusedHotKeys.erase(action);
            continue;
        }
        // Kept twice: refusedHotKeys outlasts this task for replayRefusedHotKeys(), while refusals
        // holds the combos for the notices at the end.
        self->refusedHotKeys.insert(action);
        refusals.emplace_back(action, combo);
    }
    const std::string dictationWords =
        self->refusedHotKeys.contains(HotKeys::Action::dictation) ? "" : dictationCombo.words;
    const std::optional<std::string> offeredPaste =
        self->refusedHotKeys.contains(HotKeys::Action::paste) ? std::nullopt : pasteWords;

    // Compared before the setters below run; after them the old values are gone and every refresh
    // would look unchanged.
    const bool unchanged = dictationWords == L::dictationKeys() &&
                           toggles == L::dictationToggles() && offeredPaste == L::pasteKeys();
    L::setDictationKeys(dictationWords);
    L::setDictationToggles(toggles);
    L::setPasteKeys(offeredPaste);

    const std::string language = settings.interfaceLanguage.value_or("en");
    // Read before setLanguage() for the same reason. A document without a language means "en".
    const bool sameLanguage = language == L::language();
    L::setLanguage(language);

    if (!(unchanged && sameLanguage)) {
        if (self->bar)
            self->bar->refreshStrings();
        if (!sameLanguage) {
            // The notification actions' titles follow the language.
            self->installCalendarNotifications();
            // Only when nothing is under way: during a recording or a busy capture this would
            // replace its message and state on the page with the idle one.
            if (!self->isRecording() && !self->captureBusy())
                self->report(L::t("capture.ready"), AppDelegate::CaptureState::idle);
        }
    }

    // Comes last so that the notices are already in the new language. The list lives in the
    // coroutine, so the loop can go on after an await without the delegate's help.
    for (const auto& [action, combo] : refusals) {
        self->captureLog.notice("the system refused the " + std::string(HotKeys::name(action)) +
                                " keys " + (combo ? combo->words : std::string()));
        if (self->bar)
            self->bar->apply(bar::CompanionState::attention(
                L::t("shortcut.refused", combo ? combo->words : std::string())));
        // A page still loading hears it once it has loaded.
        if (!self->workspaceListening)
            continue;
        // This reference keeps the web view alive during the await, while the delegate itself is
        // let go.
        std::shared_ptr<platform::WorkspaceWebView> view = self->webView;
        self.reset();
        ScriptEvaluation refused{std::move(view), refusedScript(action)};
        co_await refused;
        self = weak.lock();
        if (!self)
            co_return;
    }
}

// Saves the edge, then tells the page that the settings changed. A failed request or an edge that
// is not UTF-8 does not hold the event back; cancellation or the end of the delegate does.
Task<void> edgeTask(Weak weak, std::string edge) {
    std::optional<std::string> body;
    try {
        nlohmann::json object = nlohmann::json::object();
        // The edge is the only key sent: "left" gives {"barEdge":"left"}, and the PATCH names no
        // other setting.
        object["barEdge"] = edge;
        body = object.dump();
    } catch (const nlohmann::json::exception&) {
        body.reset();
    }
    if (body) {
        std::shared_ptr<AppDelegate> self = weak.lock();
        if (!self)
            co_return;
        service::LocalAPI::CallOptions call = options(*self);
        call.body = http::Bytes(body->begin(), body->end());
        // The call options already hold the session and the body, so the request can wait without
        // the delegate.
        self.reset();
        Task<http::Bytes> request =
            service::LocalAPI::call(std::string(settingsPath), "PATCH", std::move(call));
        try {
            co_await request;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            // Not retried: the next refresh docks the bar where the service still has it.
            if (auto owner = weak.lock())
                owner->captureLog.notice(std::string("the bar's edge was not saved: ") +
                                         error.what());
        }
    }
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self)
        co_return;
    std::shared_ptr<platform::WorkspaceWebView> view = self->webView;
    self.reset();
    // The script is copied because ScriptEvaluation moves its own away, and the constant is needed
    // for the next change.
    ScriptEvaluation changed{std::move(view), std::string(settingsChangedScript)};
    co_await changed;
}

} // namespace

// Covers the pages that were still loading when refreshTask() skipped its script. The set is not
// emptied, so each call repeats the refusals until a refresh gets the key accepted.
void AppDelegate::replayRefusedHotKeys() {
    if (!webView)
        return;
    for (HotKeys::Action action : refusedHotKeys)
        webView->evaluateScript(refusedScript(action));
}

Task<void> AppDelegate::refreshSettings() {
    return refreshTask(weak_from_this());
}

// Returns without waiting for the request. The task holds the delegate weakly, so a pending save
// does not prolong its life.
void AppDelegate::barEdgeChanged(std::string edge) {
    spawn(executor(), edgeTask(weak_from_this(), std::move(edge)));
}

} // namespace korvu
