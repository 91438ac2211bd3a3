#pragma once

#include "core/async/Executor.h"
#include "platform/browser/BrowserOpener.h"
#include "platform/browser/WebAuthenticator.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace korvu::platform {

// Sheets in the user's browser: `begin` opens the page there, and the sheet ends when the
// system hands the application an address of its callback scheme (`deliver`). The browser
// cannot tell us that the user closed the page, so an open sheet ends as cancelled after
// `lifetime`. Used on the main thread; `executor` (the main executor when null) runs the expiry.
//
// A sheet's address may hold a one-time token: it goes to the browser through a hand-over page
// in `handoverFolder` (by default the user's private runtime folder), never on a command line,
// and the page is removed when the sheet ends.
class BrowserWebAuthenticator final : public WebAuthenticator {
public:
    static constexpr std::chrono::minutes defaultLifetime{10};

    explicit BrowserWebAuthenticator(
        std::shared_ptr<BrowserOpener> browser, Executor* executor = nullptr,
        std::chrono::steady_clock::duration lifetime = defaultLifetime,
        std::optional<std::filesystem::path> handoverFolder = std::nullopt);
    ~BrowserWebAuthenticator() override;

    std::shared_ptr<WebAuthenticationSheet> begin(std::string url, std::string callbackScheme,
                                                  Completion completion) override;
    bool deliver(const std::string& url) override;

private:
    class Sheet;
    void drop(const Sheet* sheet);

    std::shared_ptr<BrowserOpener> browser_;
    Executor* executor_;
    std::chrono::steady_clock::duration lifetime_;
    std::filesystem::path handoverFolder_;
    std::vector<std::shared_ptr<Sheet>> open_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace korvu::platform
