#pragma once

#include "platform/linux/accessibility/testing/TreeApp.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

namespace korvu::call::testing {

// Firefox (the program KORVU_FIREFOX names) showing one page from a profile of its own, which
// it leaves when it ends.
struct Firefox {
    std::filesystem::path profile;
    std::unique_ptr<platform::testing::TreeApp> app;

    Firefox(std::string_view name, const std::string& url)
        : profile(std::filesystem::temp_directory_path() /
                  ("korvu-" + std::string(name) + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(profile);
        // No first-run pages, checks or reports: the page is the only tab.
        std::ofstream(profile / "user.js") << R"(
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
)";
        app = std::make_unique<platform::testing::TreeApp>(
            "KORVU_FIREFOX", std::vector<std::string>{"--no-remote", "--new-instance", "--profile",
                                                      profile.string(), url});
    }
    ~Firefox() {
        app->signal(SIGTERM);
        app->quit();
        std::error_code ignored;
        std::filesystem::remove_all(profile, ignored);
    }
    Firefox(const Firefox&) = delete;
    Firefox& operator=(const Firefox&) = delete;

    std::int32_t pid() const { return app->pid(); }
};

} // namespace korvu::call::testing
