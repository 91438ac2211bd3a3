/*
 * Stands in for the authenticator in tests: begin() stores what it was given in a sheet shared
 * between the caller and the list here, and nothing ends until the test or the caller acts.
 * Cancelling and delivering both go through finish(), which lets the completion run at most once.
 */
#pragma once

#include "platform/browser/WebAuthenticator.h"

#include <vector>

namespace korvu::platform {

// Records every sheet; the test ends them. `starts` false makes begin() fail.
class FakeWebAuthenticator final : public WebAuthenticator {
public:
    struct Sheet final : WebAuthenticationSheet {
        std::string url;
        std::string callbackScheme;
        Completion completion;
        bool ended = false;

        void cancel() override { finish(std::nullopt); }
        void finish(std::optional<std::string> callbackUrl) {
            if (ended)
                return;
            // Set before the completion runs, so a completion that cancels the same sheet returns
            // at once instead of recursing.
            ended = true;
            Completion done = std::move(completion);
            if (done)
                done(std::move(callbackUrl));
        }
    };

    bool starts = true;
    int attempts = 0;
    std::vector<std::shared_ptr<Sheet>> sheets;
    std::vector<std::string> delivered;

    std::shared_ptr<WebAuthenticationSheet> begin(std::string url, std::string callbackScheme,
                                                  Completion completion) override {
        // Counted before the check, so refused starts are included although they add no sheet.
        ++attempts;
        if (!starts)
            return nullptr;
        auto sheet = std::make_shared<Sheet>();
        sheet->url = std::move(url);
        sheet->callbackScheme = std::move(callbackScheme);
        sheet->completion = std::move(completion);
        sheets.push_back(sheet);
        return sheet;
    }

    // Ends the first open sheet with the URL.
    bool deliver(const std::string& url) override {
        // Recorded even when no sheet is open and the result is false. The scheme is not compared.
        delivered.push_back(url);
        for (auto& sheet : sheets) {
            if (!sheet->ended) {
                // Returning straight after this keeps the loop valid if the completion calls
                // begin() and the list grows.
                sheet->finish(url);
                return true;
            }
        }
        return false;
    }
};

} // namespace korvu::platform
