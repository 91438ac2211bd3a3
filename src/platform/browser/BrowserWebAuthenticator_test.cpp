/*
 * Drives the browser authenticator against a fake opener and a hand-turned loop, so a whole
 * sign-in runs with no real browser and no waiting. Each fixture test calls begin(), then ends the
 * sheet by a delivered address, a cancel or the passing of time, and reads the result from a small
 * recorder that the completion writes to. The fake opener keeps the page path and text, which lets
 * the tests inspect the hand-over file while the sheet is open and look for its removal
 * afterwards. One further test checks the page writer alone, for its escaping and its refusal of a
 * shared folder.
 */
#include "core/Error.h"
#include "core/async/ManualLoop.h"
#include "core/files/TemporaryFolder.h"
#include "platform/browser/BrowserWebAuthenticator.h"
#include "platform/browser/FakeBrowserOpener.h"
#include "platform/browser/HandoverPage.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace korvu::platform {
namespace {

using namespace std::chrono_literals;

// Counts the calls as well as keeping the last address, so a second completion shows up even if it
// carries the same value. The completion holds a pointer to this object, which must therefore stay
// in place and outlive the sheet.
struct Ending {
    int calls = 0;
    std::optional<std::string> url;
    WebAuthenticator::Completion completion() {
        return [this](std::optional<std::string> callback) {
            ++calls;
            url = std::move(callback);
        };
    }
};

class BrowserWebAuthenticatorTest : public ::testing::Test {
protected:
    ManualLoop loop;
    TemporaryFolder runtime{"korvu-handover-"};
    std::filesystem::path folder = runtime.path() / "korvu";
    std::shared_ptr<FakeBrowserOpener> browser = std::make_shared<FakeBrowserOpener>();
    // Declared last, so it is built after the loop and folder it is given and destroyed before
    // them.
    BrowserWebAuthenticator authenticator{browser, &loop, BrowserWebAuthenticator::defaultLifetime,
                                          folder};

    // Needs the folder to exist, since directory_iterator throws on a missing one; call it only
    // after a begin() has written a page.
    std::size_t pagesLeft() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++n;
        return n;
    }
};

// The address, token and all, reaches the browser through a page only this user can read, never
// on a command line; the page goes when the sheet ends, however it ends.
TEST_F(BrowserWebAuthenticatorTest, TheAddressGoesThroughAPrivatePageRemovedAtTheEnd) {
    const std::string address = "https://app.korvu.test/connect/google?token=one-time&lang=en";
    const struct {
        const char* ending;
        std::function<void(WebAuthenticationSheet&)> end;
    } cases[] = {
        {"callback", [&](WebAuthenticationSheet&) { authenticator.deliver("korvu://connected"); }},
        {"cancel", [](WebAuthenticationSheet& sheet) { sheet.cancel(); }},
        {"expiry", [&](WebAuthenticationSheet&) { loop.advance(1h); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        // Emptied each round so that index 0 is this round's page. The list of opened addresses is
        // left alone and must stay empty across the rounds.
        browser->pages.clear();
        browser->pageTexts.clear();
        Ending ending;
        auto sheet = authenticator.begin(address, "korvu", ending.completion());
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(browser->opened.empty()) << "an address went to the opener";
        ASSERT_EQ(browser->pages.size(), 1u);
        const std::filesystem::path page = browser->pages[0];
        EXPECT_EQ(page.parent_path(), folder);
        EXPECT_EQ(page.extension(), ".html");
        EXPECT_EQ(page.string().find("one-time"), std::string::npos);
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of the page would fail the
        // regular-file check.
        ASSERT_EQ(::lstat(page.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file-type bits and keeps the permission, set-id and sticky bits, so a
        // stray special bit fails too.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_NE(browser->pageTexts[0].find("location.replace(\"" + address.substr(0, 44)),
                  std::string::npos)
            << browser->pageTexts[0];
        EXPECT_NE(browser->pageTexts[0].find("href=\"https://app.korvu.test/connect/google?"
                                             "token=one-time&amp;lang=en\""),
                  std::string::npos)
            << browser->pageTexts[0];

        c.end(*sheet);
        EXPECT_EQ(ending.calls, 1);
        EXPECT_FALSE(std::filesystem::exists(page));
        // Counting the folder also catches a page left under another name.
        EXPECT_EQ(pagesLeft(), 0u);
    }

    // A browser that refuses at once leaves no page either.
    browser->opens = false;
    Ending refused;
    // The fake answers false from inside openPage, so the refusal is known before begin() returns.
    EXPECT_FALSE(authenticator.begin(address, "korvu", refused.completion()));
    EXPECT_EQ(pagesLeft(), 0u);
}

TEST(HandoverPage, TheAddressCannotLeaveItsPlaceInThePage) {
    const std::string page =
        HandoverPage::text("https://k.test/a?b='x'\"y\"</script><script>alert(1)</script>&c=1");
    // The page has a closing script tag of its own, so the search includes the text that follows
    // it in the address. A raw closing tag would end the script even inside a quoted string.
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
    EXPECT_EQ(page.find("'x'"), std::string::npos);
    EXPECT_EQ(page.find("\"y\""), std::string::npos);
    EXPECT_NE(page.find("\\u0027x\\u0027"), std::string::npos);
    EXPECT_NE(page.find("&#39;x&#39;&quot;y&quot;&lt;/script&gt;"), std::string::npos);

    // A folder that others may enter is refused.
    TemporaryFolder shared{"korvu-shared-"};
    ::chmod(shared.path().c_str(), 0755);
    // The folder belongs to this user, so the mode alone causes the refusal: 0755 & 077 is 055,
    // not zero.
    EXPECT_THROW(HandoverPage::write(shared.path(), "https://k.test/"), Error);
}

TEST_F(BrowserWebAuthenticatorTest, EndsWithTheCallbackOfItsScheme) {
    Ending ending;
    auto sheet =
        authenticator.begin("https://app.korvu.test/connect/x", "korvu", ending.completion());
    ASSERT_TRUE(sheet);
    ASSERT_EQ(browser->pages.size(), 1u);

    EXPECT_FALSE(authenticator.deliver("other://connected"));
    // "korvus" begins with "korvu", so comparing only the leading letters would wrongly accept it.
    EXPECT_FALSE(authenticator.deliver("korvus://connected"));
    EXPECT_EQ(ending.calls, 0);

    EXPECT_TRUE(authenticator.deliver("korvu://connected?what=google-calendar"));
    EXPECT_EQ(ending.calls, 1);
    EXPECT_EQ(ending.url, "korvu://connected?what=google-calendar");

    // The three other ways to end a sheet follow in turn: the same address again, a cancel, and
    // time running past the lifetime.
    EXPECT_FALSE(authenticator.deliver("korvu://connected?what=google-calendar"));
    sheet->cancel();
    loop.advance(1h);
    EXPECT_EQ(ending.calls, 1) << "a sheet ends once";
}

TEST_F(BrowserWebAuthenticatorTest, AnUnansweredSheetExpires) {
    Ending ending;
    auto sheet = authenticator.begin("https://app.korvu.test/", "korvu", ending.completion());
    // Stopping one second short and then adding that second pins the expiry to the exact lifetime.
    loop.advance(BrowserWebAuthenticator::defaultLifetime - 1s);
    EXPECT_EQ(ending.calls, 0);
    loop.advance(1s);
    EXPECT_EQ(ending.calls, 1);
    EXPECT_FALSE(ending.url);
    EXPECT_FALSE(authenticator.deliver("korvu://connected"));
}

TEST_F(BrowserWebAuthenticatorTest, ABrowserThatCannotOpenStartsNoSheet) {
    browser->opens = false;
    Ending ending;
    EXPECT_FALSE(authenticator.begin("https://app.korvu.test/", "korvu", ending.completion()));
    EXPECT_FALSE(authenticator.deliver("korvu://connected"));
    // Moving time on shows that no expiry timer was left behind to call the dropped completion.
    loop.advance(1h);
    EXPECT_EQ(ending.calls, 0);
}

TEST_F(BrowserWebAuthenticatorTest, CancelEndsWithoutAddress) {
    Ending ending;
    auto sheet = authenticator.begin("https://app.korvu.test/", "korvu", ending.completion());
    sheet->cancel();
    EXPECT_EQ(ending.calls, 1);
    EXPECT_FALSE(ending.url);
    EXPECT_FALSE(authenticator.deliver("korvu://connected"));
}

} // namespace
} // namespace korvu::platform
