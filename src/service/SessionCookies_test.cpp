/*
 * Checks the session cookie's rules, its JSON form and its handling of the jar, web view and
 * secret store, using fakes for the last two. The fixture owns a manual loop, and run drives a
 * task on it until idle, so asynchronous calls read as plain sequential steps. make ties the
 * object under test to the fixture's jar, secrets and clock, which lets a test fill or inspect
 * them directly around a call. The tests of the JSON form need none of this and stand outside the
 * fixture.
 */
#include "core/Error.h"
#include "core/async/Async.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/web/FakeWebView.h"
#include "service/SessionCookies.h"

#include <gtest/gtest.h>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;

// The other fields keep their defaults. The path is one of them, and it must start with a slash
// for load to give such a cookie back.
http::Cookie cookie(std::string name, std::string domain, std::string value = "v") {
    http::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    return c;
}

// The result is read only after the loop has gone idle, so the task must be able to finish on work
// that this loop runs.
template <typename T> T run(ManualLoop& loop, Task<T> task) {
    TaskHandle<T> handle = spawn(loop, std::move(task));
    loop.runUntilIdle();
    return handle.result();
}

struct SessionCookiesTest : ::testing::Test {
    // Must be declared before main, which is built from it; members are destroyed in reverse
    // order, so main also goes first.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<http::CookieJar> jar = std::make_shared<http::CookieJar>();
    std::shared_ptr<platform::FakeSecretStore> secrets =
        std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::FakeWebView> webView = std::make_shared<platform::FakeWebView>();

    // The parse results are dereferenced unchecked, so pass only origins that parse. The returned
    // object keeps a pointer to the loop's clock and must not outlive the fixture.
    SessionCookies make(const char* api, const char* web) {
        return SessionCookies(*OriginURL::parse(api), *OriginURL::parse(web), jar, secrets,
                              &loop.clock());
    }
};

TEST_F(SessionCookiesTest, RecognisesTheSessionCookie) {
    // The API origin is configured with capitals: host names compare without case.
    SessionCookies cookies = make("https://API.Korvu.test", "https://app.korvu.test");
    // Two flags are needed because belonging looks at the domain alone, while the session cookie
    // must match by name as well: "other" on the API host has the first without the second.
    struct Case {
        const char* name;
        const char* domain;
        bool belongs;
        bool session;
    };
    // The last two rows are a child and the parent of the API host, and both must fail.
    // "session_token_2" fails because the text has to end the name, not just occur in it.
    const Case cases[] = {
        {"better-auth.session_token", "api.korvu.test", true, true},
        {"session_token", "api.korvu.test", true, true},
        {"session_token", ".api.korvu.test", true, true},
        {"session_token", "app.korvu.test", true, true},
        {"session_token", "API.KORVU.TEST", true, true},
        {"session_token_2", "api.korvu.test", true, false},
        {"other", "api.korvu.test", true, false},
        {"session_token", "elsewhere.test", false, false},
        {"session_token", "sub.api.korvu.test", false, false},
        {"session_token", "korvu.test", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " @ " + c.domain);
        EXPECT_EQ(cookies.belongsToSession(cookie(c.name, c.domain)), c.belongs);
        EXPECT_EQ(cookies.sessionCookie({cookie(c.name, c.domain)}).has_value(), c.session);
    }

    // The first match of the list wins; strangers before it are passed over.
    auto found = cookies.sessionCookie({cookie("session_token", "elsewhere.test", "x"),
                                        cookie("a.session_token", "api.korvu.test", "first"),
                                        cookie("b.session_token", "api.korvu.test", "second")});
    // An assertion that stops the test, since the next line dereferences the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "first");
}

TEST_F(SessionCookiesTest, CopyRehomesOnlyWhenTheHostDiffers) {
    http::Cookie original = cookie("s.session_token", "app.korvu.test");
    original.path = "/p";
    original.secure = true;
    original.httpOnly = true;
    // This and httpOnly above are the opposite of what a move produces, so the unchanged results
    // show that no field was rebuilt, and the moved one shows both being reset.
    original.hostOnly = false;
    original.expires = std::chrono::system_clock::time_point(1800000000s);

    EXPECT_EQ(SessionCookies::copy(original, *OriginURL::parse("https://App.Korvu.test")),
              original);
    // A file URL has no host to move the cookie to.
    EXPECT_EQ(SessionCookies::copy(original, *OriginURL::parse("file:///tmp")), original);

    http::Cookie moved =
        SessionCookies::copy(original, *OriginURL::parse("https://API.korvu.test"));
    // Lower case is expected even though the origin was written with capitals.
    EXPECT_EQ(moved.domain, "api.korvu.test");
    EXPECT_TRUE(moved.hostOnly);
    EXPECT_EQ(moved.name, original.name);
    EXPECT_EQ(moved.value, original.value);
    EXPECT_EQ(moved.path, "/p");
    EXPECT_TRUE(moved.secure);
    EXPECT_EQ(moved.expires, original.expires);
    EXPECT_FALSE(moved.httpOnly);
}

TEST_F(SessionCookiesTest, InstallSetsOneCookiePerHost) {
    struct Case {
        const char* api;
        const char* web;
        std::size_t webViewCookies;
    };
    // The first case differs only in its ports, so one cookie serves both origins; the second has
    // two hosts and needs two.
    for (const Case& c : {Case{"http://127.0.0.1:4318", "http://127.0.0.1:3000", 1},
                          Case{"https://api.korvu.test", "https://app.korvu.test", 2}}) {
        SCOPED_TRACE(c.web);
        // The fixture is built once for the whole test, not for each case, so cookies left from
        // the first case would be counted in the second.
        jar->clear();
        webView = std::make_shared<platform::FakeWebView>();
        SessionCookies cookies = make(c.api, c.web);
        // The cookie starts out on the web host, so in the second case the API host's copy has to
        // be a moved one.
        const std::string webHost = *OriginURL::parse(c.web)->host;
        run(loop, cookies.install(cookie("session_token", webHost, "tok"), webView));

        ASSERT_EQ(webView->store.cookies.size(), c.webViewCookies);
        // install sets the API host's copy first, which is why it is expected at index 0.
        EXPECT_EQ(webView->store.cookies[0].domain, *OriginURL::parse(c.api)->host);
        if (c.webViewCookies == 2) {
            EXPECT_EQ(webView->store.cookies[1].domain, webHost);
        }
        // The shared jar gets the API host's copy only.
        const auto all = jar->all();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].domain, *OriginURL::parse(c.api)->host);
        EXPECT_EQ(all[0].value, "tok");
    }
}

TEST_F(SessionCookiesTest, RemoveDeletesEveryServiceCookieFromBothStores) {
    SessionCookies cookies = make("https://api.korvu.test", "https://app.korvu.test");
    ASSERT_TRUE(jar->store(cookie("session_token", "api.korvu.test")));
    // Has a name unlike the session cookie's, to show that removal goes by host.
    ASSERT_TRUE(jar->store(cookie("preferences", "api.korvu.test")));
    ASSERT_TRUE(jar->store(cookie("session_token", "elsewhere.test")));
    // Filled directly instead of through install, so that it can hold a stranger's cookie. The
    // "theme" entry sits on the web host, which the web view is cleared of too.
    webView->store.cookies = {cookie("session_token", "api.korvu.test"),
                              cookie("theme", "app.korvu.test"),
                              cookie("session_token", "elsewhere.test")};

    run(loop, cookies.removeApiCookies(webView));

    ASSERT_EQ(webView->store.cookies.size(), 1u);
    EXPECT_EQ(webView->store.cookies[0].domain, "elsewhere.test");
    ASSERT_EQ(jar->all().size(), 1u);
    EXPECT_EQ(jar->all()[0].domain, "elsewhere.test");
}

TEST(SessionCookiesStored, RoundTripsWithAndWithoutExpiry) {
    // The values are given by position, so they follow the order of the fields in Stored.
    SessionCookies::Stored plain{"s.session_token", "abc", "api.korvu.test", "/",
                                 std::nullopt,      true};
    // Compares the exact text, which fixes the order of the keys and the absence of "expires".
    EXPECT_EQ(plain.json(), R"({"name":"s.session_token","value":"abc","domain":"api.korvu.test",)"
                            R"("path":"/","secure":true})");
    EXPECT_EQ(SessionCookies::Stored::decode(plain.json()), plain);

    SessionCookies::Stored dated = plain;
    // 2001-01-01 plus 100.5 s: the reference date of the kept expiry.
    dated.expires = std::chrono::system_clock::time_point(978307200s + 100500ms);
    dated.domain = ".korvu.test";
    // The half second is exact in binary, so the expiry prints as 100.5 and converts back without
    // loss.
    EXPECT_EQ(dated.json(), R"({"name":"s.session_token","value":"abc","domain":".korvu.test",)"
                            R"("path":"/","expires":100.5,"secure":true})");
    EXPECT_EQ(SessionCookies::Stored::decode(dated.json()), dated);

    // Through a cookie and back: a leading dot means the cookie of subdomains too.
    auto asCookie = dated.cookie();
    ASSERT_TRUE(asCookie);
    EXPECT_FALSE(asCookie->hostOnly);
    EXPECT_EQ(asCookie->domain, "korvu.test");
    // Since hostOnly is false, from puts the dot back and the domain is ".korvu.test" again.
    EXPECT_EQ(SessionCookies::Stored::from(*asCookie), dated);
}

TEST(SessionCookiesStored, DecodingNeedsTheRequiredKeys) {
    // Each text breaks one rule, in this order: no name, no secure, secure as text, a number as
    // value, text as expiry, an expiry past the limit, an array instead of an object, and text
    // that is not JSON.
    const char* refused[] = {
        R"({"value":"a","domain":"d","path":"/","secure":false})",
        R"({"name":"n","value":"a","domain":"d","path":"/"})",
        R"({"name":"n","value":"a","domain":"d","path":"/","secure":"false"})",
        R"({"name":"n","value":1,"domain":"d","path":"/","secure":false})",
        R"({"name":"n","value":"a","domain":"d","path":"/","secure":false,"expires":"x"})",
        R"({"name":"n","value":"a","domain":"d","path":"/","secure":false,"expires":1e300})",
        R"(["n"])",
        "not json",
    };
    for (const char* json : refused) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(SessionCookies::Stored::decode(json));
    }
    // The unknown key holds an array, yet it is ignored, and the missing expiry gives none instead
    // of a refusal.
    auto accepted = SessionCookies::Stored::decode(
        R"({"name":"n","value":"a","domain":"d","path":"/","secure":false,"extra":[1]})");
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(accepted->expires);
}

TEST_F(SessionCookiesTest, StoreAddsOnceThenReplaces) {
    SessionCookies cookies = make("https://api.korvu.test", "https://app.korvu.test");
    cookies.store(cookie("session_token", "api.korvu.test", "first"));
    // The first call had to add the item; this one finds it and updates it, so the count below
    // stays at one.
    cookies.store(cookie("session_token", "api.korvu.test", "second"));
    ASSERT_EQ(secrets->items.size(), 1u);
    const auto& [key, data] = *secrets->items.begin();
    EXPECT_EQ(key.first, "example.korvu.session");
    EXPECT_EQ(key.second, "api.korvu.test");
    auto loaded = cookies.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value, "second");

    // Without a host the account is "api".
    SessionCookies hostless = make("file:///nowhere", "https://app.korvu.test");
    EXPECT_EQ(hostless.secretQuery().account, "api");
}

TEST_F(SessionCookiesTest, StoreThrowsWhenTheSecretStoreRefuses) {
    SessionCookies cookies = make("https://api.korvu.test", "https://app.korvu.test");
    // A status other than success or itemNotFound, so store goes from the update to the throw
    // without trying to add.
    secrets->failWith = platform::SecretStore::notAvailable;
    try {
        cookies.store(cookie("session_token", "api.korvu.test"));
        // Reached only when nothing was thrown.
        FAIL() << "store reported success";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), SessionCookies::secretStoreErrorDomain);
        EXPECT_EQ(error.code(), platform::SecretStore::notAvailable);
    }
    // The fake is still set to fail, and load answers a failed read with no cookie instead of an
    // exception.
    EXPECT_FALSE(cookies.load());
}

TEST_F(SessionCookiesTest, LoadDropsExpiredAndSkipsBrokenItems) {
    SessionCookies cookies = make("https://api.korvu.test", "https://app.korvu.test");
    const auto query = cookies.secretQuery();
    // Writes past store, so that texts store would not produce can be planted. The key must match
    // the one load looks up.
    auto put = [&](const std::string& json) {
        secrets->items[{query.service, query.account}] =
            platform::SecretStore::Bytes(json.begin(), json.end());
    };

    http::Cookie expired = cookie("session_token", "api.korvu.test");
    // Measured from the loop's clock, the one make hands over, so the result does not depend on
    // the machine's time.
    expired.expires = loop.clock().wallNow() - 1s;
    put(SessionCookies::Stored::from(expired).json());
    EXPECT_FALSE(cookies.load());
    EXPECT_TRUE(secrets->items.empty()) << "an expired kept cookie is deleted";

    // Copied from the expired cookie so that only the expiry differs between the two outcomes.
    http::Cookie fresh = expired;
    fresh.expires = loop.clock().wallNow() + 1h;
    put(SessionCookies::Stored::from(fresh).json());
    auto loaded = cookies.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, fresh);

    // Replaces the fresh item under the same key, so a count of one afterwards means that load
    // left it alone.
    put("{broken");
    EXPECT_FALSE(cookies.load());
    EXPECT_EQ(secrets->items.size(), 1u) << "an undecodable item stays for the next store";
    // Decodes without trouble, as every key has its type; the semicolon in the name is what stops
    // it, later, in cookie().
    put(R"({"name":"bad;name","value":"a","domain":"api.korvu.test","path":"/","secure":false})");
    EXPECT_FALSE(cookies.load());
}

} // namespace
} // namespace korvu::service
