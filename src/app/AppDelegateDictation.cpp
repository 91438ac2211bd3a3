// Dictation in the shell: the controller's hooks, the saved dictations' store and recovery made
// at launch, the recovery's notices and the bar's retry key, the page's dictation commands, the
// session's effect on them, the clean-up's expiry, the texts and the self-test.
#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/HousekeepingPorts.h"
#include "bar/CompanionBar.h"
#include "core/PageEvent.h"
#include "core/text/L.h"
#include "dictation/DictationRecovery.h"
#include "dictation/DictationStore.h"
#include "platform/accessibility/FocusedElement.h"
#include "platform/app/FrontmostApplication.h"
#include "platform/keys/KeySynthesizer.h"
#include "platform/linux/accessibility/DesktopAccessibility.h"
#include "platform/pasteboard/InMemoryPasteboard.h"
#include "service/Origins.h"
#include "service/SessionController.h"

namespace korvu {

namespace {

using bar::CompanionState;
using dictation::DictationController;
using dictation::DictationRecovery;
using dictation::DictationStore;
using Phase = DictationController::Phase;

// Whether the page's focused element takes typed text: enabled, writable, and editable content,
// a text area or a text-like input.
constexpr std::string_view focusedFieldScript =
    "(function(){var e=document.activeElement;if(!e)return false;"
    "if(e.disabled||e.readOnly)return false;if(e.isContentEditable)return true;"
    "var t=e.tagName;if(t==='TEXTAREA')return true;if(t!=='INPUT')return false;"
    "var k=(e.getAttribute('type')||'').toLowerCase();"
    "return ['button','checkbox','color','file','hidden','image','radio','range','reset',"
    "'submit'].indexOf(k)<0;})()";

// The signed-in account, confirmed with the service; none while the session is being restored
// or signed out.
Task<std::optional<std::string>> confirmedAccount(std::weak_ptr<AppDelegate> weak) {
    // A coroutine can outlive the delegate, so it holds a weak pointer and locks it just for the
    // checks. An account is asked for once the session is restored and signed in; otherwise the
    // answer is none, without a request.
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self || !self->session || !self->session->restored() || !self->session->signedIn())
        co_return std::nullopt;
    // The strong reference to the session keeps it alive across the wait below, while releasing
    // the delegate here lets it be destroyed before the service answers.
    std::shared_ptr<service::SessionController> session = self->session;
    self.reset();
    Task<std::optional<std::string>> confirming = session->confirmAccount();
    std::optional<std::string> account = co_await confirming;
    co_return account;
}

// Whether a writable field of the workspace page has focus; false on any failure.
Task<bool> pageFieldFocused(std::weak_ptr<AppDelegate> weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    // A page keeps its active element when its window loses the focus, so the script alone could
    // answer true while the user types in another application. The window must therefore be the
    // key one.
    if (!self || !self->window || !self->window->isKey() || !self->webView)
        co_return false;
    // The script's callback and the awaiting handle share this state, so it lasts until both are
    // done with it, whichever ends first.
    auto state = std::make_shared<detail::HandleState<bool>>();
    self->webView->evaluateScript(
        std::string(focusedFieldScript),
        platform::WorkspaceWebView::ScriptResult(
            [state](std::optional<nlohmann::json> value, std::optional<std::string> error) {
                // An error, a missing value and a value that is not a boolean all count as no
                // focus. The type is tested before the read, since get<bool> throws on another
                // type.
                state->setValue(!error && value && value->is_boolean() && value->get<bool>());
            }));
    self.reset();
    TaskHandle<bool> answer(std::move(state));
    const bool focused = co_await answer;
    co_return focused;
}

// The end of a recovery pass, for the retry the bar's key waits on.
void passEnded(AppDelegate& self, int pass, DictationRecovery::PassResult result) {
    // Passes are numbered in rising order, and a retry waits for the number that retryNow gave it.
    // If 5 is awaited, the end of pass 4 is ignored and the end of 5 or 6 settles it. With no
    // retry awaited, a pass leaves the bar and the count alone.
    if (!self.awaitedRetryPass || pass < *self.awaitedRetryPass)
        return;
    switch (result) {
    case DictationRecovery::PassResult::clear:
        self.awaitedRetryPass.reset();
        self.failedRetries = 0;
        if (self.bar && self.bar->showsBusyNotice())
            self.bar->apply(CompanionState::idle());
        break;
    case DictationRecovery::PassResult::deferred:
        // A later pass's end is awaited instead.
        break;
    case DictationRecovery::PassResult::failed:
    case DictationRecovery::PassResult::unreachable: {
        // The count goes up before the notice is made, because both the text and retryKey() depend
        // on it. At the first and second failures the text tells a refusal from an unreachable
        // service and the key retries. At the third the count is 3, so the text speaks of a pause
        // or of the app and the key opens the dictation page.
        self.awaitedRetryPass.reset();
        self.failedRetries += 1;
        std::string_view key;
        if (self.failedRetries < 3)
            key = result == DictationRecovery::PassResult::failed ? "dictation.retryRefused"
                                                                  : "dictation.stillWaiting";
        else
            key = self.dictationRecovery && self.dictationRecovery->hasPaused()
                      ? "dictation.recoveryPaused"
                      : "dictation.tryFromApp";
        self.showDictationNotice(L::t(key), true);
        break;
    }
    }
}

} // namespace

// Checks the controller's pasteboard handling on boards held in memory, so the desktop's clipboard
// is left as it was. The controller's result is returned unchanged.
int AppDelegate::runDictationSelfTest() {
    platform::InMemoryPasteboards pasteboards;
    return DictationController::checkPasteboard(pasteboards);
}

// Fills the ports that are still null and keeps those already set, so a caller can bring its own
// microphone or keys and leave the rest to these defaults.
dictation::DictationPorts AppDelegate::completedDictationPorts(dictation::DictationPorts p) {
    // The sound server's microphone where one answers, else a machine without one.
    if (!p.audioInput)
        p.audioInput = machine::microphone();
    if (!p.pasteboards)
        p.pasteboards = std::make_shared<platform::InMemoryPasteboards>();
    if (!p.keys)
        p.keys = std::make_shared<platform::HeadlessKeySynthesizer>();
    if (!p.focus)
        p.focus = platform::desktopFocusedElement();
    if (!p.frontmost)
        p.frontmost = std::make_shared<platform::HeadlessFrontmostApplication>();
    if (!p.accessibility)
        p.accessibility = machine::accessibility();
    return p;
}

// For the idle phase the page receives a korvu:dictation-phase event whose detail is {phase:
// 'idle'}.
std::string AppDelegate::dictationPhaseScript(Phase phase) {
    return PageEvent::script(
        "dictation-phase", "{phase: " + PageEvent::quoted(DictationController::name(phase)) + "}");
}

void AppDelegate::postDictationPhase(Phase phase) {
    if (webView)
        webView->evaluateScript(dictationPhaseScript(phase));
}

void AppDelegate::installDictationHooks() {
    // The hooks capture the delegate weakly, because it holds the controller that stores them and
    // a strong capture would keep both alive for good. weak_from_this also requires that a shared
    // pointer already owns the delegate when this runs.
    Weak weak = weak_from_this();
    dictation->onPhase = [weak](Phase phase) {
        auto self = weak.lock();
        if (!self)
            return;
        // Told before the early return below, so the recovery learns that the controller is idle
        // even during a recording or without a bar.
        if (phase == Phase::idle && self->dictationRecovery)
            self->dictationRecovery->controllerIdle();
        self->postDictationPhase(phase);
        // During a recording the bar stays the recording's.
        if (self->isRecording() || !self->bar)
            return;
        const CompanionState& shown = self->bar->state();
        switch (phase) {
        case Phase::starting:
            self->bar->apply(CompanionState::dictating());
            break;
        // The bar normally shows the dictating state since the starting phase; it is applied again
        // just when something else has replaced it.
        case Phase::listening:
            if (!shown.is<CompanionState::Dictating>())
                self->bar->apply(CompanionState::dictating());
            break;
        case Phase::finishing:
            self->bar->apply(CompanionState::attention(L::t("dictation.preparing")));
            break;
        case Phase::idle:
            // The finished dictation's message stays.
            if (!shown.is<CompanionState::Attention>())
                self->bar->apply(CompanionState::idle());
            break;
        }
    };
    // A message becomes the bar's state, which is why the idle phase above leaves an attention
    // state standing. A notice goes through the bar's separate notice call instead.
    dictation->onMessage = [weak](const std::string& text) {
        auto self = weak.lock();
        if (self && self->bar)
            self->bar->apply(CompanionState::attention(text));
    };
    dictation->onNotice = [weak](const std::string& text) {
        auto self = weak.lock();
        if (self && self->bar)
            self->bar->notice(text);
    };
    dictation->ownTextFieldFocused = [weak] { return pageFieldFocused(weak); };
}

Task<void> AppDelegate::dictateFromPage(std::shared_ptr<DictationController> dictation,
                                        bool discard) {
    // Orphans are removed after the ending has completed, so the clean-up does not run beside a
    // dictation that is still closing. The controller comes in by value, which keeps it alive
    // through both waits. With discard set it is cancelled, otherwise ended.
    Task<void> ending = discard ? dictation->cancel() : dictation->end();
    co_await ending;
    Task<void> cleaning = dictation->removeOrphans();
    co_await cleaning;
}

std::string AppDelegate::savedDictationsScript(const std::string& pageState) {
    // The state is a JSON object, inserted as one.
    return PageEvent::script("saved-dictations", pageState);
}

void AppDelegate::setUpDictationRecovery() {
    std::shared_ptr<DictationStore> store;
    try {
        // If the store cannot be opened, dictation still works but nothing is saved: the
        // controller gets no store and dictationRecovery stays null, which is why its users in
        // this class test it first.
        store = std::make_shared<DictationStore>(
            ports_.dictationFolder, service::Origins::api().text, DictationStore::defaultCapacity);
    } catch (const std::exception& error) {
        captureLog.error(std::string("saved dictations cannot be kept: ") + error.what());
        return;
    }
    auto recovery = std::make_shared<DictationRecovery>(
        store, DictationRecovery::Call{}, DictationRecovery::Upload{}, DictationRecovery::Wait{},
        DictationRecovery::Now{}, *executor_);
    Weak weak = weak_from_this();
    recovery->isIdle = [weak] {
        auto self = weak.lock();
        return self && self->dictation->phase() == Phase::idle;
    };
    recovery->liveId = [weak] {
        auto self = weak.lock();
        return self ? self->dictation->liveSavedId() : std::nullopt;
    };
    recovery->account = [weak] { return confirmedAccount(weak); };
    // Forgetting the awaited pass makes passEnded ignore that pass, so its end cannot replace the
    // message of the recovered text. holdRecovered keeps the text in the controller and returns
    // the message to show, here without a key.
    recovery->onRecovered = [weak](const dictation::SavedDictation& record,
                                   const std::string& text) {
        auto self = weak.lock();
        if (!self)
            return;
        self->awaitedRetryPass.reset();
        self->failedRetries = 0;
        self->showDictationNotice(self->dictation->holdRecovered(text, record.pastes), false);
    };
    recovery->onActivity = [weak](DictationRecovery::Activity activity) {
        auto self = weak.lock();
        // Progress is shown just for a retry started from the bar; passes that run by themselves
        // leave the bar as it is.
        if (!self || !self->awaitedRetryPass)
            return;
        if (activity.kind == DictationRecovery::Activity::Kind::reaching)
            self->showRetrying(L::t("dictation.reaching"));
        else
            self->showRetrying(L::t("dictation.gettingText", L::about(activity.seconds + 5)));
    };
    recovery->onPassEnd = [weak](int pass, DictationRecovery::PassResult result) {
        if (auto self = weak.lock())
            passEnded(*self, pass, result);
    };
    // Shared by the recovery's working state and the store's changes, as either one makes the list
    // on the page out of date.
    const auto post = [weak] {
        if (auto self = weak.lock())
            self->postSavedDictations();
    };
    recovery->onWorkingChange = post;
    recovery->onNotice = [weak](DictationRecovery::Notice notice) {
        auto self = weak.lock();
        if (!self)
            return;
        switch (notice) {
        case DictationRecovery::Notice::stillWaiting:
            self->showDictationNotice(L::t("dictation.stillWaiting"), true);
            break;
        case DictationRecovery::Notice::paused:
            self->showDictationNotice(L::t("dictation.recoveryPaused"), true);
            break;
        case DictationRecovery::Notice::nothingHeard:
            self->showDictationNotice(L::t("dictation.silent"), false);
            break;
        }
    };
    store->onChange = post;
    dictation->store = store;
    // This account is what the session holds at the moment, without a wait. The recovery's own
    // account hook above asks the service to confirm it.
    dictation->account = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self || !self->session)
            return std::nullopt;
        return self->session->account();
    };
    // The controller and the housekeeping hold the recovery weakly, so their hooks do nothing, or
    // answer false, once it is gone.
    std::weak_ptr<DictationRecovery> weakRecovery = recovery;
    dictation->onSaved = [weak, weakRecovery](const std::string& text) {
        if (auto r = weakRecovery.lock())
            r->kick();
        auto self = weak.lock();
        if (!self)
            return;
        // A newly saved dictation starts a fresh series. The count is cleared before retryKey() is
        // called, so after three earlier failures the new message offers a retry again and not the
        // dictation page.
        self->awaitedRetryPass.reset();
        self->failedRetries = 0;
        if (!self->bar)
            return;
        if (self->isRecording())
            self->bar->notice(text);
        else
            self->bar->apply(CompanionState::attention(text), self->retryKey());
    };
    // Answers whether a dictation on the server must be spared by the orphan clean-up. While the
    // recovery is busy each id is kept, tracked or not; otherwise those that a saved record refers
    // to are. Without a recovery none is kept.
    dictation->keepsOrphan = [weakRecovery](const std::string& id) {
        std::shared_ptr<DictationRecovery> r = weakRecovery.lock();
        if (!r)
            return false;
        return r->busy() || r->store()->trackedServerIds().contains(id);
    };
    housekeeping().expireSavedDictations =
        [weakRecovery](std::chrono::system_clock::time_point now) {
            if (auto r = weakRecovery.lock())
                r->store()->expire(now);
        };
    // Set last: until here postSavedDictations finds no recovery and posts nothing, so the page
    // gets no list from a half-connected one.
    dictationRecovery = std::move(recovery);
}

void AppDelegate::showDictationNotice(const std::string& text, bool retry) {
    if (!bar)
        return;
    // The text becomes the bar's state just when neither a recording nor a dictation is using the
    // bar. Otherwise it is a plain notice, and the retry key is left out.
    if (!isRecording() && dictation->phase() == Phase::idle) {
        if (retry)
            bar->apply(CompanionState::attention(text), retryKey());
        else
            bar->apply(CompanionState::attention(text));
        return;
    }
    bar->notice(text);
}

void AppDelegate::showRetrying(const std::string& text) {
    if (isRecording() || dictation->phase() != Phase::idle || !bar)
        return;
    // The key stays visible while the retry runs, but its handler is empty, so pressing it again
    // starts no second pass.
    bar->apply(CompanionState::attention(text),
               bar::HintBubble::Action{L::t("dictation.retry"), true, [] {}});
}

bar::HintBubble::Action AppDelegate::retryKey() {
    Weak weak = weak_from_this();
    if (failedRetries < 3)
        return {L::t("dictation.retry"), false, [weak] {
                    auto self = weak.lock();
                    if (!self || !self->dictationRecovery)
                        return;
                    // The pass number is stored before anything else is shown, since onActivity
                    // and passEnded ignore their calls while none is awaited. The reaching text
                    // follows at once, without waiting for the first activity.
                    self->awaitedRetryPass = self->dictationRecovery->retryNow();
                    self->showRetrying(L::t("dictation.reaching"));
                }};
    return {L::t("dictation.openDictation"), false, [weak] {
                if (auto self = weak.lock())
                    self->openDictationPage();
            }};
}

void AppDelegate::openDictationPage() {
    if (bar)
        bar->apply(CompanionState::idle());
    bringWindowToFront();
    if (webView)
        webView->evaluateScript(PageEvent::script("open-dictation"));
}

void AppDelegate::postSavedDictations() {
    if (!dictationRecovery || !webView)
        return;
    // The whole state is sent each time, so the page can replace its list without having seen
    // earlier events.
    webView->evaluateScript(savedDictationsScript(dictationRecovery->pageState()));
}

void AppDelegate::retrySavedDictation(std::string_view id) {
    if (dictationRecovery)
        dictationRecovery->retry(std::string(id));
}

void AppDelegate::forgetSavedDictation(std::string_view id) {
    if (dictationRecovery)
        dictationRecovery->forget(std::string(id));
}

void AppDelegate::dictationSessionChanged() {
    // A session that is not restored yet also looks signed out. Acting on it would wipe the saved
    // dictations at each launch, before the stored sign-in had been read.
    if (!session || !session->restored())
        return;
    // Held text and the live local copy go on every sign-out, with or without a recovery.
    if (!session->signedIn())
        dictation->forgetHeld();
    if (dictationRecovery)
        dictationRecovery->sessionChanged(session->signedIn());
}

} // namespace korvu
