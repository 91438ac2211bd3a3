/*
 * Runs the uploader and its default transport against a fake loopback service inside the test
 * process. All tests share that one service, so SetUp clears its recorded requests, and a test
 * that sets a fault must remove it again. The fixture's loop acts as the main executor and drives
 * tasks through run(), while an observer counts the rejected-session notices. The tests follow
 * lines from the store's file to the service, then check how replies, rejected sessions and broken
 * connections come back to the caller.
 */
#include "call/CallEventStore.h"
#include "call/CallUploader.h"
#include "core/Error.h"
#include "core/NotificationCenter.h"
#include "core/async/ManualLoop.h"
#include "core/files/TemporaryFolder.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using service::FakeService;

// The loopback service of this program; the API origin is resolved once per process, so it
// points there before any test reads it.
FakeService& fake() {
    // Made on the first call and never deleted, so it stays up until the process ends. The
    // variable is overwritten, so a value already set in the environment cannot send the tests
    // elsewhere.
    static FakeService* f = [] {
        auto* made = new FakeService();
        ::setenv("KorvuAPIURL", made->origin().c_str(), 1);
        return made;
    }();
    return *f;
}

class CallUploaderLocalTest : public ::testing::Test {
protected:
    // Declared first because main is built from it and must be destroyed before it.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-call-local-"};
    std::atomic<int> rejected{0};
    NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        std::string(service::LocalAPI::sessionRejectedNotification),
        [this](const Notification&) { ++rejected; });

    void SetUp() override {
        fake().clearRequests();
        // Stops the test if the origin was resolved before fake() set the variable; requests would
        // then go to another address.
        ASSERT_EQ(service::Origins::api().text, fake().origin());
    }

    // Drives the loop until the task ends, for at most 20 s. A failure of the task stays in the
    // handle and is thrown by result(), so callers can inspect it.
    template <typename T> TaskHandle<T> run(Task<T> task) {
        TaskHandle<T> handle = spawn(loop, std::move(task));
        EXPECT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 20s));
        return handle;
    }
};

// The whole road: a store's lines reach the service byte for byte, in batches the service
// checks, a second uploader sends nothing again.
TEST_F(CallUploaderLocalTest, StoreLinesReachTheServiceWhole) {
    fake().addMeeting("meeting-1", "tracks");
    CallEventStore store(folder.path(), "meeting-1");
    // One roster line and 44 captions give 45 lines, sequences 0 to 44, so the last batch is a
    // partial one. The slash and the two-byte UTF-8 name would show any change to the bytes on the
    // way.
    store.roster(0, {{"Ann/B", true}, {"\xD8\xB3", false}}, "meet");
    for (int i = 0; i < 44; ++i)
        store.caption(100 * i, "Ann");
    // The second uploader starts with no memory of the first: it learns the mark 44 from the
    // service, posts nothing and still reports 45.
    for (int round = 0; round < 2; ++round) {
        auto uploader = CallUploader::make("meeting-1", folder.path());
        uploader->enqueue();
        run(uploader->finish()).result();
        EXPECT_EQ(run(uploader->progress()).result(), 45);
    }
    const auto meeting = fake().meeting("meeting-1");
    ASSERT_TRUE(meeting);
    const auto lines = CallEventStore::wholeLines(folder.path() / "call-events.jsonl");
    // Comparing the sizes first catches extra lines at the service, which the loop over the file's
    // lines would miss.
    ASSERT_EQ(meeting->callLines.size(), lines.size());
    for (const auto& line : lines)
        EXPECT_EQ(meeting->callLines.at(line.sequence), line.text);
    EXPECT_EQ(fake().violations(), std::vector<std::string>{});
    std::vector<std::string> heads;
    for (const auto& r : fake().requests())
        heads.push_back(r.method + " " + r.header("X-Call-Sequence").value_or("-"));
    // A dash means the request had no sequence header. The second round adds only its GET.
    EXPECT_EQ(heads, (std::vector<std::string>{"GET -", "POST 0", "POST 20", "POST 40", "GET -"}));
}

TEST_F(CallUploaderLocalTest, RepliesBecomeBodiesOrRefusals) {
    struct Case {
        int status;
        int notices; // rejected-session announcements
    } cases[] = {{200, 0}, {201, 0}, {401, 1}, {404, 0}, {500, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        rejected = 0;
        fake().route("POST", "/r/{n}", FakeService::Reply::json(c.status, R"({"code":"x"})"));
        fake().clearRequests();
        auto transport = CallUploader::localTransport();
        auto handle =
            run(transport("/r/" + std::to_string(c.status), "POST", http::Bytes{'a', '\n', 'b'},
                          {{"Content-Type", "application/x-ndjson"}, {"X-Call-Sequence", "7"}}));
        // Gives a notice still queued on the main loop the chance to run before the count is
        // checked.
        loop.runUntilIdle();
        EXPECT_EQ(rejected.load(), c.notices);
        if (c.status < 300) {
            const auto body = handle.result();
            EXPECT_EQ(std::string(body.begin(), body.end()), R"({"code":"x"})");
        } else {
            try {
                handle.result();
                ADD_FAILURE() << "no refusal";
            } catch (const Error& e) {
                EXPECT_EQ(e.domain(), "Korvu");
                EXPECT_EQ(e.code(), c.status);
                EXPECT_EQ(e.message(), "Korvu API refused the call log (HTTP " +
                                           std::to_string(c.status) + ").");
                // This must stay inside the handler, where current_exception() is the caught
                // error. The error is built from the status alone, so the code in the reply's body
                // does not appear in it.
                EXPECT_EQ(service::LocalAPI::refusal(std::current_exception()),
                          (service::LocalAPI::Refusal{c.status, std::nullopt}));
            }
        }
        const auto requests = fake().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, "a\nb");
        EXPECT_EQ(requests[0].header("X-Korvu-Client"), "local");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/x-ndjson");
        EXPECT_EQ(requests[0].header("X-Call-Sequence"), "7");
    }
}

// A 401 to every request: each failing request announces the rejected session once.
TEST_F(CallUploaderLocalTest, EveryRejectedRequestAnnouncesOnce) {
    fake().route("GET", "/meetings/{id}/call/upload-state",
                 FakeService::Reply::json(401, R"({"code":"signed_out"})"));
    auto uploader = CallUploader::make("signed-out", folder.path());
    for (int pass = 0; pass < 2; ++pass) {
        // Counted before enqueue, so the wait below ends only on a request made by this round.
        const auto before = fake().requests().size();
        uploader->enqueue();
        ASSERT_TRUE(loop.runUntil([&] { return fake().requests().size() > before; }, 10s));
        std::this_thread::sleep_for(1100ms); // the back-off
        loop.runUntilIdle();
    }
    // Seeing a request does not mean its reply has been handled, so the second notice is waited
    // for.
    ASSERT_TRUE(loop.runUntil([&] { return rejected.load() == 2; }, 10s));
    EXPECT_EQ(fake().requests().size(), 2u);
    uploader->cancel();
}

TEST_F(CallUploaderLocalTest, TransportFailuresPassUnchanged) {
    fake().setFaults([](const FakeService::Request&) {
        FakeService::Fault f;
        f.kind = FakeService::Fault::Kind::dropBeforeStore;
        return f;
    });
    auto handle = run(CallUploader::localTransport()("/x", "GET", std::nullopt, {}));
    // The fault applies to every request and the service is shared, so it is removed before the
    // checks, which may fail or throw.
    fake().setFaults({});
    try {
        handle.result();
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        // Refusals made from a status carry the domain "Korvu"; a dropped connection has no status
        // and must keep its own domain.
        EXPECT_NE(e.domain(), "Korvu");
    }
}

} // namespace
} // namespace korvu::call
