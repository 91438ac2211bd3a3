#include "app/testing/LaunchFixture.h"
#include "core/files/Files.h"
#include "core/uuid/Uuid.h"
#include "dictation/DictationRecovery.h"
#include "dictation/DictationStore.h"
#include "service/Origins.h"

#include <sys/stat.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using dictation::SavedDictation;

const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class AppDictation : public testing::LaunchFixture {
public:
    std::filesystem::path root() const { return folder.path() / "Dictations"; }

    // A saved dictation left by an earlier run, `age` old.
    void leave(const std::string& id, std::chrono::seconds age, std::int64_t refusals = 0) {
        dictation::DictationStore store(root(), service::Origins::api().text);
        SavedDictation r;
        r.id = id;
        r.createdAt = SavedDictation::storable(loop.clock().wallNow() - age);
        r.origin = service::Origins::api().text;
        r.finished = true;
        r.finishedAt = r.createdAt;
        r.bytes = 3200;
        r.refusals = refusals;
        ASSERT_TRUE(store.save(r));
        Files::writeAtomically(store.audioURL(id), std::string(3200, '\1'));
    }

    void send(std::string body) {
        platform::ScriptMessage message;
        message.name = "korvuCapture";
        message.body = std::move(body);
        message.mainFrame = true;
        message.scheme = "http";
        message.host = "127.0.0.1";
        message.port = 3000;
        delegate->didReceiveScriptMessage(message);
    }

    std::vector<std::string> savedDictationsEvents() const {
        std::vector<std::string> out;
        const std::string prefix =
            "window.dispatchEvent(new CustomEvent('korvu:saved-dictations', {detail: ";
        for (const std::string& s : web->scripts)
            if (s.starts_with(prefix))
                out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 3));
        return out;
    }
};

TEST_F(AppDictation, the_launch_keeps_saved_dictations_privately_and_expires_old_ones) {
    leave(idA, 8 * 24h);
    leave(idB, 1h);
    launchLoaded();
    ASSERT_TRUE(delegate->dictationRecovery);
    EXPECT_EQ(delegate->dictationRecovery->store()->root(), root());
    struct stat info {};
    ASSERT_EQ(::stat(root().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The clean-up at launch dropped the week-old one.
    EXPECT_FALSE(delegate->dictationRecovery->store()->get(idA));
    EXPECT_TRUE(delegate->dictationRecovery->store()->get(idB));
}

TEST_F(AppDictation, the_page_lists_retries_and_forgets_saved_dictations) {
    leave(idA, 1h, 3);
    launchLoaded();
    web->scripts.clear();
    send("saved-dictations");
    std::vector<std::string> events = savedDictationsEvents();
    ASSERT_EQ(events.size(), 1u);
    const nlohmann::json state = nlohmann::json::parse(events[0]);
    ASSERT_EQ(state["items"].size(), 1u);
    EXPECT_EQ(state["items"][0]["id"], idA);
    EXPECT_EQ(state["items"][0]["paused"], true);
    EXPECT_EQ(state["items"][0]["durationMs"], 100);

    // Ids from the page are taken in any case.
    send("retry-saved-dictation:" + Uuid::parse(idA)->uppercased());
    EXPECT_EQ(delegate->dictationRecovery->store()->get(idA)->refusals, 0);
    events = savedDictationsEvents();
    ASSERT_EQ(events.size(), 2u) << "a change of the store is posted";
    EXPECT_NE(events[1].find(R"("paused":false)"), std::string::npos);

    send("forget-saved-dictation:" + Uuid::parse(idA)->uppercased());
    EXPECT_FALSE(delegate->dictationRecovery->store()->get(idA));
    events = savedDictationsEvents();
    EXPECT_EQ(events.back(), R"({"hidden":[],"items":[]})");

    send("forget-saved-dictation:../../etc");
    send("retry-saved-dictation:");
    EXPECT_EQ(savedDictationsEvents().size(), events.size());
}

TEST_F(AppDictation, a_restored_session_that_is_signed_out_wipes_the_saved_dictations) {
    leave(idA, 1h);
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    launch();
    EXPECT_TRUE(delegate->dictationRecovery->store()->get(idA)) << "wiped before the restore";
    loop.advance(restoreLatency);
    loop.runUntilIdle();
    ASSERT_TRUE(delegate->session->restored());
    ASSERT_FALSE(delegate->session->signedIn());
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(AppDictation, the_awaited_pass_ends_the_retry_as_clear_or_as_one_more_failure) {
    leave(idA, 1h);
    launchLoaded();
    dictation::DictationRecovery& recovery = *delegate->dictationRecovery;
    // Without a session no account is confirmed: the pass ends unreachable.
    delegate->failedRetries = 2;
    delegate->awaitedRetryPass = recovery.passNumber() + 2;
    recovery.kick();
    loop.runUntilIdle();
    EXPECT_EQ(delegate->failedRetries, 2) << "a pass before the awaited one counts for nothing";
    loop.advance(2s);
    EXPECT_EQ(delegate->failedRetries, 3);
    EXPECT_EQ(delegate->awaitedRetryPass, std::nullopt);

    recovery.forget(idA);
    delegate->awaitedRetryPass = recovery.passNumber() + 1;
    recovery.kick();
    loop.advance(5s);
    EXPECT_EQ(delegate->failedRetries, 0);
    EXPECT_EQ(delegate->awaitedRetryPass, std::nullopt);
}

} // namespace
} // namespace korvu
