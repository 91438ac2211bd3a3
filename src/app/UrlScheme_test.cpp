/*
 * Drives the URL handler on a manual loop, so a test decides when queued tasks run and can look at
 * the state before and after. The fixture's routes only record what they receive, and two flags
 * choose whether a sheet takes the callback and whether a session exists. Separate tests cover a
 * failing completion, empty routes and the parser alone.
 */
#include "app/UrlScheme.h"
#include "core/Logger.h"
#include "core/async/ManualLoop.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace korvu {
namespace {

// Records the URL only when the task actually runs. The vector is borrowed and must outlive the
// task.
Task<void> recordSignIn(std::vector<std::string>* completed, std::string url) {
    completed->push_back(std::move(url));
    co_return;
}

Task<void> failSignIn() {
    throw std::runtime_error("unexpected");
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // the call itself and not come out of the awaited task.
    co_return;
}

class UrlSchemeFixture : public ::testing::Test {
protected:
    // Declared before `scheme`, which keeps a reference to it, so it is built first and destroyed
    // last.
    ManualLoop loop;
    std::vector<std::string> offeredToSheet;
    bool sheetTakes = false;
    std::vector<std::string> calendar;
    std::vector<std::string> signInStarted;
    std::vector<std::string> signInCompleted;
    bool sessionExists = true;

    UrlScheme scheme{
        UrlScheme::Routes{
            .sheetCallback =
                [this](const std::string& url) {
                    offeredToSheet.push_back(url);
                    return sheetTakes;
                },
            .calendarConnected = [this](const std::string& url) { calendar.push_back(url); },
            .completeSignIn = [this](std::string url) -> std::optional<Task<void>> {
                // Noted before the session is checked, so an attempt that finds no session still
                // leaves a trace.
                signInStarted.push_back(url);
                if (!sessionExists)
                    return std::nullopt;
                return recordSignIn(&signInCompleted, std::move(url));
            },
        },
        loop};
};

TEST_F(UrlSchemeFixture, RoutingTable) {
    struct Case {
        std::string url;
        enum { dropped, calendar, session } route;
    };
    // The session rows include near misses of "connected": another case, no authority, an empty
    // host and a longer name. The dropped rows fail either the exact scheme or the parser, for
    // instance by a space, a broken escape, a line break or a byte outside ASCII.
    const std::vector<Case> cases = {
        {"korvu://connected?what=google-calendar", Case::calendar},
        {"korvu://connected", Case::calendar},
        {"korvu://user@connected:8080/x?what=microsoft-calendar#top", Case::calendar},
        {"korvu://auth?token=abc", Case::session},
        {"korvu://auth", Case::session},
        {"korvu://elsewhere?what=google-calendar", Case::session},
        {"korvu://Connected?what=google-calendar", Case::session},
        {"korvu:connected", Case::session},
        {"korvu:///connected", Case::session},
        {"korvu://connected.example/", Case::session},
        {"KORVU://connected?what=google-calendar", Case::dropped},
        {"Korvu://auth?token=abc", Case::dropped},
        {"https://connected/?what=google-calendar", Case::dropped},
        {"korvux://auth?token=abc", Case::dropped},
        {"//connected", Case::dropped},
        {"connected", Case::dropped},
        {"", Case::dropped},
        {"korvu://auth?token=a b", Case::dropped},
        {"korvu://auth?token=%zz", Case::dropped},
        {"korvu://auth?token=%4", Case::dropped},
        {"korvu://auth\n", Case::dropped},
        {"korvu://connected:80x", Case::dropped},
        {"korvu://auth?token=\xc3\xa9", Case::dropped},
        {"1korvu://auth", Case::dropped},
    };
    // One handler serves every row, so the lists that are checked are emptied first.
    for (const Case& c : cases) {
        calendar.clear();
        signInStarted.clear();
        signInCompleted.clear();
        scheme.handle(c.url);
        // The calendar connection is called at once, the session in a task.
        EXPECT_EQ(calendar.size(), c.route == Case::calendar ? 1u : 0u) << c.url;
        // Nothing may start before the loop runs, which shows that the sign-in is deferred while
        // the calendar call above is not.
        EXPECT_TRUE(signInStarted.empty()) << c.url;
        loop.runUntilIdle();
        // The URL must arrive whole, with its query, not rebuilt from the parsed parts.
        EXPECT_EQ(signInCompleted, c.route == Case::session ? std::vector<std::string>{c.url}
                                                            : std::vector<std::string>{})
            << c.url;
        if (c.route == Case::calendar) {
            EXPECT_EQ(calendar.front(), c.url);
        }
    }
}

TEST_F(UrlSchemeFixture, WaitingSheetTakesTheConnectedCallbackFirst) {
    sheetTakes = true;
    scheme.handle("korvu://connected?what=google-calendar");
    scheme.handle("korvu://auth?token=abc");
    loop.runUntilIdle();
    // Only "connected" callbacks are a sheet's; the sign-in never goes there.
    EXPECT_EQ(offeredToSheet, std::vector<std::string>{"korvu://connected?what=google-calendar"});
    // The sheet returned true, so the calendar route must not see the same URL as well.
    EXPECT_TRUE(calendar.empty());
    EXPECT_EQ(signInCompleted, std::vector<std::string>{"korvu://auth?token=abc"});

    // A sheet that declines lets the URL fall through. The result is checked without running the
    // loop, since this path is synchronous.
    sheetTakes = false;
    scheme.handle("korvu://connected?what=microsoft-calendar");
    EXPECT_EQ(calendar, std::vector<std::string>{"korvu://connected?what=microsoft-calendar"});
}

TEST_F(UrlSchemeFixture, SignInsRunInArrivalOrderAndWithoutSessionAreDropped) {
    scheme.handle("korvu://auth?token=1");
    scheme.handle("korvu://auth?token=2");
    // Changed after both URLs were handed in but before any task has run.
    sessionExists = false;
    // The session is looked for when the task runs, not when the URL arrives.
    loop.runUntilIdle();
    // Both tasks asked for a completion and got none.
    EXPECT_EQ(signInStarted.size(), 2u);
    EXPECT_TRUE(signInCompleted.empty());

    // Dropped URLs are not kept for later: after two new ones the list holds exactly two entries,
    // in the order they came.
    sessionExists = true;
    scheme.handle("korvu://auth?token=1");
    scheme.handle("korvu://auth?token=2");
    loop.runUntilIdle();
    EXPECT_EQ(signInCompleted,
              (std::vector<std::string>{"korvu://auth?token=1", "korvu://auth?token=2"}));
}

// Kept at namespace scope because the sink is an ordinary function and cannot capture a local
// list.
std::vector<std::string> loggedErrors;
void keepErrors(LogLevel level, const std::string&, const std::string&, std::string_view message) {
    if (level >= LogLevel::error)
        loggedErrors.emplace_back(message);
}

TEST(UrlScheme, FailingCompletionIsLoggedAndEmptyRoutesAreHarmless) {
    ManualLoop loop;
    loggedErrors.clear();
    Logger::setTestSink(&keepErrors);
    UrlScheme::Routes routes;
    routes.completeSignIn = [](std::string) -> std::optional<Task<void>> { return failSignIn(); };
    UrlScheme failing(routes, loop);
    failing.handle("korvu://auth?token=x");
    loop.runUntilIdle();
    // The sink is removed before the assertions, because a failing ASSERT leaves the test at once
    // and would keep it installed for later tests.
    Logger::setTestSink(nullptr);
    ASSERT_EQ(loggedErrors.size(), 1u);
    EXPECT_NE(loggedErrors.front().find("unexpected"), std::string::npos);

    // With no routes set, the "connected" URL is ignored at once, and the other starts a task that
    // ends without doing anything.
    UrlScheme empty(UrlScheme::Routes{}, loop);
    empty.handle("korvu://connected?what=google-calendar");
    empty.handle("korvu://auth?token=x");
    EXPECT_NO_THROW(loop.runUntilIdle());
}

TEST(UrlScheme, ParsesSchemeAndHost) {
    using Parsed = UrlScheme::Parsed;
    // A host is returned as written: "%20" is not decoded and the brackets of "[::1]" stay, while
    // user info and port are cut off. The refused texts have an unclosed bracket, a port with a
    // letter, an empty scheme, an underscore in the scheme and characters outside the URL set.
    const std::vector<std::pair<std::string, std::optional<Parsed>>> cases = {
        {"korvu://auth?token=abc", Parsed{"korvu", "auth"}},
        {"korvu://a%20b/", Parsed{"korvu", "a%20b"}},
        {"korvu://u:p@h:1/", Parsed{"korvu", "h"}},
        {"korvu://[::1]:80/", Parsed{"korvu", "[::1]"}},
        {"korvu://?token=1", Parsed{"korvu", std::nullopt}},
        {"korvu:auth", Parsed{"korvu", std::nullopt}},
        {"a+b.c-d://h", Parsed{"a+b.c-d", "h"}},
        {"korvu://[::1/", std::nullopt},
        {"korvu://h:a/", std::nullopt},
        {":auth", std::nullopt},
        {"ko_rvu://auth", std::nullopt},
        {"korvu://auth?x=<y>", std::nullopt},
    };
    for (const auto& [text, parsed] : cases)
        EXPECT_EQ(UrlScheme::parse(text), parsed) << text;
}

} // namespace
} // namespace korvu
