#include "core/async/ManualLoop.h"
#include "platform/browser/BrowserWebAuthenticator.h"
#include "platform/browser/FakeBrowserOpener.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

using namespace std::chrono_literals;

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
    std::shared_ptr<FakeBrowserOpener> browser = std::make_shared<FakeBrowserOpener>();
    BrowserWebAuthenticator authenticator{browser, &loop};
};

TEST_F(BrowserWebAuthenticatorTest, EndsWithTheCallbackOfItsScheme) {
    Ending ending;
    auto sheet =
        authenticator.begin("https://app.korvu.test/connect/x", "korvu", ending.completion());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(browser->opened, std::vector<std::string>{"https://app.korvu.test/connect/x"});

    EXPECT_FALSE(authenticator.deliver("other://connected"));
    EXPECT_FALSE(authenticator.deliver("korvus://connected"));
    EXPECT_EQ(ending.calls, 0);

    EXPECT_TRUE(authenticator.deliver("korvu://connected?what=google-calendar"));
    EXPECT_EQ(ending.calls, 1);
    EXPECT_EQ(ending.url, "korvu://connected?what=google-calendar");

    EXPECT_FALSE(authenticator.deliver("korvu://connected?what=google-calendar"));
    sheet->cancel();
    loop.advance(1h);
    EXPECT_EQ(ending.calls, 1) << "a sheet ends once";
}

TEST_F(BrowserWebAuthenticatorTest, AnUnansweredSheetExpires) {
    Ending ending;
    auto sheet = authenticator.begin("https://app.korvu.test/", "korvu", ending.completion());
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
