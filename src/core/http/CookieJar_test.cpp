/*
 * Drives the jar from outside: Set-Cookie strings go in for one URL, and the Cookie header for
 * another URL shows what was kept and where it is sent. The fixture's clock is a plain field, so
 * expiry is tested by moving `now` instead of waiting. Two tables cover matching and refusal,
 * clearing the jar between rows; the other tests follow one jar through flooding, replacement,
 * expiry and removal. The date parser is tested on its own, without the fixture.
 */
#include "core/http/CookieJar.h"

#include <gtest/gtest.h>

namespace korvu::http {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Returns a value, so it cannot use ASSERT_TRUE, which returns void. A text that does not parse is
// reported as a failure, and the test goes on with an empty Url.
Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Url{});
}

class CookieJarTest : public ::testing::Test {
protected:
    TimePoint now = TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 1));
    // The lambda reads the field at each call, so a test that changes `now` moves the jar's time
    // at once.
    CookieJar jar{[this] { return now; }};

    std::optional<std::string> header(const std::string& to) { return jar.cookieHeader(url(to)); }
};

TEST_F(CookieJarTest, WhereACookieGoesBack) {
    // One reply, then one request. `sent` tells only whether a Cookie header results, not what it
    // holds.
    struct Case {
        const char* setBy;
        const char* setCookie;
        const char* requestTo;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"http://api.korvu.test/a", "s=1", "http://API.Korvu.TEST/x", true},
        {"http://api.korvu.test/a", "s=1", "http://api.korvu.test:9999/x", true},
        {"http://api.korvu.test/a", "s=1", "http://www.korvu.test/x", false},
        {"http://api.korvu.test/a", "s=1", "http://x.api.korvu.test/x", false},
        {"http://api.korvu.test/a", "s=1", "http://evilapi.korvu.test/x", false},
        {"http://api.korvu.test/a", "s=1; Domain=korvu.test", "http://www.korvu.test/", true},
        {"http://api.korvu.test/a", "s=1; Domain=.Korvu.Test", "http://korvu.test/", true},
        {"http://api.korvu.test/a", "s=1; Domain=korvu.test", "http://evilkorvu.test/", false},
        {"http://api.korvu.test/a", "s=1; Domain=other.test", "http://other.test/", false},
        {"http://api.korvu.test/a", "s=1; Domain=test", "http://test/", false},
        {"http://127.0.0.1:4318/a", "s=1", "http://127.0.0.1:3000/b", true},
        {"http://127.0.0.1/a", "s=1; Domain=0.0.1", "http://0.0.1/", false},
        {"http://127.0.0.1/a", "s=1", "http://localhost/b", false},
        {"https://api.korvu.test/", "s=1; Secure", "https://api.korvu.test/", true},
        {"https://api.korvu.test/", "s=1; Secure", "http://api.korvu.test/", false},
        {"http://h.test/", "s=1; Path=/docs", "http://h.test/docs", true},
        {"http://h.test/", "s=1; Path=/docs", "http://h.test/docs/a", true},
        {"http://h.test/", "s=1; Path=/docs", "http://h.test/docsx", false},
        {"http://h.test/", "s=1; Path=/docs/", "http://h.test/docs", false},
        {"http://h.test/a/b/c", "s=1", "http://h.test/a/b/x", true},
        {"http://h.test/a/b/c", "s=1", "http://h.test/a/x", false},
        {"http://h.test/a", "s=1; Path=relative", "http://h.test/z", true},
        {"http://h.test/", "s=1; Max-Age=60", "http://h.test/", true},
        {"http://h.test/", "s=1; Max-Age=0", "http://h.test/", false},
        {"http://h.test/", "s=1; Max-Age=-5", "http://h.test/", false},
        {"http://h.test/", "s=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://h.test/", false},
        {"http://h.test/", "s=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT", "http://h.test/", true},
        {"http://h.test/", "s=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "http://h.test/", true},
        {"http://h.test/", "s=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT", "http://h.test/", false},
        {"http://h.test/", "s=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
         "http://h.test/", true},
        {"http://h.test/", "s=1; Expires=not a date", "http://h.test/", true},
        {"http://h.test/", "novalue", "http://h.test/", false},
        {"http://h.test/", "=1", "http://h.test/", false},
        {"http://h.test/", "s=a\x01z", "http://h.test/", false},
    };
    for (const auto& c : cases) {
        // Many rows share a host, so a cookie left from one row could satisfy the next.
        jar.clear();
        jar.setCookies(url(c.setBy), {c.setCookie});
        EXPECT_EQ(header(c.requestTo).has_value(), c.sent)
            << c.setCookie << " set by " << c.setBy << " to " << c.requestTo;
    }
}

// The rules current browsers keep: public suffixes, Secure against plain http, the name
// prefixes and the size of one cookie. Each case: replies in order, then what one request carries.
TEST_F(CookieJarTest, BrowserRulesDecideWhatIsKept) {
    struct Reply {
        const char* url;
        std::string setCookie;
    };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        const char* requestTo;
        // None means that no Cookie header results at all; otherwise the whole header must be
        // equal.
        std::optional<std::string> header;
    };
    // The limit counts name and value without the "=": 96 + 4000 = 4096 is just kept, 96 + 4001 =
    // 4097 is refused.
    const std::string longName(96, 'n');
    const std::string fits = longName + "=" + std::string(4096 - 96, 'v');
    const std::string tooLong = longName + "=" + std::string(4097 - 96, 'v');
    const std::vector<Case> cases = {
        {"a public suffix of two labels",
         {{"https://a.github.io/", "s=1; Domain=github.io"}},
         "https://b.github.io/",
         std::nullopt},
        {"a public suffix under a country",
         {{"https://www.korvu.co.uk/", "s=1; Domain=co.uk"}},
         "https://other.co.uk/",
         std::nullopt},
        {"a public suffix that is the host: host only, here",
         {{"https://github.io/", "s=1; Domain=github.io"}},
         "https://github.io/",
         "s=1"},
        {"a public suffix that is the host: host only, not below",
         {{"https://github.io/", "s=1; Domain=github.io"}},
         "https://a.github.io/",
         std::nullopt},
        {"the registrable domain itself",
         {{"https://www.korvu.co.uk/", "s=1; Domain=korvu.co.uk"}},
         "https://api.korvu.co.uk/",
         "s=1"},
        {"Secure from plain http",
         {{"http://h.test/", "s=1; Secure"}},
         "https://h.test/",
         std::nullopt},
        {"Secure from plain http to this computer",
         {{"http://127.0.0.1:4318/", "s=1; Secure"}},
         "http://127.0.0.1:4318/",
         "s=1"},
        {"plain http replacing a Secure cookie",
         {{"https://h.test/", "s=1; Secure"}, {"http://h.test/", "s=2"}},
         "https://h.test/",
         "s=1"},
        {"plain http deleting a Secure cookie",
         {{"https://h.test/", "s=1; Secure"}, {"http://h.test/", "s=; Max-Age=0"}},
         "https://h.test/",
         "s=1"},
        {"plain http shadowing a Secure domain cookie from a subdomain",
         {{"https://api.korvu.test/", "s=1; Secure; Domain=korvu.test"},
          {"http://www.korvu.test/", "s=2"}},
         "https://www.korvu.test/",
         "s=1"},
        {"https replacing a Secure cookie",
         {{"https://h.test/", "s=1; Secure"}, {"https://h.test/", "s=2; Secure"}},
         "https://h.test/",
         "s=2"},
        {"__Secure- without Secure",
         {{"https://h.test/", "__Secure-a=1"}},
         "https://h.test/",
         std::nullopt},
        {"__Secure- with Secure",
         {{"https://h.test/", "__Secure-a=1; Secure"}},
         "https://h.test/",
         "__Secure-a=1"},
        {"__Secure- from plain http",
         {{"http://h.test/", "__Secure-a=1; Secure"}},
         "https://h.test/",
         std::nullopt},
        {"__Host- as it must be",
         {{"https://h.test/x/y", "__Host-a=1; Secure; Path=/"}},
         "https://h.test/",
         "__Host-a=1"},
        {"__Host- with another path",
         {{"https://h.test/x/y", "__Host-a=1; Secure"}},
         "https://h.test/x/z",
         std::nullopt},
        {"__Host- with a Domain",
         {{"https://h.test/", "__Host-a=1; Secure; Path=/; Domain=h.test"}},
         "https://h.test/",
         std::nullopt},
        {"__host- in another case, without Secure",
         {{"https://h.test/", "__host-a=1; Path=/"}},
         "https://h.test/",
         std::nullopt},
        {"name and value of the largest size",
         {{"https://h.test/", fits}},
         "https://h.test/",
         fits},
        {"a byte more", {{"https://h.test/", tooLong}}, "https://h.test/", std::nullopt},
    };
    for (const auto& c : cases) {
        jar.clear();
        for (const auto& reply : c.replies)
            jar.setCookies(url(reply.url), {reply.setCookie});
        EXPECT_EQ(header(c.requestTo), c.header) << c.name;
    }

    // The jar's own stores keep the size and the public suffixes.
    EXPECT_FALSE(
        jar.store(Cookie{.name = "s", .value = "1", .domain = "co.uk", .hostOnly = false}));
    // The value alone would fit; with the one-byte name the sum is 4097.
    EXPECT_FALSE(
        jar.store(Cookie{.name = "s", .value = std::string(4096, 'v'), .domain = "h.test"}));
    EXPECT_TRUE(
        jar.store(Cookie{.name = "s", .value = "1", .domain = "korvu.co.uk", .hostOnly = false}));
}

// However many cookies replies set, one site keeps a bounded number and the jar a bounded total;
// the ones least recently sent or set go first.
TEST_F(CookieJarTest, CookiesAreLimitedPerSiteAndInAll) {
    const auto api = url("https://api.korvu.test/");
    // Set first, so by age it would be the first to go; only being sent again and again keeps it
    // in the jar.
    jar.setCookies(api, {"korvu_session=s"});

    // 20,000 cookies for one registrable domain, each pushing out the least recently used once 180
    // are held. c19820 to c19999 remain.
    std::vector<std::string> flood;
    for (int i = 0; i < 20000; ++i)
        flood.push_back("c" + std::to_string(i) + "=" + std::string(200, 'x'));
    jar.setCookies(url("https://www.hostile.test/"), flood);
    // Set by another host but counted under the same registrable domain, so it pushes out c19820
    // and the count stays at 180.
    jar.setCookies(url("https://hostile.test/"), {"late=1; Domain=hostile.test"});
    EXPECT_EQ(jar.cookies(url("https://www.hostile.test/")).size(),
              CookieJar::maximumCookiesPerDomain);
    const std::string hostile = header("https://www.hostile.test/").value_or("");
    // A pair such as "c19999=" with its 200 bytes and the "; " takes 209 bytes, so 220 for each
    // cookie is a loose upper bound.
    EXPECT_LT(hostile.size(), CookieJar::maximumCookiesPerDomain * 220);
    EXPECT_NE(hostile.find("late=1"), std::string::npos);
    EXPECT_NE(hostile.find("c19999="), std::string::npos);
    // The "c" right before "0=" makes this match the name c0 alone, not names such as c19900.
    EXPECT_EQ(hostile.find("c0="), std::string::npos);
    // Another site's flood took nothing of the service's.
    EXPECT_EQ(header("https://api.korvu.test/"), "korvu_session=s");

    // Many sites: the total holds, and the cookie in use stays.
    for (int site = 0; site < 20; ++site) {
        std::vector<std::string> some;
        for (std::size_t i = 0; i < CookieJar::maximumCookiesPerDomain; ++i)
            some.push_back("c" + std::to_string(i) + "=1");
        jar.setCookies(url("https://site" + std::to_string(site) + ".test/"), some);
        // Also refreshes the session cookie's use in each round, which puts it behind the older
        // sites' cookies in the eviction order.
        EXPECT_EQ(header("https://api.korvu.test/"), "korvu_session=s") << site;
    }
    // With the session cookie and the 180 hostile ones, 3781 cookies compete, so 781 go: the 180
    // hostile ones, which were last used before the sites came, then 601 of the earliest sites.
    // That is why the next check finds nothing for the hostile host and the one after finds the
    // last site complete.
    EXPECT_EQ(jar.all().size(), CookieJar::maximumCookies);
    EXPECT_EQ(header("https://www.hostile.test/"), std::nullopt);
    EXPECT_EQ(jar.cookies(url("https://site19.test/")).size(), CookieJar::maximumCookiesPerDomain);
}

TEST_F(CookieJarTest, ReplacementOrderAndExpiryOnTheClock) {
    const auto api = url("http://api.korvu.test/");
    jar.setCookies(api, {"a=1", "b=2; Max-Age=10", "c=3; Path=/meetings"});
    // "c" leads because its path is the longest; "a" and "b" both have path "/" and follow in the
    // order they were created.
    EXPECT_EQ(header("http://api.korvu.test/meetings/x"), "c=3; a=1; b=2");
    jar.setCookies(api, {"a=changed"});
    // The new value keeps its old place before "b", and "c" is missing because "/" lies outside
    // "/meetings".
    EXPECT_EQ(header("http://api.korvu.test/"), "a=changed; b=2");
    // One second past the Max-Age of "b".
    now += 11s;
    EXPECT_EQ(header("http://api.korvu.test/"), "a=changed");
    // "a" and "c" are left. "b" is still stored at this point, since no reply has come in since,
    // but all() passes over it.
    EXPECT_EQ(jar.all().size(), 2u);
    jar.setCookies(api, {"a=gone; Max-Age=0"});
    // "c" is still in the jar, but its path keeps it out of this request.
    EXPECT_EQ(header("http://api.korvu.test/"), std::nullopt);
}

TEST_F(CookieJarTest, StoreAndRemoveForTheSessionCookie) {
    // The capitals in the domain check that store lowers it; hostOnly and path keep their
    // defaults, true and "/".
    Cookie session{.name = "korvu_session", .value = "v", .domain = "API.korvu.test"};
    EXPECT_TRUE(jar.store(session));
    EXPECT_EQ(header("http://api.korvu.test/x"), "korvu_session=v");
    auto stored = jar.cookies(url("http://api.korvu.test/x"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].domain, "api.korvu.test");
    // Uses the copy read back from the jar, whose domain and path are already in stored form. The
    // second call finds nothing and must return false.
    EXPECT_TRUE(jar.remove(stored[0]));
    EXPECT_FALSE(jar.remove(stored[0]));
    EXPECT_EQ(header("http://api.korvu.test/x"), std::nullopt);

    // A value that could break the header line is refused.
    for (const char* value : {"a\r\nX-Evil: 1", "a;b", "a\nb"}) {
        EXPECT_FALSE(jar.store(Cookie{.name = "n", .value = value, .domain = "h.test"})) << value;
    }
    // Shows that the refused cookies left nothing behind, not merely that store returned false.
    EXPECT_TRUE(jar.all().empty());
}

// The three texts name the same instant in different layouts: a four-digit year, a two-digit year
// joined with dashes, and the year last, after the time. The weekday fits no slot and is skipped,
// so it is not checked against the date.
TEST(CookieDate, Formats) {
    const auto expected =
        TimePoint(std::chrono::sys_days(std::chrono::year{2015} / 10 / 21)) + 7h + 28min;
    for (const char* text : {"Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
                             "Wed Oct 21 07:28:00 2015"}) {
        EXPECT_EQ(parseCookieDate(text), expected) << text;
    }
    // Dates the clock cannot hold are clamped, never wrapped around.
    const TimePoint latest(std::chrono::sys_days(std::chrono::year{2200} / 1 / 1));
    // 2300 lies past the 2200 limit just as 9999 does. 1601 is the first year the parser accepts
    // at all, and 1677 falls just below its cut-off at the start of 1678.
    const struct {
        const char* text;
        TimePoint expected;
    } clamped[] = {
        {"Fri, 31 Dec 9999 23:59:59 GMT", latest},
        {"Sat, 01 Jan 2300 00:00:00 GMT", latest},
        {"Mon, 01 Jan 1601 00:00:00 GMT", TimePoint::min()},
        {"Tue, 21 Sep 1677 00:00:00 GMT", TimePoint::min()},
    };
    for (const auto& c : clamped) {
        EXPECT_EQ(parseCookieDate(c.text), c.expected) << c.text;
    }
    // Each text fails for a reason of its own: nothing to read, a day February does not have, no
    // time, an hour above 23, and a year before 1601, which is refused and not clamped.
    for (const char* text : {"", "Wed, 31 Feb 2015 07:28:00 GMT", "21 Oct 2015",
                             "Wed, 21 Oct 2015 25:28:00 GMT", "Wed, 21 Oct 1500 07:28:00 GMT"}) {
        EXPECT_EQ(parseCookieDate(text), std::nullopt) << text;
    }
}

} // namespace
} // namespace korvu::http
