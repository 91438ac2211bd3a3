/*
 * Drives the session controller through whole sign-in, restore, sign-out and calendar flows
 * against a fake service and fake platform parts. Operations run on a hand-driven loop that stands
 * in as the main executor: run() spins it until a task is done, and the test then compares the
 * places a session lives in (cookie jar, web view store, secret store) with the scripts sent to
 * the page. The fixture's routes describe a service that requires sign-in and knows one user; a
 * test replaces a route to get another answer. The jar and the secrets outlive a controller, so a
 * test that loops over cases clears them before it makes the next one.
 */
#include "core/Logger.h"
#include "core/async/Async.h"
#include "platform/browser/FakeBrowserOpener.h"
#include "platform/browser/FakeWebAuthenticator.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/web/FakeWebView.h"
#include "service/SessionController.h"
#include "service/testing/FakeService.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using Reply = FakeService::Reply;

// The page events, byte for byte.
const std::string sessionChanged = "window.dispatchEvent(new CustomEvent('korvu:session-changed'))";
const std::string signInFailed = "window.dispatchEvent(new CustomEvent('korvu:sign-in-failed'))";

// Has no Domain attribute, so the cookie belongs to the host that answered, 127.0.0.1. Its value
// is also the text that the log test searches for.
const std::string tokenCookie = "better-auth.session_token=cookie-secret-1; Path=/; HttpOnly";

// Attaches the cookie to any status, refusals included, so a test can show that a 400 fails a
// sign-in even when it carries a good session cookie.
Reply withCookie(int status, const std::string& setCookie = tokenCookie) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Set-Cookie", setCookie}};
    return reply;
}

// Members are built in this order and destroyed in reverse. The controller holds plain pointers to
// the transport and to the loop's clock, so `session` must stay declared after both.
class SessionControllerTest : public ::testing::Test {
protected:
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    FakeService service;
    // Shared by the transport and the controller. A Set-Cookie header in a reply lands here
    // through the transport, and the controller finds it in the same jar; with two jars a verified
    // sign-in would yield no cookie.
    std::shared_ptr<http::CookieJar> jar = std::make_shared<http::CookieJar>();
    HttpTransport transport{std::make_shared<http::HttpClient>(jar)};
    std::shared_ptr<platform::FakeSecretStore> secrets =
        std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::FakeBrowserOpener> browser =
        std::make_shared<platform::FakeBrowserOpener>();
    std::shared_ptr<platform::FakeWebAuthenticator> sheets =
        std::make_shared<platform::FakeWebAuthenticator>();
    // The fixture owns the web view, while the controller's own member for it is a weak pointer. A
    // test that puts a new one here starts with an empty cookie store and no recorded scripts.
    std::shared_ptr<platform::FakeWebView> webView = std::make_shared<platform::FakeWebView>();
    std::shared_ptr<SessionController> session;
    // Counts onChange calls of each controller that make() built, not just the current one, so
    // tests set it to 0 before the step they measure.
    int changes = 0;
    int broughtToFront = 0;

    void SetUp() override {
        // The "auth" entry is what makes sign-in required. Tests that want a service without
        // sign-in answer with a body that lacks it, such as {} or {"status":"ok"}.
        service.route("GET", "/health", Reply::json(200, R"({"auth":"google"})"));
        service.route("GET", "/auth/get-session", Reply::json(200, R"({"user":{"id":"u1"}})"));
        service.route("POST", "/auth/one-time-token/verify", withCookie(200));
        service.route("POST", "/auth/sign-out", Reply::json(200, "{}"));
        service.route("GET", "/auth/one-time-token/generate",
                      Reply::json(200, R"({"token":"ott-1"})"));
        session = make(service.origin());
    }

    // Takes the API origin as an argument so a test can point a controller at an address where no
    // service answers. `notifications` stays null, so the controller observes the default center,
    // and that is where the rejection test has to post.
    std::shared_ptr<SessionController> make(const std::string& apiOrigin) {
        SessionController::Dependencies deps;
        deps.secrets = secrets;
        deps.browser = browser;
        deps.authenticator = sheets;
        deps.cookies = jar;
        deps.transport = &transport;
        deps.apiOrigin = OriginURL::parse(apiOrigin);
        // The page's host, localhost, differs from the API's, 127.0.0.1. A cookie taken from one
        // side therefore has to get the other side's domain before it is of use there, which the
        // sign-in and adopt tests check.
        deps.webOrigin = OriginURL::parse("http://localhost:3000");
        // With the loop's clock, loop.advance() moves the ten-minute sign-in window without any
        // real waiting.
        deps.clock = &loop.clock();
        deps.bringToFront = [this] { ++broughtToFront; };
        auto made = SessionController::make(std::move(deps));
        made->setOnChange([this] { ++changes; });
        return made;
    }

    // Works for Task<void> too, since a void expression may be returned. It uses EXPECT because
    // gtest's ASSERT macros only compile in functions that return void.
    template <typename T> T run(Task<T> task) {
        TaskHandle<T> handle = spawn(loop, std::move(task));
        EXPECT_TRUE(loop.runUntil([&] { return handle.isDone(); }));
        return handle.result();
    }

    // A kept session from an earlier run, for the API host.
    void keepSession(const std::string& value = "kept-secret") {
        // Writes through the current controller into the fixture's secret store. A controller made
        // afterwards reads the same store, so the kept session survives replacing `session`, much
        // as it survives a relaunch.
        http::Cookie cookie;
        cookie.name = "better-auth.session_token";
        cookie.value = value;
        cookie.domain = "127.0.0.1";
        session->cookies().store(cookie);
    }

    // Matches the path alone; the method and any earlier phase of the test count too, unless
    // clearRequests() ran in between.
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : service.requests())
            n += request.path == path;
        return n;
    }

    // Uses the controller's own search for a session cookie, as the jar check below does, so
    // cookies of other names do not count.
    bool webViewHoldsSession() const {
        return session->cookies().sessionCookie(webView->store.cookies).has_value();
    }
    bool jarHoldsSession() const {
        return session->cookies().sessionCookie(session->cookies().apiCookies()).has_value();
    }

    // Signs in through the browser: signIn, then the callback.
    void signInThroughBrowser() {
        // signIn must come first, because complete() refuses a callback when no sign-in is
        // pending. A failed ASSERT here leaves only this helper; the calling test goes on.
        session->signIn(webView);
        run(session->complete("korvu://auth?token=one-time", webView));
        ASSERT_TRUE(session->signedIn());
        ASSERT_TRUE(session->required());
    }
};

// With no answer from /health the requirement stays unknown, so required() is false and signedIn()
// is true through its first operand, whether or not a cookie is held. The single change is the one
// that ends the restore.
TEST_F(SessionControllerTest, RestoreWithTheServiceUnreachable) {
    keepSession();
    session = make("http://127.0.0.1:1");
    run(session->restore(webView));
    EXPECT_TRUE(session->restored());
    EXPECT_FALSE(session->required());
    EXPECT_TRUE(session->signedIn());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(webView->scripts.empty());
}

// Only a 200 that names no user proves the session gone: "null" and unreadable JSON drop it. A 401
// or a 500 settles nothing, so the kept cookie stays everywhere and the page gets no event.
TEST_F(SessionControllerTest, RestoreAsksWhetherTheKeptSessionStillExists) {
    struct Case {
        int status;
        const char* body;
        bool kept;
    };
    for (const Case& c :
         {Case{200, R"({"user":{"id":"u1"}})", true}, Case{200, "null", false},
          Case{200, "garbage", false}, Case{401, "{}", true}, Case{500, "{}", true}}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        jar->clear();
        secrets->items.clear();
        webView = std::make_shared<platform::FakeWebView>();
        changes = 0;
        service.route("GET", "/auth/get-session", Reply::json(c.status, c.body));
        // A fresh controller per case, since a restored one would carry its cookie and requirement
        // over into the next.
        session = make(service.origin());
        keepSession();

        run(session->restore(webView));

        EXPECT_TRUE(session->restored());
        EXPECT_TRUE(session->required());
        EXPECT_EQ(session->signedIn(), c.kept);
        EXPECT_EQ(jarHoldsSession(), c.kept);
        EXPECT_EQ(webViewHoldsSession(), c.kept);
        EXPECT_EQ(secrets->items.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(changes, 1);
            EXPECT_TRUE(webView->scripts.empty());
        } else {
            EXPECT_EQ(changes, 2) << "once when forgotten, once when restored";
            EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
        }
    }
}

// /health makes required() true and no cookie is held, so signedIn() is !true || false, which is
// false. Without a cookie there is nothing to ask the service about, hence no get-session request.
TEST_F(SessionControllerTest, RestoreWithoutKeptSessionMakesNoSessionCheck) {
    run(session->restore(webView));
    EXPECT_TRUE(session->required());
    EXPECT_FALSE(session->signedIn());
    EXPECT_EQ(requestsTo("/health"), 1u);
    EXPECT_EQ(requestsTo("/auth/get-session"), 0u);
    // The session's own requests carry no client header.
    for (const auto& request : service.requests())
        EXPECT_FALSE(request.header("X-Korvu-Client"));
}

TEST_F(SessionControllerTest, ConfirmAccountCachesOnlyAnswers) {
    service.route("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
    EXPECT_EQ(run(session->confirmAccount()), "local");
    EXPECT_EQ(run(session->confirmAccount()), "local");
    EXPECT_EQ(requestsTo("/health"), 1u) << "the second answer comes from the cache";
    EXPECT_FALSE(session->required()) << "a confirmation does not store the requirement";

    struct Case {
        int status;
        const char* body;
    };
    // Each case breaks one condition for an account: the status (403 despite a good body), a
    // non-empty id, `user` being an object, and a body that is an object at all.
    for (const Case& c : {Case{403, R"({"user":{"id":"u1"}})"}, Case{200, R"({"user":{"id":""}})"},
                          Case{200, R"({"user":"u1"})"}, Case{200, "null"}}) {
        SCOPED_TRACE(c.body);
        // The previous controller may have an answer cached, as the one above has "local", and
        // would return it without asking the service.
        session = make(service.origin());
        service.clearRequests();
        service.route("GET", "/health", Reply::json(200, R"({"auth":"google"})"));
        service.route("GET", "/auth/get-session", Reply::json(c.status, c.body));
        EXPECT_EQ(run(session->confirmAccount()), std::nullopt);
        EXPECT_EQ(run(session->confirmAccount()), std::nullopt);
        EXPECT_EQ(requestsTo("/auth/get-session"), 2u) << "a failure is not cached";
    }

    // Still the controller of the last failing case. Because it cached nothing, it asks again and
    // now gets "u1".
    service.route("GET", "/auth/get-session", Reply::json(200, R"({"user":{"id":"u1"}})"));
    EXPECT_EQ(run(session->confirmAccount()), "u1");
    EXPECT_EQ(session->account(), "u1");
}

// Holds back the account reply, changes the session meanwhile, then lets the reply through. The
// late answer names the previous user and must neither be returned nor cached, or the new session
// would show the wrong account.
TEST_F(SessionControllerTest, ConfirmAccountOvertakenBySignInAnswersNothing) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    service.route("GET", "/auth/get-session", [released](const FakeService::Request&) {
        // The limit ends the handler's wait even if the test stops before it releases the reply.
        released.wait_for(10s);
        return Reply::json(200, R"({"user":{"id":"previous-user"}})");
    });

    TaskHandle<std::optional<std::string>> confirming = spawn(loop, session->confirmAccount());
    // The fake records the request before answering; nothing is posted to the loop meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (requestsTo("/auth/get-session") == 0 && std::chrono::steady_clock::now() < deadline) {
        // The task only moves on while the loop is driven, so the wait has to pump the loop as
        // well as sleep.
        loop.runUntilIdle();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(requestsTo("/auth/get-session"), 1u);

    // The page signs in by itself while the account answer is held back.
    http::Cookie cookie;
    // The bare name counts as a session cookie, as do the "better-auth." and
    // "__Secure-better-auth." forms used elsewhere in these tests.
    cookie.name = "session_token";
    cookie.value = "page-secret";
    cookie.domain = "localhost";
    webView->store.cookies.push_back(cookie);
    run(session->adopt(webView));
    ASSERT_TRUE(session->signedIn());

    release->set_value();
    ASSERT_TRUE(loop.runUntil([&] { return confirming.isDone(); }));
    EXPECT_EQ(confirming.result(), std::nullopt);
    EXPECT_EQ(session->account(), std::nullopt);
}

TEST_F(SessionControllerTest, UnsolicitedSignInCallbackIsRefusedWithoutRequest) {
    run(session->complete("korvu://auth?token=stranger", webView));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
    EXPECT_FALSE(jarHoldsSession());
    EXPECT_TRUE(secrets->items.empty());
    EXPECT_EQ(changes, 0);
}

TEST_F(SessionControllerTest, MalformedCallbacksChangeNothingAndKeepTheSignInPending) {
    session->signIn(webView);
    ASSERT_EQ(browser->opened.size(), 1u);
    EXPECT_EQ(browser->opened[0], "http://localhost:3000/api/desktop/sign-in/google");
    // Covers a missing or empty token, a wrong host ("Auth" too, as case matters), a URL without
    // "//", a bad percent escape and a raw space. In the last two the "?" follows a "#", so it
    // belongs to the fragment and there is no query at all.
    for (const char* url :
         {"korvu://auth", "korvu://auth?token=", "korvu://auth?token", "korvu://auth?other=1",
          "korvu://elsewhere?token=abc", "korvu://Auth?token=abc", "korvu:auth?token=abc",
          "korvu://auth?token=%zz", "korvu://auth?token=a b", "korvu://auth#?token=abc",
          "korvu://auth#f?token=abc"}) {
        SCOPED_TRACE(url);
        webView->scripts.clear();
        run(session->complete(url, webView));
        EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
    }
    // None of the eleven URLs got as far as the service, so malformed input is turned away before
    // any verification.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(changes, 0);

    // The sign-in the user started still completes; the first "token" item counts.
    webView->scripts.clear();
    // The unrelated "x" item is skipped, "one%2Btime" decodes to "one+time", and neither the
    // second token nor the fragment "#f" reaches the request body.
    run(session->complete("korvu://auth?x=1&token=one%2Btime&token=second#f", webView));
    EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
    ASSERT_EQ(requestsTo("/auth/one-time-token/verify"), 1u);
    EXPECT_EQ(service.requests().back().body, R"({"token":"one+time"})");
}

TEST_F(SessionControllerTest, PendingSignInIsUsedOnceAndExpires) {
    signInThroughBrowser();
    EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});

    // The same callback again: the pending sign-in is gone.
    webView->scripts.clear();
    run(session->complete("korvu://auth?token=one-time", webView));
    EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
    EXPECT_EQ(requestsTo("/auth/one-time-token/verify"), 1u);

    // A sign-in left waiting for more than ten minutes.
    session->signIn(webView);
    // Advances by exactly signInWindow: a callback at 10:00 is already late, while the one at 9:59
    // below is accepted. The late one sends no request, so the count stays at 1.
    loop.advance(10min);
    webView->scripts.clear();
    run(session->complete("korvu://auth?token=late", webView));
    EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
    EXPECT_EQ(requestsTo("/auth/one-time-token/verify"), 1u);

    // Just inside the window it is accepted.
    session->signIn(webView);
    loop.advance(10min - 1s);
    webView->scripts.clear();
    run(session->complete("korvu://auth?token=in-time", webView));
    EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
}

// Another program's callback reaching us first, with a token that does not verify, does not use
// up the sign-in the user started: the real callback still signs in.
TEST_F(SessionControllerTest, AFailedVerificationLeavesTheSignInPendingForTheRealCallback) {
    const struct {
        const char* what;
        Reply reply;
    } cases[] = {
        {"refused", withCookie(400)},
        {"verified without a session cookie", Reply::json(200, "{}")},
        {"a server error", Reply::json(500, "{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        jar->clear();
        secrets->items.clear();
        service.clearRequests();
        webView = std::make_shared<platform::FakeWebView>();
        // The handler owns its copy, because the route stays registered in the fixture's service
        // after this test's case table is gone.
        const Reply junk = c.reply;
        service.route("POST", "/auth/one-time-token/verify",
                      [junk](const FakeService::Request& request) {
                          // One route plays both roles: the body with token "real" verifies, and
                          // any other body gets the failing reply of the case.
                          return request.body == R"({"token":"real"})" ? withCookie(200) : junk;
                      });
        session = make(service.origin());
        // The restore learns that sign-in is required. Without it signedIn() would be true even
        // with no cookie, and the check after the junk callback would fail.
        run(session->restore(webView));
        changes = 0;

        session->signIn(webView);
        run(session->complete("korvu://auth?token=junk", webView));
        EXPECT_FALSE(session->signedIn());
        EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});

        webView->scripts.clear();
        run(session->complete("korvu://auth?token=real", webView));
        EXPECT_TRUE(session->signedIn());
        EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(requestsTo("/auth/one-time-token/verify"), 2u);

        // Answered: the window is closed.
        webView->scripts.clear();
        // The token is the one that just verified, so the refusal comes from the closed window.
        // The request count staying at 2 shows the service was not asked.
        run(session->complete("korvu://auth?token=real", webView));
        EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
        EXPECT_EQ(requestsTo("/auth/one-time-token/verify"), 2u);
    }
}

TEST_F(SessionControllerTest, SignInCompletionFollowsTheVerification) {
    struct Case {
        const char* what;
        Reply reply;
        bool signedIn;
    };
    // Success needs both a good status and a session cookie: 204 does as well as 200, a 400 fails
    // despite its cookie, and a 200 fails without one. "session_token_old" shows that a name
    // merely beginning like the session cookie's does not match.
    const Case cases[] = {
        {"200 with cookie", withCookie(200), true},
        {"204 with cookie", withCookie(204), true},
        {"400", withCookie(400), false},
        {"200 without cookie", Reply::json(200, "{}"), false},
        {"cookie of another name", withCookie(200, "session_token_old=x; Path=/"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jar->clear();
        secrets->items.clear();
        webView = std::make_shared<platform::FakeWebView>();
        changes = 0;
        broughtToFront = 0;
        service.clearRequests();
        service.route("POST", "/auth/one-time-token/verify", c.reply);
        session = make(service.origin());
        run(session->restore(webView));
        // The restore reports a change of its own, so the count starts again here and measures
        // only the sign-in.
        changes = 0;

        session->signIn(webView);
        run(session->complete("korvu://auth?token=one-time", webView));

        ASSERT_EQ(requestsTo("/auth/one-time-token/verify"), 1u);
        const FakeService::Request verify = service.requests().back();
        EXPECT_EQ(verify.method, "POST");
        EXPECT_EQ(verify.body, R"({"token":"one-time"})");
        EXPECT_EQ(verify.header("Content-Type"), "application/json");
        // The Origin header names the web origin, although the request goes to the API origin.
        EXPECT_EQ(verify.header("Origin"), "http://localhost:3000");
        EXPECT_FALSE(verify.header("X-Korvu-Client"));

        EXPECT_EQ(session->signedIn(), c.signedIn);
        EXPECT_EQ(webView->scripts,
                  std::vector<std::string>{c.signedIn ? sessionChanged : signInFailed});
        EXPECT_EQ(changes, c.signedIn ? 1 : 0);
        EXPECT_EQ(broughtToFront, c.signedIn ? 1 : 0);
        EXPECT_EQ(secrets->items.size(), c.signedIn ? 1u : 0u);
        if (c.signedIn) {
            // Both hosts of the web view get the cookie; the jar keeps the API host's.
            ASSERT_EQ(webView->store.cookies.size(), 2u);
            // The API host's copy comes first and the page host's second, both made from the one
            // cookie that the service set for 127.0.0.1.
            EXPECT_EQ(webView->store.cookies[0].domain, "127.0.0.1");
            EXPECT_EQ(webView->store.cookies[1].domain, "localhost");
            EXPECT_EQ(webView->store.cookies[1].value, "cookie-secret-1");
        }
    }
}

TEST_F(SessionControllerTest, BrowserThatCannotOpenFailsTheSignIn) {
    browser->opens = false;
    session->signIn(webView);
    EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
    // The failed opening must have closed the window again, otherwise this callback would reach
    // the service.
    run(session->complete("korvu://auth?token=one-time", webView));
    EXPECT_TRUE(service.requests().empty()) << "a sign-in that never opened is not pending";
}

TEST_F(SessionControllerTest, ABrowserThatFailsLateLeavesANewerSignInPending) {
    // The fake now keeps each opening's result callback in `held` instead of answering, so the
    // test decides when and in which order the openings succeed or fail.
    browser->holds = true;
    session->signIn(webView);
    session->signIn(webView);
    ASSERT_EQ(browser->held.size(), 2u);
    // Two sign-ins are under way and the first reports failure. The second owns the pending window
    // by now, so nothing may be cancelled and the page must not be told of a failure.
    browser->held[0](false);
    EXPECT_TRUE(webView->scripts.empty()) << "the failure belongs to the older sign-in";
    browser->held[1](true);
    run(session->complete("korvu://auth?token=one-time", webView));
    EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
    EXPECT_EQ(requestsTo("/auth/one-time-token/verify"), 1u);

    // The newest sign-in's own failure still fails it.
    webView->scripts.clear();
    session->signIn(webView);
    browser->held.back()(false);
    EXPECT_EQ(webView->scripts, std::vector<std::string>{signInFailed});
    run(session->complete("korvu://auth?token=again", webView));
    EXPECT_EQ(requestsTo("/auth/one-time-token/verify"), 1u);
}

// A refusing secret store costs only the kept copy: the jar and the web view still get the cookie,
// so the session works in this run, but there is nothing for a later restore to find.
TEST_F(SessionControllerTest, SignInSurvivesASecretStoreThatRefuses) {
    secrets->failWith = platform::SecretStore::notAvailable;
    signInThroughBrowser();
    EXPECT_TRUE(jarHoldsSession());
    EXPECT_TRUE(webViewHoldsSession());
    EXPECT_TRUE(secrets->items.empty());
}

TEST_F(SessionControllerTest, SignOutOfflineStillDropsTheSession) {
    // Nothing answers at this origin, so a browser sign-in could not be verified. The session
    // comes from adopt() instead, and the sign-out request then fails without stopping the local
    // clean-up.
    session = make("http://127.0.0.1:1");
    http::Cookie cookie;
    cookie.name = "session_token";
    cookie.value = "page-secret";
    cookie.domain = "localhost";
    webView->store.cookies = {cookie};
    run(session->adopt(webView));
    ASSERT_TRUE(session->signedIn());
    ASSERT_EQ(secrets->items.size(), 1u);
    ASSERT_TRUE(jarHoldsSession());
    changes = 0;

    run(session->signOut(webView));

    EXPECT_FALSE(session->signedIn());
    EXPECT_TRUE(secrets->items.empty());
    EXPECT_FALSE(jarHoldsSession());
    EXPECT_TRUE(webView->store.cookies.empty());
    EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
    EXPECT_EQ(changes, 1);
}

TEST_F(SessionControllerTest, AdoptTakesThePagesCookieWithoutEvent) {
    run(session->adopt(webView));
    EXPECT_EQ(changes, 0) << "no session cookie in the page: no change";

    http::Cookie cookie;
    cookie.name = "__Secure-better-auth.session_token";
    cookie.value = "page-secret";
    cookie.domain = "localhost";
    webView->store.cookies = {cookie};
    run(session->adopt(webView));
    EXPECT_TRUE(session->signedIn());
    EXPECT_TRUE(session->required());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(webView->scripts.empty());
    ASSERT_TRUE(jarHoldsSession());
    EXPECT_EQ(session->cookies().apiCookies()[0].domain, "127.0.0.1");
    EXPECT_EQ(session->cookies().load()->domain, "127.0.0.1");
}

TEST_F(SessionControllerTest, RejectionFromAnyRequestDropsTheSession) {
    keepSession();
    // Also hands the controller the web view that the rejection later clears and notifies; the
    // next test shows what happens without one.
    run(session->restore(webView));
    ASSERT_TRUE(session->signedIn());
    changes = 0;

    // Any service request answered 401 announces the rejection.
    http::Response unauthorized;
    unauthorized.status = 401;
    // Turns the exception into a value the test can check. The response is taken by value so that
    // the coroutine holds it while suspended.
    auto refused = [](http::Response response) -> Task<bool> {
        try {
            http::Bytes body = co_await LocalAPI::replyBody(std::move(response));
        } catch (const Error&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(run(refused(unauthorized)));
    // The 401 only announces the rejection. The session is dropped by work on the main loop, which
    // has to run before the checks.
    loop.runUntilIdle();

    EXPECT_FALSE(session->signedIn());
    EXPECT_TRUE(secrets->items.empty());
    EXPECT_FALSE(jarHoldsSession());
    EXPECT_FALSE(webViewHoldsSession());
    EXPECT_EQ(webView->scripts, std::vector<std::string>{sessionChanged});
    EXPECT_EQ(changes, 1);
}

// With no web view the cookie cannot be dropped everywhere, so the jar and the secret store keep
// theirs and only the requirement changes, from false to true.
TEST_F(SessionControllerTest, RejectionWithoutWebViewOnlyMarksSignInRequired) {
    service.route("GET", "/health", Reply::json(200, "{}"));
    keepSession();
    run(session->restore(nullptr));
    ASSERT_FALSE(session->required());
    changes = 0;

    NotificationCenter::defaultCenter().post(std::string(SessionController::rejected));
    loop.runUntilIdle();

    EXPECT_TRUE(session->required());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(secrets->items.size(), 1u);
    EXPECT_TRUE(jarHoldsSession());
}

TEST_F(SessionControllerTest, RenewedCookieIsKeptAgain) {
    keepSession("before");
    run(session->restore(webView));
    jar->setCookies(*http::Url::parse(service.origin()),
                    {"better-auth.session_token=after; Path=/"});
    // Called directly, and the loop is not driven after the jar changes, so the stored value
    // "after" comes from this call and not from the jar's observer.
    session->syncFromCookieJar();
    EXPECT_EQ(session->cookies().load()->value, "after");
}

TEST_F(SessionControllerTest, RenewalInAnyReplyIsKeptWithoutBeingAsked) {
    service.route("GET", "/settings",
                  withCookie(200, "better-auth.session_token=renewed; Path=/; HttpOnly"));
    keepSession("before");
    run(session->restore(webView));
    http::Request request;
    request.url = service.origin() + "/settings";
    EXPECT_EQ(run(transport.send(request)).status, 200);
    // Nobody calls syncFromCookieJar() here. The jar's observer brings it to the main executor, so
    // the renewed cookie reaches the secret store only once the loop has run.
    loop.runUntilIdle();
    ASSERT_TRUE(session->cookies().load());
    EXPECT_EQ(session->cookies().load()->value, "renewed");
    EXPECT_EQ(secrets->items.size(), 1u);
}

TEST_F(SessionControllerTest, ConnectCalendarOpensOneSheet) {
    std::vector<std::string> connected;
    auto onConnected = [&](std::string url) { connected.push_back(std::move(url)); };

    EXPECT_TRUE(run(session->connectCalendar("google-calendar", "ar", onConnected)));
    // The first sheet is still open: the call answers true at once, opens no second sheet and
    // fetches no second token.
    EXPECT_TRUE(run(session->connectCalendar("google-calendar", "ar", onConnected)));
    ASSERT_EQ(sheets->sheets.size(), 1u);
    EXPECT_EQ(requestsTo("/auth/one-time-token/generate"), 1u);
    EXPECT_EQ(sheets->sheets[0]->url,
              "http://localhost:3000/connect/google-calendar?token=ott-1&return=desktop&lang=ar");
    EXPECT_EQ(sheets->sheets[0]->callbackScheme, "korvu");

    // The system hands the sheet's callback over; the sheet ends with it.
    EXPECT_TRUE(session->deliverSheetCallback("korvu://connected?what=google-calendar"));
    EXPECT_EQ(connected, std::vector<std::string>{"korvu://connected?what=google-calendar"});

    // Closed: the next call opens a new sheet; a cancelled one tells nobody.
    EXPECT_TRUE(run(session->connectCalendar("microsoft-calendar", "en", onConnected)));
    ASSERT_EQ(sheets->sheets.size(), 2u);
    // Cancelling frees the place for a later sheet without calling onConnected, so the list keeps
    // its one URL and a callback arriving afterwards finds no sheet waiting.
    sheets->sheets[1]->cancel();
    EXPECT_EQ(connected.size(), 1u);
    EXPECT_FALSE(session->deliverSheetCallback("korvu://connected?what=microsoft-calendar"));
}

TEST_F(SessionControllerTest, ConnectCalendarWithoutTokenOrSheetFails) {
    // A server error, an empty token and a token that is not a string all count as no token, and
    // then no sheet is even attempted.
    for (const Reply& reply : {Reply::json(500, "{}"), Reply::json(200, R"({"token":""})"),
                               Reply::json(200, R"({"token":7})")}) {
        service.route("GET", "/auth/one-time-token/generate", reply);
        EXPECT_FALSE(run(session->connectCalendar("google-calendar", "en", [](std::string) {})));
    }
    EXPECT_EQ(sheets->attempts, 0);

    service.route("GET", "/auth/one-time-token/generate", Reply::json(200, R"({"token":"t"})"));
    // The token is good but the sheet does not start. The controller must not go on treating it as
    // open, or the next call would return true without opening one; the single sheet at the end
    // rules that out.
    sheets->starts = false;
    EXPECT_FALSE(run(session->connectCalendar("google-calendar", "en", [](std::string) {})));
    sheets->starts = true;
    EXPECT_TRUE(run(session->connectCalendar("google-calendar", "en", [](std::string) {})));
    EXPECT_EQ(sheets->sheets.size(), 1u);
}

// The sink is a free function and cannot reach into a fixture, so the lines it collects live at
// namespace scope. The mutex covers lines logged from a thread other than the test's.
std::mutex logMutex;
std::vector<std::string> logLines;
void captureLog(LogLevel, const std::string&, const std::string&, std::string_view message) {
    std::lock_guard lock(logMutex);
    logLines.emplace_back(message);
}

// Walks the paths that handle secrets: a refused callback, a failed and a successful verification,
// a store that rejects the cookie, and a sign-out.
TEST_F(SessionControllerTest, LogsHoldNoTokensOrCookies) {
    Logger::setTestSink(&captureLog);
    secrets->failWith = platform::SecretStore::notAvailable;
    run(session->complete("korvu://auth?token=one-time", webView)); // not pending
    session->signIn(webView);
    service.route("POST", "/auth/one-time-token/verify", withCookie(400));
    run(session->complete("korvu://auth?token=one-time", webView));
    service.route("POST", "/auth/one-time-token/verify", withCookie(200));
    session->signIn(webView);
    run(session->complete("korvu://auth?token=one-time", webView));
    run(session->signOut(webView));
    Logger::setTestSink(nullptr);

    std::lock_guard lock(logMutex);
    // Without this check the loop below would pass on an empty list, proving nothing.
    EXPECT_FALSE(logLines.empty());
    for (const std::string& line : logLines) {
        // The text is also part of the path /auth/one-time-token/verify, so a message that spells
        // out that path fails here just as a leaked token would.
        EXPECT_EQ(line.find("one-time"), std::string::npos) << line;
        EXPECT_EQ(line.find("cookie-secret-1"), std::string::npos) << line;
    }
}

} // namespace
} // namespace korvu::service
