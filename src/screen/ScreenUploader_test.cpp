/*
 * Drives ScreenUploader against an in-process service on a hand-advanced loop, so rules about
 * seconds are checked without real waiting. UploaderBench writes event lines and pictures into a
 * temporary folder, then starts the uploader through enqueue or finish. Its requests land in
 * Service, which records them and replies from a fixed state or from a test's own handler. Tests
 * then compare the recorded requests, the progress and the error finish threw. Files have to be
 * written before a pass is started, and the loop has to be advanced for that pass to run.
 */
#include "core/Error.h"
#include "core/NotificationCenter.h"
#include "core/async/Async.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"
#include "screen/ScreenUploader.h"
#include "service/FakeApiTransport.h"
#include "service/LocalAPI.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu::screen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Request = ScreenUploader::Request;

std::string text(const http::Bytes& b) {
    return std::string(b.begin(), b.end());
}
http::Bytes bytes(const std::string& t) {
    return http::Bytes(t.begin(), t.end());
}

// Random on each call, so a test that compares the order of pictures has to sort the ids first.
std::string pictureId() {
    return "screen:" + Uuid::random().lowercased();
}

// An in-process service on virtual time: records each request and answers through `answer`
// (a body, or throws), after `latency`.
struct Service {
    struct Sent {
        Request request;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Sent> sent;
    // The wait falls between recording a request and answering it, so a request cut short during
    // the wait still counts as sent.
    std::chrono::milliseconds latency{0};
    // Once set, it answers every path, the upload state too. A handler therefore has to return a
    // state itself, or the pass gets a reply it cannot use.
    std::function<std::string(const Request&)> answer;
    // Reply to the state request while no handler is set. Both arrays are present because a state
    // without "thumbnails" fails the pass.
    std::string state = R"({"thumbnails":[],"candidates":[]})";

    // The closure holds a plain pointer to this Service, which must therefore outlive the uploader
    // and stay where it is.
    ScreenUploader::Transport transport() {
        return [this](Request request) { return respond(this, std::move(request)); };
    }

    // A static coroutine rather than a capturing lambda coroutine: self and request are
    // parameters, so they live in the coroutine frame across the wait and do not depend on the
    // closure that started it.
    static Task<http::Bytes> respond(Service* self, Request request) {
        Executor& here = co_await currentExecutor();
        // Stores a copy, as the request is still needed below to choose the reply. The time is
        // virtual, so differences between two entries are exact.
        self->sent.push_back({request, here.clock().monotonicNow()});
        if (self->latency > 0ms)
            co_await sleepFor(self->latency);
        std::string reply;
        if (self->answer)
            reply = self->answer(request);
        else if (request.path.ends_with("/upload-state"))
            reply = self->state;
        else if (request.path.ends_with("/events"))
            reply = "{}";
        co_return bytes(reply);
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const Sent& s : sent)
            out.push_back(s.request.method + " " + s.request.path);
        return out;
    }
    // The pointers lead into sent and dangle once another request is recorded, so call this after
    // the uploader has come to rest.
    std::vector<const Request*> events() const {
        std::vector<const Request*> out;
        for (const Sent& s : sent)
            if (s.request.path.ends_with("/events"))
                out.push_back(&s.request);
        return out;
    }
};

// Member order matters. The uploader is declared last and so destroyed first, while the loop, the
// folder and the service it works with still exist.
struct UploaderBench {
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-screen-upload-"};
    Service service;
    std::shared_ptr<ScreenUploader> uploader;

    // Without an argument the bench's own service answers. With a transport given, service stays
    // unused and its sent list remains empty.
    explicit UploaderBench(ScreenUploader::Transport transport = {}) {
        uploader = ScreenUploader::make("M-1", folder.path(),
                                        transport ? transport : service.transport(), loop);
    }
    // Cancelling alone leaves suspended coroutines behind. Advancing the loop lets them unwind
    // while the service they point to is still there.
    ~UploaderBench() {
        uploader->cancel();
        loop.advance(1min);
    }

    // Replaces the whole file with one line per sequence, both ends included: 0 to 44 gives 45
    // lines. The blanks around each object check that lines are trimmed before sending. The tail
    // gets no newline, so it stands as an unfinished last line.
    void writeLines(std::int64_t from, std::int64_t to, const std::string& tail = "") {
        std::string data;
        for (std::int64_t i = from; i <= to; ++i)
            data += "  {\"id\":\"e\",\"sequence\":" + std::to_string(i) + "}\t\n";
        Files::writeAtomically(folder.path() / "screen-events.jsonl", data + tail);
    }
    void writePicture(const std::string& kind, const std::string& name,
                      const std::string& content = "jpeg bytes") {
        Files::createPrivateDirectory(folder.path() / kind);
        Files::writeAtomically(folder.path() / kind / name, content);
    }

    // Runs finish to its end (virtual time moves on); the error it threw, if any.
    std::exception_ptr finish(std::chrono::seconds within = 40s) {
        // Time moves in steps of 50 ms, so a measured end can be late by up to one step. The bound
        // keeps a finish that hangs from looping for ever.
        TaskHandle<void> done = spawn(loop, uploader->finish());
        for (auto waited = 0ms; !done.isDone() && waited < within; waited += 50ms)
            loop.advance(50ms);
        EXPECT_TRUE(done.isDone());
        // result() rethrows what the task threw. Kept as a pointer, it lets callers compare with
        // nullptr for success or hand it to errorCode.
        try {
            done.result();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    ScreenUploader::Progress progress() {
        TaskHandle<ScreenUploader::Progress> p = spawn(loop, uploader->progress());
        loop.runUntilIdle();
        return p.result();
    }
};

// Gives the code of an Error, -1 for a cancellation and -2 for anything else. The pointer must not
// be null, because rethrowing a null one is undefined. The domain is checked here too, so errors
// from another domain need their own catch, as in the link test.
std::int64_t errorCode(const std::exception_ptr& e, std::string* message = nullptr) {
    try {
        std::rethrow_exception(e);
    } catch (const Error& error) {
        if (message)
            *message = error.message();
        EXPECT_EQ(error.domain(), "Korvu");
        return error.code();
    } catch (const Cancelled&) {
        return -1;
    } catch (...) {
        return -2;
    }
}

TEST(ScreenUploader, AnEmptyFolderNeedsOnlyTheUploadState) {
    UploaderBench b;
    EXPECT_EQ(b.finish(), nullptr);
    EXPECT_EQ(b.service.paths(),
              (std::vector<std::string>{"GET /meetings/M-1/screen/upload-state"}));
    EXPECT_TRUE(b.service.sent[0].request.headers.empty());
    EXPECT_FALSE(b.service.sent[0].request.body);
}

// Batches hold at most 20 lines. With 45 lines and nothing held they start at 0, 20 and 40 and
// carry 20, 20 and 5. With 30 as the last sequence held, sending starts at 31 and the 14 lines up
// to 44 fit into one batch. A null lastSequence counts like a missing one.
TEST(ScreenUploader, SendsTheLinesInBatchesFromWhereTheServiceStands) {
    struct Case {
        const char* name;
        std::string state;
        std::function<std::string(std::int64_t first)> accepted; // reply of a batch
        std::vector<std::int64_t> firsts;
        std::vector<std::size_t> counts;
        std::int64_t events; // progress afterwards
    };
    const Case cases[] = {
        {"nothing held",
         R"({"thumbnails":[],"candidates":[]})",
         [](std::int64_t) { return "{}"; },
         {0, 20, 40},
         {20, 20, 5},
         45},
        {"30 held",
         R"({"lastSequence":30,"thumbnails":[],"candidates":[]})",
         [](std::int64_t) { return R"({"lastSequence":null})"; },
         {31},
         {14},
         45},
        {"the service reports less",
         R"({"lastSequence":null,"thumbnails":[],"candidates":[]})",
         [](std::int64_t) { return R"({"lastSequence":5})"; },
         {0, 20, 40},
         {20, 20, 5},
         45},
        {"the service reports more: the pass still sends what it chose",
         R"({"thumbnails":[],"candidates":[],"other":1})",
         [](std::int64_t first) {
             // Only the batch that starts at 0 is answered with 25. The next one still starts at
             // 20, since the lines of a pass are chosen before its first batch goes out.
             return first == 0 ? R"({"lastSequence":25})" : R"({"lastSequence":null})";
         },
         {0, 20, 40},
         {20, 20, 5},
         45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploaderBench b;
        b.writeLines(0, 44);
        b.service.answer = [&](const Request& r) -> std::string {
            if (r.path.ends_with("/upload-state"))
                return c.state;
            // The header carries the first sequence of the batch, which tells the case which reply
            // to give.
            return c.accepted(std::stoll(r.headers.at("X-Screen-Sequence")));
        };
        EXPECT_EQ(b.finish(), nullptr);
        const std::vector<const Request*> events = b.service.events();
        ASSERT_EQ(events.size(), c.firsts.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Request& r = *events[i];
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.headers.at("Content-Type"), "application/x-ndjson");
            EXPECT_EQ(r.headers.at("X-Screen-Sequence"), std::to_string(c.firsts[i]));
            const std::string body = text(*r.body);
            EXPECT_NE(body.back(), '\n');
            // The body has no closing newline, so the lines number one more than the newlines: 19
            // newlines make 20 lines.
            std::size_t n = 1;
            for (char ch : body)
                n += ch == '\n' ? 1 : 0;
            EXPECT_EQ(n, c.counts[i]);
            // Sent as they stand in the file, less the surrounding blanks.
            EXPECT_EQ(body.substr(0, body.find('\n')),
                      "{\"id\":\"e\",\"sequence\":" + std::to_string(c.firsts[i]) + "}");
        }
        // Progress is the highest sequence sent plus one, as sequences start at 0: 44 gives 45.
        EXPECT_EQ(b.progress().events, c.events);
    }
}

// The higher of the batch's last sequence and the reply's lastSequence counts. The batch ends at
// 19, so an empty reply and a reply of 5 both give 19 + 1 = 20, while 25 gives 26. A low reply
// never pulls progress back.
TEST(ScreenUploader, ABatchReplyDecidesTheSentSequenceWithTheBatch) {
    struct Case {
        const char* reply;
        std::int64_t events;
    };
    for (const Case& c :
         {Case{"{}", 20}, Case{R"({"lastSequence":5})", 20}, Case{R"({"lastSequence":25})", 26}}) {
        SCOPED_TRACE(c.reply);
        UploaderBench b;
        b.writeLines(0, 19);
        b.service.answer = [&](const Request& r) -> std::string {
            return r.path.ends_with("/upload-state") ? b.service.state : c.reply;
        };
        b.uploader->enqueue();
        b.loop.runUntilIdle();
        EXPECT_EQ(b.progress().events, c.events);
    }
}

TEST(ScreenUploader, SendsEachPictureOnceThumbnailsFirst) {
    UploaderBench b;
    // One id the service already holds, one present in both folders, and one that is a thumbnail
    // only.
    const std::string held = pictureId(), both = pictureId(), other = pictureId();
    b.service.state = R"({"thumbnails":[")" + held + R"("],"candidates":[]})";
    b.writePicture("thumbs", held + ".jpg");
    b.writePicture("thumbs", both + ".jpg", "thumbnail");
    b.writePicture("candidates", both + ".jpg", "candidate");
    b.writePicture("thumbs", other + ".jpg");
    // Never sent: another extension, a folder named like a picture, a link, a name that is no
    // event id, a file still being written beside its final name.
    b.writePicture("thumbs", pictureId() + ".png");
    Files::createPrivateDirectory(b.folder.path() / "thumbs" / (pictureId() + ".jpg"));
    // The link leads to a good picture, so it is left out for being a link and not for a missing
    // target.
    fs::create_symlink(b.folder.path() / "thumbs" / (other + ".jpg"),
                       b.folder.path() / "thumbs" / (pictureId() + ".jpg"));
    b.writePicture("thumbs", "x.jpg");
    b.writePicture("thumbs", "." + pictureId() + ".jpg.tmp-0123456789abcdef");
    EXPECT_EQ(b.finish(), nullptr);

    std::vector<std::string> expected = {"GET /meetings/M-1/screen/upload-state"};
    // Pictures go out in name order. The ids have equal length and the same extension, so sorting
    // the ids gives the order of the file names.
    std::vector<std::string> thumbs = {both, other};
    std::sort(thumbs.begin(), thumbs.end());
    for (const std::string& id : thumbs)
        expected.push_back("PUT /meetings/M-1/screen/thumbnails/" + id);
    expected.push_back("PUT /meetings/M-1/screen/candidates/" + both);
    EXPECT_EQ(b.service.paths(), expected);
    for (const auto& s : b.service.sent) {
        if (s.request.method == "PUT") {
            EXPECT_EQ(s.request.headers.at("Content-Type"), "image/jpeg");
        }
    }
    // Both folders hold a file of this name. The content shows that the candidate was read from
    // its own folder and went last.
    EXPECT_EQ(text(*b.service.sent.back().request.body), "candidate");
    // The held thumbnail counts along with the two just sent: 1 + 2 = 3. The candidate is not part
    // of this number.
    EXPECT_EQ(b.progress().thumbnails, 3);
}

TEST(ScreenUploader, ATornLastLineIsSkipped) {
    UploaderBench b;
    b.writeLines(0, 2, "{\"id\":\"e\",\"sequ");
    // A broken line in the middle and a line without an integer sequence are skipped too.
    std::string data = Files::readRegularFile(b.folder.path() / "screen-events.jsonl");
    // So are a line nested without end and one that is not UTF-8: each costs itself only.
    data.insert(0, "not json\n{\"sequence\":1.5}\n\n{\"sequence\":7,\"t\":" +
                       std::string(100000, '[') + "\n{\"sequence\":8,\"t\":\"\xff\"}\n");
    Files::writeAtomically(b.folder.path() / "screen-events.jsonl", data);
    EXPECT_EQ(b.finish(), nullptr);
    // Stops the test here on a wrong count, because the next check reads element 0.
    ASSERT_EQ(b.service.events().size(), 1u);
    EXPECT_EQ(text(*b.service.events()[0]->body),
              "{\"id\":\"e\",\"sequence\":0}\n{\"id\":\"e\",\"sequence\":1}\n{\"id\":\"e\","
              "\"sequence\":2}");
}

TEST(ScreenUploader, AFailedPassAsksForTheStateAgainASecondLater) {
    UploaderBench b;
    b.writeLines(0, 0);
    int states = 0;
    b.service.answer = [&](const Request& r) -> std::string {
        if (r.path.ends_with("/upload-state"))
            return ++states == 1 ? R"({"candidates":[]})" : b.service.state;
        return "{}";
    };
    b.uploader->enqueue();
    b.loop.runUntilIdle();
    b.uploader->enqueue(); // too early: no pass before a second has gone by
    b.loop.advance(999ms);
    EXPECT_EQ(b.service.sent.size(), 1u);
    b.loop.advance(1ms);
    b.uploader->enqueue();
    b.loop.runUntilIdle();
    EXPECT_EQ(b.service.paths(), (std::vector<std::string>{"GET /meetings/M-1/screen/upload-state",
                                                           "GET /meetings/M-1/screen/upload-state",
                                                           "POST /meetings/M-1/screen/events"}));
    // Measured between the two state requests: the failed one and the one that opens the next
    // pass.
    EXPECT_EQ(b.service.sent[1].at - b.service.sent[0].at, 1s);
}

TEST(ScreenUploader, CancelCutsTheRequestShortAndFinishFails) {
    UploaderBench b;
    b.writeLines(0, 44);
    b.service.latency = 10s;
    b.uploader->enqueue();
    // One second into a latency of 10 s, so the state request is recorded but not yet answered.
    b.loop.advance(1s);
    b.uploader->cancel();
    // Long enough for the reply and the batches to have followed. A count still at 1 shows that
    // cancel ended the pass.
    b.loop.advance(30s);
    EXPECT_EQ(b.service.sent.size(), 1u);
    // -1 stands for Cancelled. A finish called after cancel fails without sending anything.
    EXPECT_EQ(errorCode(b.finish()), -1);
    EXPECT_EQ(b.service.sent.size(), 1u);
    // A finish already waiting when cancel comes fails too.
    UploaderBench waiting;
    waiting.writeLines(0, 3);
    waiting.service.latency = 10s;
    TaskHandle<void> done = spawn(waiting.loop, waiting.uploader->finish());
    waiting.loop.advance(2s);
    waiting.uploader->cancel();
    // Far less than what remains of the 10 s latency, so finish has to end through the
    // cancellation and not through a reply.
    waiting.loop.advance(1s);
    ASSERT_TRUE(done.isDone());
    EXPECT_THROW(done.result(), Cancelled);
}

// The default transport's rules, in-process: a refusal becomes the screen context's error, and
// a 401 is announced once per failed request.
TEST(ScreenUploader, RefusalsFailFinishAfterThirtySeconds) {
    struct Case {
        int status;
        bool announces;
    };
    for (const Case& c : {Case{500, false}, Case{401, true}}) {
        SCOPED_TRACE(c.status);
        // Declared before the bench, so that it outlives the uploader whose transport refers to
        // it.
        service::FakeApiTransport fake;
        fake.setHandler([&](const http::Request&) {
            return http::Outcome(service::FakeApiTransport::reply(c.status, "{}"));
        });
        UploaderBench b(ScreenUploader::transportOver(fake));
        int notices = 0;
        NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
            std::string(service::LocalAPI::sessionRejectedNotification),
            [&](const Notification&) { ++notices; });
        b.writeLines(0, 3);
        std::string message;
        const auto start = b.loop.clock().monotonicNow();
        // The limit of 35 s leaves room beyond the 30 s after which finish gives up, so the time
        // checks below see the uploader's own limit.
        const std::exception_ptr failure = b.finish(35s);
        EXPECT_GE(b.loop.clock().monotonicNow() - start, 30s);
        EXPECT_LE(b.loop.clock().monotonicNow() - start, 31s);
        // The HTTP status becomes the error's code. After failed passes finish reports such a
        // failure and not the resume-later message.
        EXPECT_EQ(errorCode(failure, &message), c.status);
        EXPECT_EQ(message,
                  "Korvu API refused the screen context (HTTP " + std::to_string(c.status) + ").");
        const std::vector<service::FakeApiTransport::Sent> sent = fake.sent();
        EXPECT_GE(sent.size(), 29u); // a new pass about every second
        // With 401 the notices match the requests one to one, retries included. With 500 there are
        // none.
        EXPECT_EQ(notices, c.announces ? static_cast<int>(sent.size()) : 0);
        const http::Request& first = sent[0].request;
        ASSERT_EQ(first.headers.size(), 1u);
        EXPECT_EQ(first.headers[0], (http::Header{"X-Korvu-Client", "local"}));
        EXPECT_TRUE(first.url.ends_with("/meetings/M-1/screen/upload-state"));
        EXPECT_EQ(first.timeout, 15s);
    }
}

// The first reply would take 60 s, so at 30 s no pass has failed and there is no error to hand on.
// Finish then throws its own, with code 3 and the resume-later message.
TEST(ScreenUploader, NoPassFailingStillEndsFinishAtThirtySeconds) {
    UploaderBench b;
    b.writeLines(0, 3);
    b.service.latency = 60s; // the first request is still under way
    std::string message;
    EXPECT_EQ(errorCode(b.finish(35s), &message), 3);
    EXPECT_EQ(message, ScreenUploader::resumeLaterMessage);
}

TEST(ScreenUploader, AnEventsFileThatIsALinkFailsThePass) {
    UploaderBench b;
    b.writeLines(0, 3);
    fs::rename(b.folder.path() / "screen-events.jsonl", b.folder.path() / "real.jsonl");
    // The target is a complete events file in the same folder, so nothing but the link itself can
    // fail the pass.
    fs::create_symlink(b.folder.path() / "real.jsonl", b.folder.path() / "screen-events.jsonl");
    const std::exception_ptr failure = b.finish(35s);
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        // ELOOP is what POSIX open reports for a link it was told not to follow. It comes out of
        // finish in its own domain, not turned into a "Korvu" error.
        EXPECT_EQ(e.code(), ELOOP);
    }
    EXPECT_TRUE(b.service.events().empty());
    // A picture folder reached through a link is refused as well.
    UploaderBench linked;
    TemporaryFolder elsewhere("korvu-screen-elsewhere-");
    // The folder behind the link is empty, so the refusal does not depend on finding a picture
    // there.
    fs::create_symlink(elsewhere.path(), linked.folder.path() / "thumbs");
    EXPECT_NE(linked.finish(35s), nullptr);
}

} // namespace
} // namespace korvu::screen
