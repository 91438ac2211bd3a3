// The uploader's default transport against the loopback fake service: real HTTP on the shared
// session. The API origin is resolved once per process, hence a program of its own.
#include "core/Error.h"
#include "core/NotificationCenter.h"
#include "core/async/Async.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"
#include "screen/ScreenUploader.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

using namespace std::chrono_literals;
using service::FakeService;

// Made once and never deleted, so it stays up for all tests and for the shared session. The
// variable has to be set before the API origin is first asked for, because the origin is resolved
// only once.
FakeService& service() {
    static FakeService* fake = [] {
        auto* f = new FakeService();
        ::setenv("KorvuAPIURL", f->origin().c_str(), 1);
        return f;
    }();
    return *fake;
}

// The loop is declared before the executor that refers to it, and so is destroyed after it.
struct LoopbackBench {
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-screen-loopback-"};

    LoopbackBench() {
        // The fake is shared by the tests, so earlier requests are cleared to let each test count
        // from zero. This call also sets the origin that the next line checks.
        service().clearRequests();
        EXPECT_EQ(service::Origins::api().text, service().origin());
    }

    // Drives the loop until the task is done or 20 seconds have passed. A timeout is recorded as a
    // failure, but the handle is returned all the same.
    template <typename T> TaskHandle<T> run(Task<T> task) {
        TaskHandle<T> handle = spawn(loop, std::move(task));
        EXPECT_TRUE(loop.runUntil([&] { return handle.isDone(); }, 20s));
        return handle;
    }
};

TEST(ScreenUploaderLocalTransport, SendsLinesAndPicturesToTheService) {
    LoopbackBench b;
    const std::string id = "screen:" + Uuid::random().lowercased();
    std::string lines;
    for (int i = 0; i < 5; ++i)
        lines += "{\"id\":\"" + id + "\",\"sequence\":" + std::to_string(i) + "}\n";
    Files::writeAtomically(b.folder.path() / "screen-events.jsonl", lines);
    Files::createPrivateDirectory(b.folder.path() / "thumbs");
    // The length is given by hand: three raw bytes and the five characters of " jpeg".
    Files::writeAtomically(b.folder.path() / "thumbs" / (id + ".jpg"),
                           std::string("\xFF\xD8\xFF jpeg", 8));
    service().route(
        "GET", "/meetings/{id}/screen/upload-state",
        FakeService::Reply::json(200, R"({"lastSequence":1,"thumbnails":[],"candidates":[]})"));
    service().route("POST", "/meetings/{id}/screen/events",
                    FakeService::Reply::json(200, R"({"lastSequence":4})"));
    service().route("PUT", "/meetings/{id}/screen/thumbnails/{eventId}",
                    FakeService::Reply::json(200, "{}"));

    const std::shared_ptr<ScreenUploader> uploader =
        ScreenUploader::make("8C0A2B6E-1111-4222-8333-944455556666", b.folder.path());
    uploader->enqueue();
    TaskHandle<void> done = b.run(uploader->finish());
    EXPECT_NO_THROW(done.result());

    const std::vector<FakeService::Request> got = service().requests();
    // One question, one batch and one picture; the folder has no "candidates", which adds no
    // request. It is an ASSERT because the lines below index into the list.
    ASSERT_EQ(got.size(), 3u);
    const std::string meeting = "/meetings/8C0A2B6E-1111-4222-8333-944455556666/screen/";
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, meeting + "upload-state");
    EXPECT_EQ(got[0].header("X-Korvu-Client"), "local");
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].path, meeting + "events");
    EXPECT_EQ(got[1].header("Content-Type"), "application/x-ndjson");
    // The sequence of the first line in the batch, one past what the service reported.
    EXPECT_EQ(got[1].header("X-Screen-Sequence"), "2");
    EXPECT_EQ(got[1].header("X-Korvu-Client"), "local");
    // The expected body: the three lines joined by line breaks, with none at the end.
    std::string held;
    for (int i = 2; i < 5; ++i)
        held += (i > 2 ? "\n" : "") +
                ("{\"id\":\"" + id + "\",\"sequence\":" + std::to_string(i) + "}");
    EXPECT_EQ(got[1].body, held);
    EXPECT_EQ(got[2].method, "PUT");
    EXPECT_EQ(got[2].path, meeting + "thumbnails/" + id); // the checked id, as is
    EXPECT_EQ(got[2].header("Content-Type"), "image/jpeg");
    EXPECT_EQ(got[2].body, std::string("\xFF\xD8\xFF jpeg", 8));
}

TEST(ScreenUploaderLocalTransport, RefusalsAndRejectedSessions) {
    LoopbackBench b;
    service().route("GET", "/refused", FakeService::Reply::json(500, R"({"code":"internal"})"));
    service().route("GET", "/rejected", FakeService::Reply::json(401, "{}"));
    int notices = 0;
    NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        std::string(service::LocalAPI::sessionRejectedNotification),
        [&](const Notification&) { ++notices; });
    // The transport is called directly, without an uploader, so the test sees the errors as they
    // are thrown.
    const ScreenUploader::Transport transport = ScreenUploader::localTransport();
    struct Case {
        const char* path;
        int status;
        int notices;
    };
    // The counter is not reset between rows, so the expected notices are running totals and the
    // order of the rows matters: a 500 adds none, the 401 after it adds one.
    for (const Case& c : {Case{"/refused", 500, 0}, Case{"/rejected", 401, 1}}) {
        SCOPED_TRACE(c.path);
        ScreenUploader::Request request{c.path, "GET", std::nullopt, {}};
        TaskHandle<http::Bytes> reply = b.run(transport(std::move(request)));
        try {
            reply.result();
            // Without this, a reply that does not throw would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), "Korvu");
            EXPECT_EQ(e.code(), c.status);
            EXPECT_EQ(e.message(), "Korvu API refused the screen context (HTTP " +
                                       std::to_string(c.status) + ").");
        }
        // Lets whatever is still queued on the loop run before the notices are counted.
        b.loop.runUntilIdle();
        EXPECT_EQ(notices, c.notices);
    }
    // A path that is no path never leaves the machine.
    ScreenUploader::Request bad{"/with space", "GET", std::nullopt, {}};
    TaskHandle<http::Bytes> refused = b.run(transport(std::move(bad)));
    EXPECT_THROW(refused.result(), Error);
    // Only the two requests from the rows above arrived, so the bad path was stopped before
    // sending.
    EXPECT_EQ(service().requests().size(), 2u);
}

} // namespace
} // namespace korvu::screen
