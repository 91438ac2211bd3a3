#include "core/http/CookieJar.h"

#include <gtest/gtest.h>

namespace korvu::http {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Url{});
}

class CookieJarTest : public ::testing::Test {
protected:
    TimePoint now = TimePoint(std::chrono::sys_days(std::chrono::year{2024} / 3 / 1));
    CookieJar jar{[this] { return now; }};

    std::optional<std::string> header(const std::string& to) { return jar.cookieHeader(url(to)); }
};

TEST_F(CookieJarTest, WhereACookieGoesBack) {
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
        jar.clear();
        jar.setCookies(url(c.setBy), {c.setCookie});
        EXPECT_EQ(header(c.requestTo).has_value(), c.sent)
            << c.setCookie << " set by " << c.setBy << " to " << c.requestTo;
    }
}

TEST_F(CookieJarTest, ReplacementOrderAndExpiryOnTheClock) {
    const auto api = url("http://api.korvu.test/");
    jar.setCookies(api, {"a=1", "b=2; Max-Age=10", "c=3; Path=/meetings"});
    EXPECT_EQ(header("http://api.korvu.test/meetings/x"), "c=3; a=1; b=2");
    jar.setCookies(api, {"a=changed"});
    EXPECT_EQ(header("http://api.korvu.test/"), "a=changed; b=2");
    now += 11s;
    EXPECT_EQ(header("http://api.korvu.test/"), "a=changed");
    EXPECT_EQ(jar.all().size(), 2u);
    jar.setCookies(api, {"a=gone; Max-Age=0"});
    EXPECT_EQ(header("http://api.korvu.test/"), std::nullopt);
}

TEST_F(CookieJarTest, StoreAndRemoveForTheSessionCookie) {
    Cookie session{.name = "korvu_session", .value = "v", .domain = "API.korvu.test"};
    EXPECT_TRUE(jar.store(session));
    EXPECT_EQ(header("http://api.korvu.test/x"), "korvu_session=v");
    auto stored = jar.cookies(url("http://api.korvu.test/x"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].domain, "api.korvu.test");
    EXPECT_TRUE(jar.remove(stored[0]));
    EXPECT_FALSE(jar.remove(stored[0]));
    EXPECT_EQ(header("http://api.korvu.test/x"), std::nullopt);

    // A value that could break the header line is refused.
    for (const char* value : {"a\r\nX-Evil: 1", "a;b", "a\nb"}) {
        EXPECT_FALSE(jar.store(Cookie{.name = "n", .value = value, .domain = "h.test"})) << value;
    }
    EXPECT_TRUE(jar.all().empty());
}

TEST(CookieDate, Formats) {
    const auto expected =
        TimePoint(std::chrono::sys_days(std::chrono::year{2015} / 10 / 21)) + 7h + 28min;
    for (const char* text : {"Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
                             "Wed Oct 21 07:28:00 2015"}) {
        EXPECT_EQ(parseCookieDate(text), expected) << text;
    }
    // Dates the clock cannot hold are clamped, never wrapped around.
    const TimePoint latest(std::chrono::sys_days(std::chrono::year{2200} / 1 / 1));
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
    for (const char* text : {"", "Wed, 31 Feb 2015 07:28:00 GMT", "21 Oct 2015",
                             "Wed, 21 Oct 2015 25:28:00 GMT", "Wed, 21 Oct 1500 07:28:00 GMT"}) {
        EXPECT_EQ(parseCookieDate(text), std::nullopt) << text;
    }
}

} // namespace
} // namespace korvu::http
