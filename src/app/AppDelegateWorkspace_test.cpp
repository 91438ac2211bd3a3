/*
 * Drives the delegate's navigation callbacks through a fake web view and checks the listening
 * flag, the offline page with its retry, the handling of crashes and the navigation policy. Tests
 * start, finish or fail loads by their id, then count how many loads carried HTML, meaning the
 * offline page, and how many a URL. Time moves only when a test advances the loop, so retries and
 * crash gaps are exact to the millisecond.
 */
#include "app/AppDelegate.h"
#include "app/OfflinePage.h"
#include "app/testing/LaunchFixture.h"
#include "core/text/L.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using platform::FrameKind;
using platform::NavigationPolicy;
namespace ne = platform::navigationError;

class Workspace : public testing::LaunchFixture {
protected:
    // The offline page is the one thing loaded as HTML, so this counts how often it was shown.
    std::size_t htmlLoads() const {
        return std::count_if(web->loads.begin(), web->loads.end(),
                             [](const auto& l) { return l.html.has_value(); });
    }
    std::size_t urlLoads() const { return web->loadedURLs().size(); }

    // The workspace's first load fails as an unreachable service does; the offline page
    // then loads and finishes.
    void goOffline() {
        // On return the offline page has finished and the retry timer is running, with one URL
        // load and one HTML load recorded.
        withSession = false;
        launch();
        ASSERT_EQ(web->loads.size(), 1u);
        const auto first = web->last().id;
        web->start(first);
        web->fail(first, std::string(ne::loadingDomain), ne::cannotConnectToHost);
        ASSERT_EQ(htmlLoads(), 1u);
        web->completeLast();
    }
};

TEST_F(Workspace, OnlyRealFailuresShowTheOfflinePage) {
    struct Case {
        std::string_view domain;
        std::int64_t code;
        bool offline;
    };
    // An error is ignored only as an exact pair of domain and code. The cancelled code is ignored
    // in the loading domain, for example, but shows the offline page when it comes from the frame
    // domain.
    const Case cases[] = {
        {ne::loadingDomain, ne::cancelled, false},
        {ne::frameDomain, ne::frameLoadInterruptedByPolicyChange, false},
        {ne::webViewDomain, ne::webContentProcessTerminated, false},
        {ne::loadingDomain, ne::cannotConnectToHost, true},
        {ne::loadingDomain, ne::timedOut, true},
        {ne::loadingDomain, 102, true},
        {ne::frameDomain, ne::cancelled, true},
        {ne::webViewDomain, 1, true},
        {"POSIX", 2, true},
    };
    withSession = false;
    launch();
    for (const Case& c : cases) {
        const std::size_t before = htmlLoads();
        // A new load for each row, because the last navigation may be the offline page of the row
        // before, whose failures are ignored.
        web->load(std::string(workspace), 60s);
        web->fail(web->last().id, std::string(c.domain), c.code);
        EXPECT_EQ(htmlLoads() - before, c.offline ? 1u : 0u) << c.domain << " " << c.code;
    }
    EXPECT_EQ(log.countStarting("capture", "the workspace did not load: URLLoading -1004"), 1u);
    // Six of the nine rows show the offline page and log a line. The three ignored ones must log
    // nothing.
    EXPECT_EQ(log.countStarting("capture", "the workspace did not load: "), 6u);
}

TEST_F(Workspace, TheOfflinePageIsInTheInterfaceLanguageAndPointsAtTheWorkspace) {
    // Puts English back when the test ends, even if a failed assertion leaves it early. It has to
    // exist before goOffline, since the page's text is made when the page is shown.
    struct Arabic {
        Arabic() { L::setLanguage("ar"); }
        ~Arabic() { L::setLanguage("en"); }
    } arabic;
    goOffline();
    // The first load is the workspace that failed, and the second is the offline page.
    const auto& offline = web->loads[1];
    EXPECT_EQ(offline.url, ""); // no base URL
    EXPECT_EQ(*offline.html, OfflinePage::html(workspace));
    EXPECT_NE(offline.html->find("lang=\"ar\" dir=\"rtl\""), std::string::npos);
    EXPECT_NE(offline.html->find("<a href=\"http://127.0.0.1:3000/local\""), std::string::npos);
    EXPECT_EQ(delegate->offlineNavigation, offline.id);
    EXPECT_FALSE(delegate->workspaceListening);
}

TEST_F(Workspace, AFailureOfTheOfflinePageItselfIsIgnored) {
    withSession = false;
    launch();
    web->fail(web->last().id, std::string(ne::loadingDomain), ne::cannotConnectToHost);
    ASSERT_EQ(htmlLoads(), 1u);
    // The last navigation is now the offline page, so this fails that page and not the workspace.
    web->fail(web->last().id, std::string(ne::loadingDomain), ne::unknown);
    EXPECT_EQ(htmlLoads(), 1u);
}

TEST_F(Workspace, RetriesEveryTwelveSecondsSkippingWhileALoadRunsAndStopsOnSuccess) {
    goOffline();
    EXPECT_NE(delegate->offlineRetry, nullptr);
    // One millisecond short of the interval nothing may happen yet; the next advance completes the
    // 12 seconds.
    loop.advance(11999ms);
    EXPECT_EQ(urlLoads(), 1u);
    loop.advance(1ms);
    ASSERT_EQ(urlLoads(), 2u);
    EXPECT_EQ(web->last().url, workspace);
    EXPECT_EQ(web->last().timeout, std::chrono::milliseconds(60000));

    // Still loading at the next tick: the tick does nothing.
    loop.advance(12s);
    EXPECT_EQ(urlLoads(), 2u);

    // The retry fails: the page shows again, and the one timer keeps its rhythm.
    web->fail(web->last().id, std::string(ne::loadingDomain), ne::timedOut);
    EXPECT_EQ(htmlLoads(), 2u);
    web->completeLast();
    loop.advance(12s);
    EXPECT_EQ(urlLoads(), 3u);

    // It loads: the retry stops and the page hears the replayed state.
    web->completeLast();
    EXPECT_EQ(delegate->offlineRetry, nullptr);
    EXPECT_EQ(delegate->offlineNavigation, std::nullopt);
    EXPECT_TRUE(delegate->workspaceListening);
    // Exactly one script: the capture state is replayed, and there are no refused keys to add.
    ASSERT_EQ(web->scripts.size(), 1u);
    EXPECT_NE(web->scripts[0].find(L::t("capture.readyInitial")), std::string::npos);
    // Long enough for five more ticks, none of which may load anything now.
    loop.advance(60s);
    EXPECT_EQ(urlLoads(), 3u);
}

TEST_F(Workspace, EveryNavigationStartStopsTheListening) {
    launchLoaded();
    EXPECT_TRUE(delegate->workspaceListening);
    const auto id = web->load("http://127.0.0.1:3000/local/meetings", 60s);
    web->start(id);
    EXPECT_FALSE(delegate->workspaceListening);
    web->finish(id);
    EXPECT_TRUE(delegate->workspaceListening);
}

// The gap runs from the crash just before, not from the first one. The third crash comes 120
// seconds after the first but 59 after the second, and so shows the offline page.
TEST_F(Workspace, TwoCrashesWithinAMinuteShowTheOfflinePage) {
    launchLoaded();
    web->terminate();
    EXPECT_FALSE(delegate->workspaceListening);
    EXPECT_EQ(urlLoads(), 2u); // reloaded
    EXPECT_EQ(log.countStarting("capture", "the workspace page's process ended"), 1u);
    // The reload has to finish, so that each later crash hits a loaded page.
    web->completeLast();

    loop.advance(61s);
    web->terminate();
    EXPECT_EQ(urlLoads(), 3u); // 61 s later: reloaded again
    EXPECT_EQ(htmlLoads(), 0u);
    web->completeLast();

    loop.advance(59s);
    web->terminate();
    EXPECT_EQ(urlLoads(), 3u);
    EXPECT_EQ(htmlLoads(), 1u); // 59 s later: the offline page
    EXPECT_NE(delegate->offlineRetry, nullptr);
}

TEST_F(Workspace, ThePolicyKeepsNavigationInsideTheWebOrigin) {
    withSession = false;
    launch();
    struct Case {
        std::optional<std::string> url;
        std::optional<FrameKind> frame;
        NavigationPolicy policy;
    };
    const NavigationPolicy allow = NavigationPolicy::allow;
    const NavigationPolicy cancel = NavigationPolicy::cancel;
    const Case cases[] = {
        {"http://127.0.0.1:3000/local", FrameKind::main, allow},
        {"http://127.0.0.1:3000/local?x=1#y", FrameKind::sub, allow},
        {"HTTP://127.0.0.1:3000/other", FrameKind::main, allow},
        {"http://127.0.0.1:3000/new-window", std::nullopt, allow},
        {"http://127.0.0.1:3001/local", FrameKind::main, cancel},
        {"http://127.0.0.1/local", FrameKind::main, cancel},
        {"https://127.0.0.1:3000/local", FrameKind::main, cancel},
        {"http://127.0.0.2:3000/local", FrameKind::main, cancel},
        {"https://meet.example.com/abc-defg-hij", FrameKind::main, cancel},
        {"about:blank", FrameKind::main, allow},
        {"about:blank", FrameKind::sub, cancel},
        {"about:blank", std::nullopt, cancel},
        {"about:blank#x", FrameKind::main, cancel},
        {"javascript:alert(1)", FrameKind::main, cancel},
        {"mailto:someone@example.com", FrameKind::main, cancel},
        {"not a url", FrameKind::main, cancel},
        {std::nullopt, FrameKind::main, cancel},
    };
    for (const Case& c : cases)
        EXPECT_EQ(web->askPolicy({c.url, c.frame}), c.policy) << c.url.value_or("(none)");
}

class HttpsWorkspace : public Workspace {};

TEST_F(HttpsWorkspace, AMissingPortCountsAsTheSchemesDefault) {
    withSession = false;
    auto p = ports();
    // No port is given, so the origin has to stand for 443, the default of https.
    p.webOrigin = *service::OriginURL::parse("https://app.example.test");
    launchWith(std::move(p));
    EXPECT_EQ(web->last().url, "https://app.example.test/local");
    // Written out or left out, 443 is the same origin, and the host is compared without regard to
    // case. Another port or plain http is a different origin.
    EXPECT_EQ(web->askPolicy({"https://app.example.test:443/x", FrameKind::main}),
              NavigationPolicy::allow);
    EXPECT_EQ(web->askPolicy({"https://APP.example.test/x", FrameKind::main}),
              NavigationPolicy::allow);
    EXPECT_EQ(web->askPolicy({"https://app.example.test:8443/x", FrameKind::main}),
              NavigationPolicy::cancel);
    EXPECT_EQ(web->askPolicy({"http://app.example.test/x", FrameKind::main}),
              NavigationPolicy::cancel);
}

} // namespace
} // namespace korvu
