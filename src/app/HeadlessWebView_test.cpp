// The headless web view against the loopback fake service (here, because the platform folder's
// tests have no HTTP server), and the workspace's offline page and retry on top of it.
#include "app/testing/LaunchFixture.h"
#include "core/async/TaskHandle.h"
#include "core/text/L.h"
#include "platform/web/HeadlessWebView.h"
#include "service/ApiTransport.h"
#include "service/testing/FakeService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using platform::FrameKind;
using platform::NavigationId;
using platform::NavigationPolicy;
using service::FakeService;
namespace ne = platform::navigationError;

// A loopback port that was free a moment ago; nothing listens there.
int closedPort() {
    // The port field stays zero from the braces, so bind lets the kernel pick a free port and
    // getsockname reads the choice back. The socket is never put into listening state, and once it
    // is closed a connection to that number is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname takes the buffer's size through this variable and writes the address's real
    // length back, so it cannot be a constant.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel keeps the port in network byte order. Port 8080, for example, is stored as the
    // bytes 0x1F 0x90 and must be swapped on a little-endian machine before it can go into a URL
    // as text.
    return ntohs(address.sin_port);
}

// Records the navigation events as words ("start 1", "finish 1", "fail 1 URLLoading -1004",
// "policy http://…") and answers the policy from a rule.
class Recorder final : public platform::NavigationDelegate {
public:
    // Kept in order of arrival. Some tests compare the whole list, which also proves that nothing
    // extra was reported, and others look only at the last entry.
    std::vector<std::string> events;
    // Allows everything until a test replaces it. It runs inside decidePolicy, so whatever it
    // captures must live as long as the view may still navigate.
    std::function<NavigationPolicy(const std::string&)> rule = [](const std::string&) {
        return NavigationPolicy::allow;
    };

    void didStartNavigation(NavigationId id) override {
        events.push_back("start " + std::to_string(id));
    }
    void didFinishNavigation(NavigationId id) override {
        events.push_back("finish " + std::to_string(id));
    }
    void didFailNavigation(NavigationId id, const platform::NavigationError& e) override {
        events.push_back("fail " + std::to_string(id) + " " + e.domain + " " +
                         std::to_string(e.code));
    }
    void webContentProcessDidTerminate() override { events.push_back("terminated"); }
    // The event is written before the rule is asked, so a refused navigation leaves its policy
    // line too. An action without a URL is written as "-" but reaches the rule as an empty string.
    NavigationPolicy decidePolicy(const platform::NavigationAction& action) override {
        events.push_back("policy " + action.url.value_or("-") +
                         (action.targetFrame == FrameKind::main ? " main" : " other"));
        return rule(action.url.value_or(""));
    }
    // Only the last event counts: an earlier "finish" followed by a "start" is a load under way
    // again. With no events yet the answer is false, which also keeps back() from being called on
    // an empty vector.
    bool ended() const {
        return !events.empty() &&
               (events.back().starts_with("finish") || events.back().starts_with("fail"));
    }
};

// Each test gets its own loop, service, recorder and view. The loop is declared first because the
// executor scope and the view are built from it; members are destroyed in reverse, so it also goes
// last.
class HeadlessWebViewTest : public ::testing::Test {
protected:
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    FakeService service;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<platform::HeadlessWebView> view =
        std::make_shared<platform::HeadlessWebView>(loop);

    void SetUp() override { view->setNavigationDelegate(recorder); }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
    // calling test goes on, and its own expectations then show which event was last.
    void waitForEnd() {
        ASSERT_TRUE(loop.runUntil([&] { return recorder->ended(); }));
    }
    std::string url(const std::string& path) const { return service.origin() + path; }
};

// An HTTP status is no load failure here: the 503 reply ends in "finish" and its body becomes the
// document, just as the 200 reply does.
TEST_F(HeadlessWebViewTest, APageOfAnyStatusLoadsAndFinishes) {
    service.route("GET", "/local", FakeService::Reply{200, {}, "<html>workspace</html>"});
    service.route("GET", "/broken", FakeService::Reply{503, {}, "down"});

    // The id returned here is the one the later start, finish and fail events carry, which is how
    // a test tells one load from another.
    const NavigationId id = view->load(url("/local"), 60s);
    EXPECT_TRUE(view->isLoading());
    EXPECT_TRUE(recorder->events.empty()); // nothing inside the call
    waitForEnd();
    EXPECT_FALSE(view->isLoading());
    // Comparing the full list fixes the order, with the policy asked before the start is reported,
    // and shows that each event came exactly once.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"policy " + url("/local") + " main",
                                                          "start " + std::to_string(id),
                                                          "finish " + std::to_string(id)}));
    EXPECT_EQ(view->document(), "<html>workspace</html>");
    EXPECT_EQ(view->url(), url("/local"));

    // Without this the first load's "finish" would still be in the list and could be taken for the
    // end of the second load.
    recorder->events.clear();
    const NavigationId second = view->load(url("/broken"), 60s);
    waitForEnd();
    EXPECT_EQ(recorder->events.back(), "finish " + std::to_string(second));
    EXPECT_EQ(view->document(), "down");
}

// A chain of redirects is one navigation: the policy is asked again for every hop, but there is a
// single "start" and a single ending, both under the id that load returned.
TEST_F(HeadlessWebViewTest, RedirectsAreFollowedAndEachIsAskedAgain) {
    service.route("GET", "/local", FakeService::Reply{302, {{"Location", "/local/home"}}, ""});
    service.route("GET", "/local/home", FakeService::Reply{200, {}, "home"});
    service.route("GET", "/away",
                  FakeService::Reply{302, {{"Location", "https://elsewhere.example/x"}}, ""});
    // Only the fake service's own origin is allowed, so the redirect to the other host is refused
    // by the rule and the test does not depend on an outside network.
    recorder->rule = [&](const std::string& u) {
        return u.starts_with(service.origin()) ? NavigationPolicy::allow : NavigationPolicy::cancel;
    };

    const NavigationId id = view->load(url("/local"), 60s);
    waitForEnd();
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"policy " + url("/local") + " main",
                                                          "start " + std::to_string(id),
                                                          "policy " + url("/local/home") + " main",
                                                          "finish " + std::to_string(id)}));
    EXPECT_EQ(view->document(), "home");

    recorder->events.clear();
    const NavigationId away = view->load(url("/away"), 60s);
    waitForEnd();
    // Refusing a redirect target ends the load as a failure, although its first URL had been
    // allowed. The document is replaced only by a load that finishes, so the earlier page is still
    // there.
    EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(away) + " WebFrameLoad 102");
    EXPECT_EQ(view->document(), "home"); // the page stays
}

TEST_F(HeadlessWebViewTest, ARedirectLoopEndsWithTooManyRedirects) {
    // The relative "loop" replaces the last path segment of /loop and so gives the same URL again,
    // which makes every answer lead back to itself.
    service.route("GET", "/loop", FakeService::Reply{301, {{"Location", "loop"}}, ""});
    const NavigationId id = view->load(url("/loop"), 60s);
    waitForEnd();
    EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(id) + " URLLoading -1007");
    // The first request plus 16 followed redirects make 17. The 17th answer is one more redirect,
    // and that one ends the load instead of being followed.
    EXPECT_EQ(service.requests().size(), 17u);
}

// One view goes through three failures in turn: a refused connection (-1004), a time limit that
// runs out (-1001) and a connection lost before any reply (-1005). Each must be reported under the
// id of its own load.
TEST_F(HeadlessWebViewTest, FailuresCarryTheLoadingCodes) {
    // Nothing listens on a port of a service that is gone.
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
    const NavigationId refused = view->load(closed + "/local", 60s);
    waitForEnd();
    EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(refused) + " URLLoading -1004");

    // The reply is held back for 2 s while the load below allows 300 ms, so the time limit is
    // reached well before an answer can come.
    service.setFaults([](const FakeService::Request&) {
        FakeService::Fault f;
        f.kind = FakeService::Fault::Kind::delay;
        f.delay = 2s;
        return f;
    });
    const NavigationId slow = view->load(url("/local"), 300ms);
    waitForEnd();
    EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(slow) + " URLLoading -1001");

    // This takes the place of the delay rule, so the last load meets a dropped connection. Its 60
    // s limit keeps a timeout from being the cause of the failure.
    service.setFaults([](const FakeService::Request&) {
        FakeService::Fault f;
        f.kind = FakeService::Fault::Kind::dropBeforeStore;
        return f;
    });
    const NavigationId dropped = view->load(url("/local"), 60s);
    waitForEnd();
    EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(dropped) + " URLLoading -1005");
}

TEST_F(HeadlessWebViewTest, ANewLoadCancelsTheOneUnderWay) {
    service.route("GET", "/local", FakeService::Reply{200, {}, "page"});
    // The fault depends on the path: only /slow is held back, so the second load can be answered
    // while the first is still waiting.
    service.setFaults([](const FakeService::Request& r) {
        FakeService::Fault f;
        if (r.path == "/slow") {
            f.kind = FakeService::Fault::Kind::delay;
            f.delay = 3s;
        }
        return f;
    });
    const NavigationId first = view->load(url("/slow"), 60s);
    // Two events, the policy question and the start, mean that the first load is really under way.
    // Loading again any earlier would test something else, and the index 2 used below counts on
    // exactly these two.
    ASSERT_TRUE(loop.runUntil([&] { return recorder->events.size() == 2; }));
    const NavigationId second = view->load(url("/local"), 60s);
    waitForEnd();
    // The replaced load still gets its ending, under its own id and ahead of everything the second
    // load reports.
    EXPECT_EQ(recorder->events[2], "fail " + std::to_string(first) + " URLLoading -999");
    EXPECT_EQ(recorder->events.back(), "finish " + std::to_string(second));
    EXPECT_EQ(view->document(), "page");
}

// HTML handed over directly takes the same path as a fetched page: loading at once, then policy,
// start and finish through the loop, with about:blank as the URL the policy sees.
TEST_F(HeadlessWebViewTest, HtmlLoadsAsAboutBlank) {
    const NavigationId id = view->loadHTML("<p>offline</p>", std::nullopt);
    EXPECT_TRUE(view->isLoading());
    waitForEnd();
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"policy about:blank main", "start " + std::to_string(id),
                                        "finish " + std::to_string(id)}));
    EXPECT_EQ(view->document(), "<p>offline</p>");

    // The rule applies to about:blank as well. A refusal is reported as code 102 and the document
    // shown before stays.
    recorder->rule = [](const std::string&) { return NavigationPolicy::cancel; };
    recorder->events.clear();
    const NavigationId refused = view->loadHTML("<p>x</p>", std::nullopt);
    waitForEnd();
    EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(refused) + " WebFrameLoad 102");
    EXPECT_EQ(view->document(), "<p>offline</p>");
}

TEST_F(HeadlessWebViewTest, LoadsCarryTheWebViewsCookiesAndKeepWhatTheServiceSets) {
    service.route("GET", "/local",
                  FakeService::Reply{200, {{"Set-Cookie", "theme=dark; Path=/"}}, "page"});
    http::Cookie session;
    session.name = "korvu.session_token";
    session.value = "abc";
    // This has to match the host of the service's URLs, or the cookie would not be sent with the
    // load.
    session.domain = "127.0.0.1";
    // Storing a cookie is a task on the loop, so the loop must run it before the load starts;
    // otherwise the request could go out without it.
    spawn(loop, view->cookieStore().setCookie(session));
    loop.runUntilIdle();

    view->load(url("/local"), 60s);
    waitForEnd();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The exact match also shows that "theme" was not sent: it first arrives with the reply to
    // this request.
    EXPECT_EQ(requests[0].header("Cookie"), "korvu.session_token=abc");

    auto all = spawn(loop, view->cookieStore().allCookies());
    loop.runUntilIdle();
    // One cookie was put in by the test and the other came with the reply's Set-Cookie, so both
    // ways lead to the same store.
    ASSERT_EQ(all.result().size(), 2u);
}

TEST_F(HeadlessWebViewTest, ScriptsDoNotRunAndSaySo) {
    std::optional<std::string> error;
    std::optional<std::string> resultError;
    // Starts as true so that the false expected at the end proves the callback ran and brought no
    // value.
    bool valued = true;
    view->evaluateScript("window.dispatchEvent(new CustomEvent('korvu:capture', {}))",
                         [&](std::optional<std::string> e) { error = e; });
    view->evaluateScript(std::string("1 + 1"),
                         [&](std::optional<nlohmann::json> v, std::optional<std::string> e) {
                             valued = v.has_value();
                             resultError = e;
                         });
    EXPECT_FALSE(error.has_value()); // never inside the call
    loop.runUntilIdle();
    EXPECT_EQ(error, std::string(platform::HeadlessWebView::scriptError));
    EXPECT_EQ(resultError, std::string(platform::HeadlessWebView::scriptError));
    EXPECT_FALSE(valued);
}

TEST(ResolveLocation, Table) {
    struct Case {
        std::string base, location;
        std::optional<std::string> resolved;
    };
    // The rows cover each form of a Location. "c?d=1" replaces the "b" of /a/b, "?q" keeps the
    // whole path, and "//other:81/z" borrows only the scheme. The default port 443 disappears from
    // an https result while 3000 stays. An empty location and a javascript: one resolve to
    // nothing.
    const Case cases[] = {
        {"http://h:3000/a/b", "https://x.example/y", "https://x.example/y"},
        {"http://h:3000/a/b", "/c", "http://h:3000/c"},
        {"http://h/a/b", "c?d=1", "http://h/a/c?d=1"},
        {"https://h:443/a/b", "?q", "https://h/a/b?q"},
        {"http://h:3000/a", "//other:81/z", "http://other:81/z"},
        {"http://h:3000/a", "", std::nullopt},
        {"http://h:3000/a", "javascript:alert(1)", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::resolveLocation(c.base, c.location), c.resolved) << c.location;
}

// The workspace over the real headless web view and HTTP: the session restores against the
// service, the workspace does not answer, the offline page shows, and the 12 s retry brings
// the workspace once the service answers it, which then hears the replayed state.
class WorkspaceOverHttp : public testing::LaunchFixture {
protected:
    // The transport is built from the client, so the client must be declared before it. The loop
    // given to the view belongs to the base class and therefore exists already.
    FakeService service;
    std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>();
    service::HttpTransport http{client};
    std::shared_ptr<platform::HeadlessWebView> headless =
        std::make_shared<platform::HeadlessWebView>(loop);
};

TEST_F(WorkspaceOverHttp, OfflineThenRetriedUntilTheWorkspaceAnswers) {
    service.route("GET", "/health", FakeService::Reply::json(200, R"({"auth":"none"})"));
    // Only /local is dropped. The health request gets through, so the session can restore while
    // the workspace itself cannot be had.
    service.setFaults([](const FakeService::Request& r) {
        FakeService::Fault f;
        if (r.path == "/local")
            f.kind = FakeService::Fault::Kind::dropBeforeStore;
        return f;
    });
    auto p = ports();
    const auto origin = *service::OriginURL::parse(service.origin());
    p.webOrigin = origin;
    // Hands out the fixture's own view, so the test can read the document of the very view the
    // application drives.
    p.makeWebView = [v = headless] { return v; };
    // The session talks to the fake service over real HTTP, with one origin for both the API and
    // the web pages. The transport and the clock are passed as plain pointers, so the fixture has
    // to outlive the session.
    p.makeSession = [&](std::shared_ptr<platform::Window>) {
        service::SessionController::Dependencies deps;
        deps.secrets = std::make_shared<platform::FakeSecretStore>();
        deps.browser = browser;
        deps.authenticator = std::make_shared<platform::BrowserWebAuthenticator>(
            browser, &loop, platform::BrowserWebAuthenticator::defaultLifetime,
            folder.path() / "handover");
        deps.cookies = std::make_shared<http::CookieJar>();
        deps.transport = &http;
        deps.apiOrigin = origin;
        deps.webOrigin = origin;
        deps.notifications = &notifications;
        deps.clock = &loop.clock();
        return service::SessionController::make(std::move(deps));
    };
    launchWith(std::move(p));

    // The restore asks for the health first; the workspace follows and cannot be had.
    ASSERT_TRUE(loop.runUntil([&] { return delegate->offlineNavigation.has_value(); }));
    // The offline page is itself a load that ends through the loop; its document can be read only
    // after that.
    ASSERT_TRUE(loop.runUntil([&] { return !headless->isLoading(); }));
    // Asks the service afresh at every call, so the same lambda serves the later checks as the
    // requests add up.
    auto paths = [&] {
        std::vector<std::string> all;
        for (const auto& r : service.requests())
            all.push_back(r.path);
        return all;
    };
    EXPECT_EQ(paths(), (std::vector<std::string>{"/health", "/local"}));
    EXPECT_TRUE(delegate->session->restored());
    EXPECT_NE(headless->document().find(L::t("workspace.offline.title")), std::string::npos);
    EXPECT_FALSE(delegate->workspaceListening);
    // Reported while no page listens, so it has to be kept. The check on undeliveredError further
    // down shows that it was handed over once the page came.
    delegate->report("Recording failed", AppDelegate::CaptureState::error);

    // Still unreachable at the first retry.
    loop.advance(12s);
    // The third request is the first retry of /local. The count alone could be met while the
    // failed load is still being handled, so the view must have come to rest too.
    ASSERT_TRUE(loop.runUntil([&] { return paths().size() == 3 && !headless->isLoading(); }));
    EXPECT_FALSE(delegate->workspaceListening);

    // The workspace answers: the second retry loads it and the retry stops.
    service.setFaults({});
    // The route is added along with lifting the fault; from here on a retry finds a page.
    service.route("GET", "/local", FakeService::Reply{200, {}, "<html>workspace</html>"});
    loop.advance(12s);
    ASSERT_TRUE(loop.runUntil([&] { return delegate->workspaceListening; }));
    EXPECT_EQ(headless->document(), "<html>workspace</html>");
    EXPECT_EQ(delegate->offlineRetry, nullptr);
    EXPECT_EQ(delegate->undeliveredError, std::nullopt); // replayed to the page
    // The repeated failure is written once, with what its code means; its repeat is folded.
    EXPECT_EQ(log.countStarting(
                  "capture",
                  "the workspace did not load: URLLoading -1005, the network connection was lost"),
              1u);
    // Long enough for five more retries of 12 s. The count stays at four, one /health and three
    // /local, so the retry has really ended.
    loop.advance(60s);
    loop.runUntilIdle();
    EXPECT_EQ(paths().size(), 4u);
}

} // namespace
} // namespace korvu
