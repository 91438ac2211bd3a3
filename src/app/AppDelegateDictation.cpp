// Dictation in the shell: the saved dictations' store and recovery made at launch, the page's
// saved-dictations commands, the session's effect on them, the clean-up's expiry and the state
// the bar's retry key waits on.
#include "app/AppDelegate.h"
#include "app/HousekeepingPorts.h"
#include "core/PageEvent.h"
#include "dictation/DictationRecovery.h"
#include "dictation/DictationStore.h"
#include "service/Origins.h"
#include "service/SessionController.h"

namespace korvu {

namespace {

using dictation::DictationRecovery;
using dictation::DictationStore;

// The signed-in account, confirmed with the service; none while the session is being restored
// or signed out.
Task<std::optional<std::string>> confirmedAccount(std::weak_ptr<AppDelegate> weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    if (!self || !self->session || !self->session->restored() || !self->session->signedIn())
        co_return std::nullopt;
    std::shared_ptr<service::SessionController> session = self->session;
    self.reset();
    Task<std::optional<std::string>> confirming = session->confirmAccount();
    std::optional<std::string> account = co_await confirming;
    co_return account;
}

// The end of a recovery pass, for the retry the bar's key waits on.
void passEnded(AppDelegate& self, int pass, DictationRecovery::PassResult result) {
    if (!self.awaitedRetryPass || pass < *self.awaitedRetryPass)
        return;
    switch (result) {
    case DictationRecovery::PassResult::clear:
        self.awaitedRetryPass.reset();
        self.failedRetries = 0;
        break;
    case DictationRecovery::PassResult::deferred:
        // A later pass's end is awaited instead.
        break;
    case DictationRecovery::PassResult::failed:
    case DictationRecovery::PassResult::unreachable:
        self.awaitedRetryPass.reset();
        self.failedRetries += 1;
        break;
    }
}

} // namespace

std::string AppDelegate::savedDictationsScript(const std::string& pageState) {
    // The state is a JSON object, inserted as one.
    return PageEvent::script("saved-dictations", pageState);
}

void AppDelegate::setUpDictationRecovery() {
    std::shared_ptr<DictationStore> store;
    try {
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
    // Until the dictation controller is part of the shell no dictation runs: the controller is
    // idle and there is no live record.
    recovery->isIdle = [weak] { return weak.lock() != nullptr; };
    recovery->account = [weak] { return confirmedAccount(weak); };
    recovery->onRecovered = [weak](const dictation::SavedDictation&, const std::string&) {
        if (auto self = weak.lock()) {
            self->awaitedRetryPass.reset();
            self->failedRetries = 0;
        }
    };
    recovery->onPassEnd = [weak](int pass, DictationRecovery::PassResult result) {
        if (auto self = weak.lock())
            passEnded(*self, pass, result);
    };
    const auto post = [weak] {
        if (auto self = weak.lock())
            self->postSavedDictations();
    };
    recovery->onWorkingChange = post;
    store->onChange = post;
    std::weak_ptr<DictationRecovery> weakRecovery = recovery;
    housekeeping().expireSavedDictations =
        [weakRecovery](std::chrono::system_clock::time_point now) {
            if (auto r = weakRecovery.lock())
                r->store()->expire(now);
        };
    dictationRecovery = std::move(recovery);
}

void AppDelegate::postSavedDictations() {
    if (!dictationRecovery || !webView)
        return;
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
    if (!session || !session->restored() || !dictationRecovery)
        return;
    // Held dictation text is dropped here on sign-out once the dictation controller is in the
    // shell.
    dictationRecovery->sessionChanged(session->signedIn());
}

} // namespace korvu
