/*
 * Checks how capture reports turn into page event scripts, and which of them a page hears again
 * when it loads. Apart from the test of the script builder itself, the tests launch a delegate
 * through the fixture, cause reports or page loads, and read what reached the web view with
 * sent(), which cuts the JSON out of each script. The web view's script list keeps growing, so
 * tests clear it right before the step whose scripts they compare.
 */
#include "app/AppDelegate.h"
#include "app/testing/LaunchFixture.h"
#include "core/text/L.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using S = AppDelegate::CaptureState;
using K = AppDelegate::MessageKind;

// Together with the suffix this pins the exact wrapping PageEvent::script() gives the event: a
// changed event name or spacing makes detailOf() fail.
constexpr std::string_view prefix =
    "window.dispatchEvent(new CustomEvent('korvu:capture', {detail: ";
constexpr std::string_view suffix = "}))";

// The detail of a "korvu:capture" page event script.
nlohmann::json detailOf(const std::string& script) {
    // ASSERT_TRUE needs a function returning void, so a mismatch is recorded and the parse below
    // still runs and may throw. The streamed script shows the cause.
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    EXPECT_TRUE(script.ends_with(suffix)) << script;
    return nlohmann::json::parse(
        script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
}

struct Sent {
    std::string message;
    std::string state;
    std::string kind;
    bool operator==(const Sent&) const = default;
};

// GoogleTest prints the elements through this operator when a comparison of Sent lists fails.
std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << "{" << s.message << ", " << s.state << ", " << s.kind << "}";
}

class Reports : public testing::LaunchFixture {
protected:
    std::vector<Sent> sent() const {
        std::vector<Sent> all;
        for (const auto& script : web->scripts) {
            const auto d = detailOf(script);
            // at() throws on a missing key and the conversion to std::string throws on a value
            // that is not a string, so a malformed detail fails the test instead of comparing as
            // empty.
            all.push_back({d.at("message"), d.at("state"), d.at("kind")});
        }
        return all;
    }
    // The workspace page (re)loads and hears the replay.
    void reload() {
        // Cleared before the load, so that sent() holds just what this load brought about.
        web->scripts.clear();
        const auto id = web->load(std::string(workspace), 60s);
        web->start(id);
        web->finish(id);
    }
};

TEST_F(Reports, TheEventCarriesStateKindMessageAndStart) {
    // The extra 500 microseconds are half a millisecond: the expected 1700000000123.5 would become
    // 1700000000123 if the conversion cut to whole milliseconds.
    const auto start =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)) +
        std::chrono::microseconds(500);
    const auto script =
        AppDelegate::captureEventScript("Saved \"x\" </script>", S::recording, K::success, start);
    ASSERT_TRUE(script);
    const auto d = detailOf(*script);
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at("state"), "recording");
    EXPECT_EQ(d.at("kind"), "success");
    EXPECT_EQ(d.at("message"), "Saved \"x\" </script>");
    EXPECT_DOUBLE_EQ(d.at("startedAt").get<double>(), 1700000000123.5);

    const auto none = AppDelegate::captureEventScript("m", S::idle, K::info, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(detailOf(*none).at("startedAt").is_null());
}

TEST_F(Reports, MissingStateAndKindFollowTheRecordingAndTheState) {
    launchLoaded();
    web->scripts.clear();
    delegate->report("a");
    delegate->report("b", S::error);
    delegate->report("c", S::connecting);
    delegate->report("d", S::error, K::info);
    EXPECT_EQ(sent(), (std::vector<Sent>{{"a", "idle", "info"},
                                         {"b", "error", "error"},
                                         {"c", "connecting", "info"},
                                         {"d", "error", "info"}}));
    EXPECT_EQ(delegate->lastMessage, "d");
    EXPECT_EQ(delegate->lastState, S::error);
    EXPECT_EQ(delegate->lastKind, K::info);
    EXPECT_EQ(delegate->undeliveredError, std::nullopt); // the page was listening
}

TEST_F(Reports, AReportWhoseJsonCannotBeMadeIsDroppedButRemembered) {
    launchLoaded();
    web->scripts.clear();
    // The launched page is listening, so the flag is turned off by hand; otherwise report() would
    // not keep the error as undelivered.
    delegate->workspaceListening = false;
    // The byte 0xff occurs in no UTF-8 text, so dump() throws and no script is made. The message
    // and the error were stored before that.
    delegate->report("bad \xff text", S::error);
    EXPECT_TRUE(web->scripts.empty());
    EXPECT_EQ(delegate->lastMessage, "bad \xff text");
    ASSERT_TRUE(delegate->undeliveredError);
    EXPECT_EQ(delegate->undeliveredError->message, "bad \xff text");
}

TEST_F(Reports, APageThatLoadsFirstHearsTheInitialMessage) {
    launchLoaded();
    EXPECT_EQ(sent(), (std::vector<Sent>{{L::t("capture.readyInitial"), "idle", "info"}}));
}

TEST_F(Reports, AnErrorNoPageHeardComesLastAfterTheReplayAndOnlyOnce) {
    launchLoaded();
    delegate->report("working", S::idle, K::info);
    const auto id = web->load(std::string(workspace), 60s);
    web->start(id);
    // Between start and finish the page is not listening, so both errors go to the single
    // undelivered slot and the second replaces the first.
    delegate->report("first error", S::error);
    delegate->report("second error", S::idle, K::error);
    web->scripts.clear();
    web->finish(id);
    // The last report was the error: it is not replayed as the last message, but as the error
    // no page heard, with its own state.
    EXPECT_EQ(sent(), (std::vector<Sent>{{"second error", "idle", "error"}}));
    EXPECT_EQ(delegate->undeliveredError, std::nullopt);
    // The first replay emptied the slot, and the last message has kind error, which the replay
    // skips, so this load hears nothing.
    reload();
    EXPECT_TRUE(sent().empty());
}

TEST_F(Reports, TheReplayRepeatsInformationButNotSuccessesErrorsOrTheOfflineNotice) {
    struct Case {
        std::string message;
        S state;
        K kind;
        std::vector<Sent> replayed;
    };
    const std::string offline = L::t("capture.offline");
    const std::vector<Case> cases = {
        {"Uploading", S::connecting, K::info, {{"Uploading", "connecting", "info"}}},
        {"Saved", S::idle, K::success, {}},
        {"Failed", S::error, K::error, {}},
        {offline, S::idle, K::info, {}},
    };
    launchLoaded();
    // The cases share one delegate, each report replacing the last message. The page listens again
    // after every reload, so "Failed" is not kept as undelivered and its replay stays empty.
    for (const Case& c : cases) {
        delegate->report(c.message, c.state, c.kind);
        reload();
        EXPECT_EQ(sent(), c.replayed) << c.message;
    }
}

TEST_F(Reports, WithoutAnArchiveThePageHearsTheStorageError) {
    archiveFails = true;
    launchLoaded();
    EXPECT_EQ(sent(), (std::vector<Sent>{{L::t("capture.storage"), "error", "error"}}));
    // A missing archive is checked before the last message, so the reload hears the storage error
    // again and not "Uploading".
    delegate->report("Uploading", S::connecting, K::info);
    reload();
    EXPECT_EQ(sent(), (std::vector<Sent>{{L::t("capture.storage"), "error", "error"}}));
}

TEST_F(Reports, TheOfflinePageDoesNotTakeTheUndeliveredError) {
    withSession = false;
    launch();
    delegate->report("lost", S::error);
    const auto first = web->last().id;
    web->start(first);
    web->fail(first, "URLLoading", -1004);
    web->completeLast(); // the offline page
    // The offline page finished loading, yet the error is still held for the workspace page, which
    // hears it after the retry below.
    EXPECT_TRUE(delegate->undeliveredError);
    web->scripts.clear();
    loop.advance(12s);
    web->completeLast(); // the retry loads the workspace
    EXPECT_EQ(sent(), (std::vector<Sent>{{"lost", "error", "error"}}));
}

} // namespace
} // namespace korvu
