/*
 * Checks how `AppFolders` chooses between XDG variables, HOME and the password database.
 * `ScopedEnv` objects set up the environment for a scope, and their destructors restore it in
 * reverse order, even when a test leaves early.
 */
#include "core/files/AppFolders.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace korvu {
namespace {

// Sets or clears an environment variable for this test process and puts it back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name))
            saved_ = v;
        set(value);
    }
    ~ScopedEnv() { set(saved_); }

private:
    void set(const std::optional<std::string>& v) {
        if (v) {
            setenv(name_, v->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // The pointer is kept, not a copy, so the name must outlive the object; the tests pass
    // literals.
    const char* name_;
    // Empty means that the variable was unset, and the destructor then unsets it again.
    std::optional<std::string> saved_;
};

TEST(AppFolders, FollowTheXdgRules) {
    ScopedEnv home("HOME", "/home/tester");
    struct Case {
        std::optional<std::string> data, config;
        std::string app, conf;
    };
    // In order: unset, absolute, empty and relative values. Only the absolute pair may replace the
    // defaults below HOME.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/home/tester/.local/share/Korvu",
         "/home/tester/.config/Korvu"},
        {"/xdg/data", "/xdg/config", "/xdg/data/Korvu", "/xdg/config/Korvu"},
        {"", "", "/home/tester/.local/share/Korvu", "/home/tester/.config/Korvu"},
        {"relative/data", "./config", "/home/tester/.local/share/Korvu",
         "/home/tester/.config/Korvu"},
    };
    for (const auto& c : cases) {
        ScopedEnv d("XDG_DATA_HOME", c.data);
        ScopedEnv f("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(AppFolders::applicationFolder(), c.app);
        EXPECT_EQ(AppFolders::configFolder(), c.conf);
    }
}

// The account's real home is unknown here, so only the fixed end of the path is compared.
TEST(AppFolders, WithoutHomeTheUserDatabaseDecides) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    auto folder = AppFolders::applicationFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_EQ(folder.filename(), "Korvu");
    EXPECT_EQ(folder.parent_path().filename(), "share");
}

} // namespace
} // namespace korvu
