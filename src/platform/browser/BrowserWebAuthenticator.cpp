/*
 * Runs sign-in pages in the user's browser and matches the addresses that come back to the sheets
 * waiting for them. begin writes the address to a hand-over page, lists the sheet in open_, arms
 * its expiry and asks the browser to open the page. A delivered address, the expiry, a late
 * refusal by the browser and a cancel all finish in Sheet::end, where only the first has an
 * effect. When begin returns null, the completion is not called.
 */
#include "platform/browser/BrowserWebAuthenticator.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "platform/browser/HandoverPage.h"
#include "platform/instance/SingleInstance.h"

#include <algorithm>

namespace korvu::platform {

namespace {

const Logger& logger() {
    static const Logger log("browser");
    return log;
}

} // namespace

class BrowserWebAuthenticator::Sheet final : public WebAuthenticationSheet {
public:
    Sheet(BrowserWebAuthenticator& owner, std::string scheme, Completion completion)
        : owner_(&owner), alive_(owner.alive_), scheme_(std::move(scheme)),
          completion_(std::move(completion)) {}

    void cancel() override { end(std::nullopt); }

    // Ends the sheet without telling anyone: it never started.
    void abandon() {
        // Dropped first, so that end cleans up but has nobody to call.
        completion_ = {};
        end(std::nullopt);
    }

    // The colon must follow the scheme directly: "abc" takes "abc:x" but not "abcd:x". The
    // comparison is case-sensitive.
    bool takes(const std::string& url) const {
        return !ended_ && url.size() > scheme_.size() &&
               url.compare(0, scheme_.size(), scheme_) == 0 && url[scheme_.size()] == ':';
    }

    void end(std::optional<std::string> url) {
        if (ended_)
            return;
        // Set before anything else, so a completion that calls cancel returns at once instead of
        // ending the sheet twice.
        ended_ = true;
        expiry.cancel();
        page.reset(); // the browser has had it; the token in it goes
        // Moved to a local because the drop below may release the last reference to this sheet;
        // after it no member is read.
        Completion completion = std::move(completion_);
        completion_ = {};
        // A caller may hold the sheet longer than the authenticator lives; owner_ would then
        // dangle, and the expired alive_ shows it.
        if (!alive_.expired())
            owner_->drop(this); // may release the owner's reference to this sheet
        if (completion)
            completion(std::move(url));
    }

    TimerHandle expiry;
    std::unique_ptr<HandoverPage> page;

private:
    BrowserWebAuthenticator* owner_;
    std::weak_ptr<bool> alive_;
    std::string scheme_;
    Completion completion_;
    bool ended_ = false;
};

BrowserWebAuthenticator::BrowserWebAuthenticator(
    std::shared_ptr<BrowserOpener> browser, Executor* executor,
    std::chrono::steady_clock::duration lifetime,
    std::optional<std::filesystem::path> handoverFolder)
    : browser_(std::move(browser)), executor_(executor), lifetime_(lifetime),
      handoverFolder_(handoverFolder ? std::move(*handoverFolder)
                                     : SingleInstance::defaultFolder()) {}

BrowserWebAuthenticator::~BrowserWebAuthenticator() {
    alive_.reset();
    // Only the timers are stopped: the sheets are not ended, so no completion is called from here.
    for (auto& sheet : open_)
        sheet->expiry.cancel();
}

std::shared_ptr<WebAuthenticationSheet>
BrowserWebAuthenticator::begin(std::string url, std::string callbackScheme, Completion completion) {
    // An empty scheme would match an address that begins with a colon.
    if (!browser_ || callbackScheme.empty())
        return nullptr;
    Executor& executor = executor_ ? *executor_ : mainExecutor();
    auto sheet = std::make_shared<Sheet>(*this, std::move(callbackScheme), std::move(completion));
    try {
        // Written before the sheet is listed or timed, so a failure leaves nothing to undo.
        sheet->page = HandoverPage::write(handoverFolder_, url);
    } catch (const std::exception& error) {
        // Not on a command line instead: the address may hold a token.
        const auto* e = dynamic_cast<const Error*>(&error);
        logger().error("the hand-over page could not be written" +
                       (e ? " (error " + e->codeWithMeaning() + ")" : std::string()));
        return nullptr;
    }
    open_.push_back(sheet);
    // The callbacks hold the sheet weakly, so they neither prolong its life nor touch it once it
    // is gone.
    std::weak_ptr<Sheet> weak = sheet;
    sheet->expiry = executor.postAfter(lifetime_, [weak] {
        if (auto held = weak.lock())
            held->end(std::nullopt);
    });
    // The browser may answer during openPage or later. A refusal during the call makes begin
    // return null; a later one ends the sheet as cancelled. Both flags are shared because the
    // callback can outlive this call.
    auto refusedAtOnce = std::make_shared<bool>(false);
    auto starting = std::make_shared<bool>(true);
    browser_->openPage(sheet->page->path(), [weak, refusedAtOnce, starting](bool opened) {
        if (opened)
            return;
        if (*starting) {
            *refusedAtOnce = true;
            return;
        }
        if (auto held = weak.lock())
            held->end(std::nullopt);
    });
    *starting = false;
    if (*refusedAtOnce) {
        sheet->abandon();
        return nullptr;
    }
    return sheet;
}

bool BrowserWebAuthenticator::deliver(const std::string& url) {
    for (const auto& sheet : open_) {
        if (sheet->takes(url)) {
            std::shared_ptr<Sheet> held = sheet; // outlives its removal from open_
            held->end(url);
            // Ending the sheet erased it from open_, which invalidates the loop's iterator, so the
            // loop must not go on. Of several sheets with one scheme, the earliest opened gets the
            // address.
            return true;
        }
    }
    return false;
}

void BrowserWebAuthenticator::drop(const Sheet* sheet) {
    std::erase_if(open_,
                  [sheet](const std::shared_ptr<Sheet>& held) { return held.get() == sheet; });
}

} // namespace korvu::platform
