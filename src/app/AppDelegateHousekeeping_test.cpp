/*
 * Drives the delegate's background passes (deletion orders, recoveries of recordings left on disk,
 * clean-ups of submitted ones) against a real archive in a temporary folder and an in-process
 * service, on a loop whose time moves when a test advances it. Bench wires these together; a test
 * puts recordings on disk with record(), shapes the service's answers through its fault, delays,
 * deletions and states members, then runs a pass to its end. What happened is read back from four
 * places: the requests the service kept, the capture reports sent to the web view, the plain log
 * lines, and the folders and manifests on disk. Tests that need a pass caught halfway spawn it
 * themselves, hold one answer back and advance the loop into the hold.
 */
#include "app/AppDelegate.h"
#include "app/HousekeepingPorts.h"
#include "app/ScreenRecovery.h"
#include "app/testing/CaptureHarness.h"
#include "app/testing/HeldExecutor.h"
#include "audio/NativeRecordingArchive.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "core/http/HttpClient.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "platform/web/FakeWorkspaceWebView.h"
#include "platform/window/FakeWindow.h"
#include "service/AudioUploadBatch.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using audio::AudioLayout;
using http::Outcome;

// Gives the first header whose name matches in any letter case, or nullopt when there is none. The
// audio route calls value() on the result for the sequence, so a request without that header
// throws there instead of counting as sequence 0.
std::optional<std::string> header(const http::Request& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (http::equalsIgnoringCase(h.name, name))
            return h.value;
    return std::nullopt;
}

// The default body is an empty JSON object, so a bare reply(200) still parses as JSON for a caller
// that reads it.
http::Response reply(int status, const std::string& body = "{}") {
    http::Response response;
    response.status = status;
    response.body.assign(body.begin(), body.end());
    return response;
}

// The path of a request to the API origin, without the origin.
std::string pathOf(const http::Request& r) {
    const std::size_t scheme = r.url.find("://");
    const std::size_t slash = r.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : r.url.substr(slash);
}

// Splits a path that begins with a slash: "/meetings/a/stop" gives meetings, a, stop. A trailing
// slash adds an empty last part.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 1;
    // The comparison includes the end of the string so that "/" yields one empty part. With the
    // paths pathOf() returns, the list therefore has at least one element, which answer() needs
    // for its call to back().
    while (at <= path.size()) {
        const std::size_t next = path.find('/', at);
        out.push_back(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    return out;
}

// An in-process service on virtual time: the deletions list and its acknowledgements, the
// meeting audio routes (keeping what it is sent) and the meeting states. Each answer can be
// held back (cancellably) or replaced by a fault.
class Service final : public service::ApiTransport {
public:
    // What the service knows of one meeting. The audio route moves trackBytes, the upload state
    // reports it, and stops keeps the parsed body of each accepted stop so that a test can check
    // both their number and their content.
    struct Meeting {
        std::optional<std::string> layout; // what the upload state names
        std::int64_t trackBytes = 0;       // per track, received
        std::vector<nlohmann::json> stops;
    };
    // A request as it arrived. It is stored before any hold or fault is applied, so the list also
    // holds requests that were later refused, failed or cancelled.
    struct Sent {
        std::string method;
        std::string path;
        std::string body;
    };

    std::map<std::string, Meeting> meetings; // by meeting id as sent
    // Kept as raw text and not as JSON, so that a test can serve a list that is malformed, of the
    // wrong shape or very deep.
    std::string deletions = "[]";
    std::map<std::string, std::string> states; // GET "/meetings/{id}" bodies
    // Answers ahead of the service; none lets it answer.
    std::function<std::optional<Outcome>(const std::string& method, const std::string& path)> fault;
    // Held back answers, by the route's last segment ("audio", "stop", "deletion-ack", ...).
    std::map<std::string, std::chrono::milliseconds> delays;
    // In order of arrival; a test that wants the latest request reads the back.
    std::vector<Sent> sent;

    // The request is passed on by value, so the coroutine's frame owns its copy while an answer is
    // held back.
    Task<http::Response> send(http::Request request) override { return answer(this, request); }

    // Matches the end of the path. A test narrows the count to one meeting by putting the id in
    // the suffix, as in id + "/upload-state".
    std::size_t count(std::string_view method, std::string_view suffix) const {
        std::size_t n = 0;
        for (const Sent& s : sent)
            if (s.method == method && s.path.ends_with(suffix))
                ++n;
        return n;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const Sent& s : sent)
            out.push_back(s.method + " " + s.path);
        return out;
    }

private:
    // The order here is what the tests lean on: the request is recorded, then held, then answered.
    // A request cancelled during its hold is thus counted in sent but never reaches handle(), so
    // it changes no meeting. Faults and states are read after the hold, so they may still be
    // changed while a request waits.
    static Task<http::Response> answer(Service* self, http::Request request) {
        const std::string path = pathOf(request);
        self->sent.push_back(
            {request.method, path, std::string(request.body.begin(), request.body.end())});
        const std::vector<std::string> parts = segments(path);
        // The key is the last part of the path, which for "/meetings/{id}" is the meeting id
        // itself; the clean-up test holds back one meeting's state that way.
        if (auto delay = self->delays.find(parts.back()); delay != self->delays.end())
            co_await sleepFor(delay->second);
        Outcome outcome = self->handle(request, path, parts);
        // An Error is thrown, as a transport that got no answer would do, while a status such as
        // 500 is returned as an ordinary response. The passes under test have to cope with both.
        if (std::holds_alternative<Error>(outcome))
            throw std::get<Error>(outcome);
        co_return std::get<http::Response>(std::move(outcome));
    }

    Outcome handle(const http::Request& r, const std::string& path,
                   const std::vector<std::string>& parts) {
        // The fault is asked first and for every route. One that returns nullopt lets the service
        // answer as usual, which also makes it usable as a probe that merely notes which requests
        // come by.
        if (fault)
            if (std::optional<Outcome> answer = fault(r.method, path))
                return *answer;
        if (parts.size() == 3 && parts[0] == "devices" && parts[2] == "deletions")
            return reply(200, deletions);
        if (parts.size() == 3 && parts[0] == "meetings" && parts[2] == "deletion-ack")
            return reply(200);
        // The state of a meeting comes from states and not from meetings, so a meeting that can
        // take audio still answers 404 here until a test gives it a state.
        if (parts.size() == 2 && parts[0] == "meetings") {
            auto state = states.find(parts[1]);
            return state == states.end() ? reply(404, R"({"code":"not_found"})")
                                         : reply(200, state->second);
        }
        if (parts.size() != 3 || parts[0] != "meetings")
            return reply(404, R"({"code":"not_found"})");
        // The lookup compares the id as text, letter case included, so a meeting is found only
        // under the exact id it was registered with.
        auto found = meetings.find(parts[1]);
        if (found == meetings.end())
            return reply(404, R"({"code":"not_found"})");
        Meeting& m = found->second;
        if (parts[2] == "upload-state") {
            // The upload is reported as incomplete whatever has been received, and the layout is
            // left out altogether when the meeting names none.
            nlohmann::json body = {{"bytes", m.trackBytes}, {"complete", false}};
            if (m.layout)
                body["audioLayout"] = *m.layout;
            return reply(200, body.dump());
        }
        if (parts[2] == "audio") {
            // A missing layout header compares unequal to "tracks", so such a body is counted as
            // one mixed track.
            const bool tracks = header(r, "X-Audio-Layout") == "tracks";
            // A sequence number counts blocks of 3200 bytes per track, so the offset is per track
            // too. With sequence 2 and a tracks body of 6400 bytes, the offset is 6400 and half
            // the body is added, which leaves trackBytes at 9600.
            const std::int64_t at = std::stoll(header(r, "X-Audio-Sequence").value()) * 3200;
            // A body that starts beyond what has been received is refused as a gap. One that
            // starts at or before that point is taken, and the count is set to where that body
            // ends, not increased by its size, so a block sent twice is not counted twice.
            if (at > m.trackBytes)
                return reply(409, R"({"code":"audio_sequence_gap"})");
            m.trackBytes = at + static_cast<std::int64_t>(r.body.size()) / (tracks ? 2 : 1);
            return reply(200);
        }
        if (parts[2] == "stop") {
            m.stops.push_back(nlohmann::json::parse(std::string(r.body.begin(), r.body.end())));
            return reply(200);
        }
        return reply(404, R"({"code":"not_found"})");
    }
};

// The parts of a capture report that the tests compare. Equality covers the three of them, so a
// right message with the wrong state or kind still fails.
struct Report {
    std::string message;
    std::string state;
    std::string kind;
    bool operator==(const Report&) const = default;
};

// Takes a text key and looks the message up, since the reports carry the translated text and not
// the key.
Report expected(const char* key, const char* state, const char* kind = "info") {
    return {L::t(key), state, kind};
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a Report in a failed
// comparison, in place of raw bytes.
void PrintTo(const Report& r, std::ostream* os) {
    *os << "{" << r.message << ", " << r.state << ", " << r.kind << "}";
}

// Names a recording and where its folder was. The path stays usable after the folder has been
// removed, which is how tests check for the removal.
struct Recording {
    std::string meetingId;
    std::string recordingId;
    std::filesystem::path folder;
};

// Stands in for an upload step. The event is noted after the sleep, so a step cancelled while it
// sleeps leaves no trace, while one that fails is still listed because the note comes before the
// throw. The events vector must outlive the task.
Task<void> sleepThenMaybeFail(std::chrono::milliseconds delay, std::vector<std::string>* events,
                              std::string name, bool fails) {
    co_await sleepFor(delay);
    events->push_back(name);
    if (fails)
        throw Error("Test", 9, name + " failed");
}

// The delegate on virtual time with a temporary archive, the in-process service and a fake
// web view that collects the capture reports.
struct Bench {
    // Declared first and therefore destroyed last, since the executors and the delegate below
    // refer to it.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    // An upload executor a test may hold back, alive as long as the loop runs.
    testing::HeldExecutor heldUploads{loop};
    TemporaryFolder root{"korvu-housekeeping-"};
    Service service;
    std::shared_ptr<platform::FakeWorkspaceWebView> web =
        std::make_shared<platform::FakeWorkspaceWebView>();
    // The archive works in the folder of root, which is declared earlier and so is still there
    // when the archive is destroyed.
    std::shared_ptr<audio::NativeRecordingArchive> store =
        std::make_shared<audio::NativeRecordingArchive>(root.path());
    // Shared with the delegate, so a test can change an uploader, an executor or a hook after the
    // delegate has been made and the next pass uses it.
    std::shared_ptr<AppDelegate::HousekeepingPorts> housekeeping =
        std::make_shared<AppDelegate::HousekeepingPorts>();
    std::shared_ptr<AppDelegate> delegate;
    // Records through the fake capture ports the delegate is made with.
    std::optional<testing::RecordingDriver> recorder;
    std::vector<std::string> plainLines;
    std::vector<std::string> events; // order of the recovery's steps as the fakes see them

    // Whether the delegate's archive opens at its launch; `store` is on disk either way.
    enum class Archive { opens, fails };

    // Builds a launched application: the delegate with fake window and web view, its main window
    // opened and its page loaded. The housekeeping ports are filled in afterwards, through the
    // shared pointer the delegate already holds.
    explicit Bench(Archive archive = Archive::opens) {
        AppDelegate::Ports ports;
        ports.executor = &loop;
        ports.makeWindow = [] { return std::make_shared<platform::FakeWindow>(); };
        // The same web view is handed out on each call, so the one the delegate talks to is the
        // one reports() reads.
        ports.makeWebView = [this] { return web; };
        // In the failing mode the delegate gets no archive, while the tests can still put
        // recordings on disk through store.
        ports.openArchive = [this, archive]() -> std::shared_ptr<audio::NativeRecordingArchive> {
            if (archive == Archive::fails)
                throw Error("POSIX", 13, "Permission denied");
            return store;
        };
        ports.housekeeping = housekeeping;
        // The recorder has to exist before the delegate, because its ports are part of what the
        // delegate is created with.
        recorder.emplace(delegate, loop, web.get());
        ports.capture = recorder->ports();
        delegate = AppDelegate::create(std::move(ports));
        // The launch's window step and a loaded workspace page, which hears the reports.
        delegate->openMainWindow();
        delegate->loadWorkspace();
        web->completeLast();
        // Drops whatever the launch itself sent to the page, so that the reports of a test start
        // from an empty list.
        web->scripts.clear();
        AppDelegate::HousekeepingPorts& hk = *housekeeping;
        hk.transport = &service;
        // Notes an event before handing the audio on to the real batch upload over the in-process
        // service. An empty events list therefore shows that no audio upload was even begun.
        hk.audioTransport = [this](service::AudioUploadRequest request) {
            events.push_back("audio");
            return service::AudioUploadBatch::send(std::move(request), &service);
        };
        // Uploads and removals run on the loop itself, which keeps their order repeatable. A test
        // that needs the uploader to lag replaces this executor with heldUploads.
        hk.uploadExecutor = &loop;
        hk.removalExecutor = &loop;
        hk.plainLog = [this](std::string_view line) { plainLines.emplace_back(line); };
    }

    // The order matters. The five minutes of virtual time let held answers and sleeps, of which
    // the longest here is 5 s, run out while the delegate and the service still exist. The last
    // run of the loop then takes whatever the delegate's destruction has posted.
    ~Bench() {
        recorder.reset();
        loop.advance(5min);
        delegate.reset();
        loop.runUntilIdle();
    }

    audio::NativeRecordingArchive& archive() { return *store; }
    testing::RecordingDriver& driver() { return *recorder; }

    // A recording folder with `blocks` blocks of audio in `layout` and its manifest.
    Recording record(std::int64_t blocks,
                     std::optional<AudioLayout> audioLayout = AudioLayout::tracks,
                     std::optional<AudioLayout> meetingLayout = AudioLayout::tracks,
                     std::string state = "pending") {
        Recording r;
        r.meetingId = Uuid::random().uppercased(); // the service echoes it as sent
        // Kept in lower case so that tests can name the same recording in upper case and check
        // that ids are compared as UUID values and not as text.
        r.recordingId = Uuid::random().lowercased();
        r.folder = archive().create(r.recordingId);
        // A manifest without a layout stands for a mixed file, so the audio is written under that
        // name and at that size.
        const AudioLayout layout = audioLayout.value_or(AudioLayout::mixed);
        // A block is 3200 bytes per track, hence 6400 in a file of two tracks. Three blocks of
        // tracks make 19200 bytes on disk, yet the service ends at 9600 because it counts per
        // track.
        writeAudio(r, layout, blocks * (layout == AudioLayout::tracks ? 6400 : 3200));
        // Two level bytes go with each block, so the file's length matches the audio's.
        std::ofstream levels(r.folder / "levels.bin", std::ios::binary);
        for (std::int64_t i = 0; i < blocks; ++i)
            levels.put(static_cast<char>(40)).put(static_cast<char>(60));
        archive().mark(r.meetingId, r.recordingId, state, audioLayout, meetingLayout);
        Service::Meeting meeting;
        // Only a meeting of two tracks names its layout to the service; for any other the upload
        // state stays silent about it.
        if (meetingLayout == AudioLayout::tracks)
            meeting.layout = "tracks";
        // Registered under the id exactly as written in the manifest, because the service looks
        // meetings up as text.
        service.meetings[r.meetingId] = meeting;
        return r;
    }

    // Truncates what was there, so a test can call it after record() to give the file a length
    // that is not a whole number of blocks. The bytes follow a simple repeating pattern and are
    // not compared.
    void writeAudio(const Recording& r, AudioLayout layout, std::int64_t bytes) {
        std::ofstream out(r.folder / std::string(audio::fileName(layout)),
                          std::ios::binary | std::ios::trunc);
        for (std::int64_t i = 0; i < bytes; ++i)
            out.put(static_cast<char>(i * 7));
    }

    // Reads the state from the archive's own lists, so it shows what a later pass would see. A
    // folder that is in neither list gives "unlisted", and "gone" means that the folder no longer
    // exists either.
    std::string stateOf(const Recording& r) {
        for (const auto& m : archive().pendingRecoveries())
            if (m.recordingId == r.recordingId)
                return m.state;
        for (const auto& m : archive().submittedRecordings())
            if (m.recordingId == r.recordingId)
                return m.state;
        return std::filesystem::exists(r.folder) ? "unlisted" : "gone";
    }

    // The longest a step of the loop took in real time, over every pass run so far: what the
    // main loop of the application would wait on.
    std::chrono::steady_clock::duration longestTurn{};

    // Runs a pass to its end on virtual time.
    template <typename T> T run(Task<T> task) {
        // Advances in steps of 10 ms, at most 100000 of them, so a pass has 1000 s of virtual time
        // before it counts as stuck. The step size is also the precision with which a test can
        // tell when something happened inside a pass.
        TaskHandle<T> handle = spawn(loop, std::move(task));
        for (int i = 0; i < 100000 && !handle.isDone(); ++i) {
            // Measured with the real clock, not the loop's, because the question is how long the
            // work itself blocks. One step may run several pieces of work, so the figure is an
            // upper bound for each of them.
            const auto started = std::chrono::steady_clock::now();
            loop.advance(10ms);
            longestTurn = std::max(longestTurn, std::chrono::steady_clock::now() - started);
        }
        EXPECT_TRUE(handle.isDone());
        return handle.result();
    }
    // The result is the pass's own answer. In these tests it is false when there was nothing it
    // could begin, and true when it began an upload or was put off by a capture start or by
    // another pass.
    bool recoveries() { return run(delegate->processRecoveries()); }
    void deletions() { run(delegate->processDeletions()); }
    void cleanups() { run(delegate->processCleanups()); }

    // Digs the reports out of the scripts run in the page. The JSON starts after the 9 characters
    // of "{detail: " and ends before the three that close the call; scripts without that marker
    // are not reports and are passed over.
    std::vector<Report> reports() const {
        std::vector<Report> out;
        for (const std::string& script : web->scripts) {
            const std::size_t at = script.find("{detail: ");
            if (at == std::string::npos)
                continue;
            std::string json = script.substr(at + 9);
            json.resize(json.size() - 3); // "}))"
            const auto detail = nlohmann::json::parse(json);
            out.push_back({detail["message"], detail["state"], detail["kind"]});
        }
        return out;
    }
    // Compares prefixes, since many log lines end in details that a test does not want to pin
    // down.
    std::size_t linesStarting(std::string_view prefix) const {
        return std::count_if(plainLines.begin(), plainLines.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // The body of a deletions reply with a single order. The inner list of key and value pairs
    // becomes an object, and array() keeps the outer one an array.
    std::string order(const std::string& meetingId, const std::string& recordingId) const {
        return nlohmann::json::array({{{"meetingId", meetingId}, {"recordingId", recordingId}}})
            .dump();
    }
};

// --- Deletions ---

TEST(Deletions, OfflineIsShownOnceAndReadyOnlyAfterIt) {
    Bench b;
    // Five ways of not getting a usable list: no connection, a server error, a refused sign-in, an
    // object in place of the array, and an order whose meeting id is a number. They count as one
    // and the same condition, so a change from one to the next is not news.
    const std::vector<std::optional<Outcome>> failures = {
        Outcome(Error("HTTP", 7, "Could not connect")), Outcome(reply(500)),
        Outcome(reply(401, R"({"code":"unauthorized"})")), Outcome(reply(200, R"({"orders":[]})")),
        Outcome(reply(200, R"([{"meetingId":1,"recordingId":"x"}])"))};
    for (const auto& failure : failures) {
        b.service.fault = [failure](const std::string&, const std::string&) { return failure; };
        b.deletions();
    }
    // Five failed passes leave a single notice.
    EXPECT_EQ(b.reports(), std::vector<Report>{expected("capture.offline", "info")});
    EXPECT_FALSE(b.delegate->deletionsRunning());

    // With the fault gone the service sends its default empty list, which is a valid answer. The
    // first good pass reports ready, the second has nothing to take back and says nothing.
    b.service.fault = {};
    b.deletions();
    b.deletions();
    EXPECT_EQ(b.reports(), (std::vector<Report>{expected("capture.offline", "info"),
                                                expected("capture.ready", "idle")}));
    EXPECT_TRUE(b.delegate->backgroundNotices().empty());
}

TEST(Deletions, NoOfflineNoticeWhileCapturing) {
    Bench b;
    testing::RecordingDriver& driver = b.driver();
    // A start waiting for its meeting.
    driver.hold();
    // With the driver holding, the start stays unfinished, which is the busy state this part of
    // the test needs.
    b.delegate->toggleCapture();
    ASSERT_TRUE(b.delegate->captureBusy());
    b.web->scripts.clear(); // the capture flow's own report
    b.service.fault = [](const std::string&, const std::string&) {
        return std::optional<Outcome>(Error("HTTP", 7, "Could not connect"));
    };
    b.deletions();
    EXPECT_TRUE(b.reports().empty());
    // The failure is not remembered as shown either. That is why the notice still appears below,
    // once the capture is idle and the service fails again.
    EXPECT_TRUE(b.delegate->backgroundNotices().empty());
    // Offline shown while idle, then the service answers during a recording: no "ready".
    ASSERT_TRUE(driver.release(true));
    b.web->scripts.clear();
    b.deletions();
    EXPECT_EQ(b.reports(), std::vector<Report>{expected("capture.offline", "info")});
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    b.web->scripts.clear(); // the recording's own reports
    b.service.fault = {};
    b.deletions();
    EXPECT_TRUE(b.reports().empty());
    // The good answer clears the pending notice even though no "ready" was sent for it, so nothing
    // stale is left for after the recording.
    EXPECT_TRUE(b.delegate->backgroundNotices().empty());
}

// One order per case, each on a fresh bench. The rules it holds: an order for the recording being
// captured waits, any other is carried out even during a recording, an acknowledgement follows
// only a removal, and the "removed" notice needs both an idle capture and an accepted
// acknowledgement.
TEST(Deletions, OrdersTable) {
    enum class Capture { none, busy, stream };
    struct Case {
        const char* name;
        Capture capture;
        bool capturedIsTheOrder; // `directory` names the ordered folder (its id in upper case)
        // When false, the order names a random recording that has no folder here. It still counts
        // as removed and is acknowledged, or the service would go on asking for it.
        bool onThisMac;
        // When false, the order carries "../meetings", which must not end up in the path of a
        // request or cost the folder.
        bool meetingIdIsUuid;
        // The POST is answered with 503 after the folder has gone: the request was made, but
        // neither the acknowledgement nor the notice counts.
        bool ackFails;
        // expected
        bool removed;
        bool acknowledged;
        bool reportsRemoved;
        bool orderInUpperCase = false;
    };
    const Case cases[] = {
        {"plain order", Capture::none, false, true, true, false, true, true, true},
        {"order in upper case", Capture::none, false, true, true, false, true, true, true, true},
        {"not on this computer", Capture::none, false, false, true, false, true, true, true},
        {"meeting id not a UUID", Capture::none, false, true, false, false, false, false, false},
        {"the folder being started", Capture::busy, true, true, true, false, false, false, false},
        {"the folder being recorded", Capture::stream, true, true, true, false, false, false,
         false},
        {"another folder while recording", Capture::stream, false, true, true, false, true, true,
         false},
        {"acknowledgement fails", Capture::none, false, true, true, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        testing::RecordingDriver& driver = b.driver();
        Recording r = b.record(3);
        // A bystander. No case may touch its folder.
        const Recording other = b.record(1);
        // The recording under way: the ordered one (ordered by its id in upper case), or another.
        const std::string live = Uuid::random().lowercased();
        // The handle is turned to the live recording, whose folder is named in lower case while
        // the order will carry the id in upper case. The two match only if they are compared as
        // UUIDs.
        if (c.capture != Capture::none && c.capturedIsTheOrder) {
            r.meetingId = live;
            r.recordingId = Uuid::parse(live)->uppercased();
            r.folder = b.archive().directory(live);
        }
        if (c.capture == Capture::busy) {
            // Its start waits at the registration, its folder made.
            driver.hold("/native");
            driver.press(live);
            // The start has to get as far as making its folder; before that there would be nothing
            // for the order to spare.
            ASSERT_TRUE(driver.pumpUntil([&] { return std::filesystem::exists(r.folder); }));
            ASSERT_TRUE(b.delegate->captureBusy());
        }
        if (c.capture == Capture::stream)
            ASSERT_TRUE(driver.record(live));
        b.web->scripts.clear(); // the capture flow's own reports
        const std::string recordingId = c.onThisMac ? r.recordingId : Uuid::random().lowercased();
        const std::string meetingId = c.meetingIdIsUuid ? r.meetingId : "../meetings";
        b.service.deletions = b.order(meetingId, recordingId);
        // Fails the POST alone, so the list itself can still be fetched and the pass gets as far
        // as the acknowledgement.
        if (c.ackFails)
            b.service.fault = [](const std::string& method, const std::string&) {
                return method == "POST" ? std::optional<Outcome>(reply(503)) : std::nullopt;
            };

        b.deletions();

        // An order for a recording that is not on this computer counts as removed, but the folder
        // made by record() has another id and must stay.
        EXPECT_EQ(std::filesystem::exists(r.folder), !(c.removed && c.onThisMac));
        EXPECT_TRUE(std::filesystem::exists(other.folder));
        // A refused acknowledgement was still sent, so it is counted like an accepted one.
        ASSERT_EQ(b.service.count("POST", "/deletion-ack"), c.ackFails || c.acknowledged ? 1u : 0u);
        if (c.acknowledged || c.ackFails) {
            // The acknowledgement is the last request of a pass with one order, so it is found at
            // the back. It repeats the recording id as it was ordered, in the order's own letter
            // case.
            const Service::Sent& ack = b.service.sent.back();
            EXPECT_EQ(ack.path, "/meetings/" + r.meetingId + "/deletion-ack");
            EXPECT_EQ(nlohmann::json::parse(ack.body),
                      (nlohmann::json{{"deviceId", b.archive().deviceId()},
                                      {"recordingId", recordingId}}));
        }
        const std::vector<Report> reports = b.reports();
        EXPECT_EQ(reports.size(), c.reportsRemoved ? 1u : 0u);
        if (c.reportsRemoved) {
            EXPECT_EQ(reports[0], expected("capture.removed", "info", "success"));
        }
        EXPECT_FALSE(b.delegate->deletionsRunning());

        // Once nothing is captured any more, the skipped order is carried out.
        if (c.capture != Capture::none && c.capturedIsTheOrder) {
            // A start that fails removes its own folder; a finished recording is the order's.
            ASSERT_TRUE(c.capture == Capture::busy ? driver.release(true) : driver.stop());
            // The service still lists the same order, so nothing has to be remembered from the
            // skipped pass; the next one simply finds it again.
            b.deletions();
            EXPECT_FALSE(std::filesystem::exists(r.folder));
            EXPECT_EQ(b.service.count("POST", "/deletion-ack"), 1u);
            EXPECT_EQ(b.reports().back(), expected("capture.removed", "info", "success"));
        }
    }
}

TEST(Deletions, AFailedRemovalIsShownOnceUntilARemovalSucceeds) {
    Bench b;
    const Recording r = b.record(1);
    // The recording id is not a UUID, so no folder can belong to it and the removal fails, while
    // the meeting id is a good one.
    const std::string badOrder = b.order(r.meetingId, "not-a-recording");
    b.service.deletions = badOrder;
    for (int i = 0; i < 3; ++i)
        b.deletions();
    EXPECT_EQ(b.reports(), std::vector<Report>{expected("capture.removeFailed", "error", "error")});
    // An order that could not be carried out is not acknowledged, so it remains listed and is
    // tried again by each pass.
    EXPECT_EQ(b.service.count("POST", "/deletion-ack"), 0u);

    // A successful removal clears it; the next failure is shown again.
    nlohmann::json both = nlohmann::json::parse(b.order(r.meetingId, r.recordingId));
    // The good order comes first and the bad one second, so within one pass the success clears the
    // earlier failure and the failure that follows is news again.
    both.push_back(nlohmann::json::parse(badOrder)[0]);
    b.service.deletions = both.dump();
    b.deletions();
    EXPECT_EQ(b.reports(),
              (std::vector<Report>{expected("capture.removeFailed", "error", "error"),
                                   expected("capture.removed", "info", "success"),
                                   expected("capture.removeFailed", "error", "error")}));
}

TEST(Deletions, ASecondPassWhileOneRunsReturnsAtOnce) {
    Bench b;
    const Recording r = b.record(1);
    b.service.deletions = b.order(r.meetingId, r.recordingId);
    // Keeps the first pass inside its acknowledgement, after its one GET of the list.
    b.service.delays["deletion-ack"] = 5s;
    TaskHandle<void> first = spawn(b.loop, b.delegate->processDeletions());
    b.loop.advance(1s);
    ASSERT_TRUE(b.delegate->deletionsRunning());
    b.deletions();
    // Still a single GET: the second pass ended before asking for the list.
    EXPECT_EQ(b.service.count("GET", "/deletions"), 1u);
    // The recoveries pass of the same tick still runs.
    const Recording pending = b.record(2);
    EXPECT_TRUE(b.recoveries());
    EXPECT_EQ(b.stateOf(pending), "submitted");
    // The passes in between have used some virtual time as well, so another 5 s is sure to outlast
    // the hold.
    b.loop.advance(5s);
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(b.delegate->deletionsRunning());
}

// --- Recoveries ---

TEST(Recoveries, AudioThenLogsThenStopThenSubmitted) {
    // Each case says which logs lie in the folder, which uploads fail, and which steps should
    // follow the audio. The two logs are treated differently: without the screen events the
    // meeting is not stopped and the recording stays pending, while a failed call log is merely
    // logged and the stop goes ahead.
    struct Case {
        const char* name;
        bool screenFile, callFile, screenFails, callFails;
        // When false, the hook for screen events is left unset although the log is on disk. That
        // has to count as a failure, or the meeting would be stopped with its events left behind.
        bool screenHook = true;
        // expected
        std::vector<std::string> steps; // after the audio
        bool stopped;
        // The value expected in the body of the stop. It is sent even when the call log's upload
        // failed, so the stop still states how much the service should have.
        std::optional<std::int64_t> callSequence;
    };
    const Case cases[] = {
        {"audio alone", false, false, false, false, true, {"stop"}, true, std::nullopt},
        {"screen log, no call log",
         true,
         false,
         false,
         false,
         true,
         {"screen", "stop"},
         true,
         std::nullopt},
        {"both logs", true, true, false, false, true, {"screen", "call", "stop"}, true, 41},
        {"call log fails", false, true, false, true, true, {"call", "stop"}, true, 41},
        {"screen log fails", true, true, true, false, true, {"screen"}, false, std::nullopt},
        {"screen log without its uploader",
         true,
         false,
         false,
         false,
         false,
         {},
         false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const Recording r = b.record(25);
        if (c.screenFile)
            std::ofstream(r.folder / "screen-events.jsonl") << "{}\n";
        if (c.callFile)
            std::ofstream(r.folder / "call-events.jsonl") << "{}\n";
        RecoveryUploads& uploads = b.housekeeping->uploads;
        if (c.screenHook)
            uploads.screenEvents = [&b, fails = c.screenFails](std::string, std::filesystem::path) {
                return sleepThenMaybeFail(1s, &b.events, "screen", fails);
            };
        uploads.callLog = [&b, fails = c.callFails](std::string, std::filesystem::path) {
            return sleepThenMaybeFail(1s, &b.events, "call", fails);
        };
        // The number is arbitrary; what matters is that it turns up unchanged in the stop when the
        // folder has a call log, and that the field is absent otherwise.
        uploads.expectedCallSequence = [&b](const std::filesystem::path& folder) {
            b.events.push_back("sequence");
            return std::filesystem::exists(folder / "call-events.jsonl")
                       ? std::optional<std::int64_t>(41)
                       : std::nullopt;
        };
        b.service.delays["stop"] = 10ms;
        // A probe and not a failure: it notes the stop among the other events and returns nothing,
        // so the service still answers. This puts the stop in the same ordered list as the
        // uploads.
        b.service.fault = [&b](const std::string&, const std::string& path) {
            if (path.ends_with("/stop"))
                b.events.push_back("stop");
            return std::optional<Outcome>();
        };

        EXPECT_TRUE(b.recoveries());

        std::vector<std::string> steps;
        // The audio may take several events and the sequence may be asked for at any point, so
        // both are left out and the rest is compared exactly.
        for (const std::string& e : b.events)
            if (e != "audio" && e != "sequence")
                steps.push_back(e);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(b.events.front(), "audio");
        const Service::Meeting& m = b.service.meetings[r.meetingId];
        // Holds for the failing cases too: audio already received is kept even if a later step
        // ends the recovery.
        EXPECT_EQ(m.trackBytes, 25 * 3200);
        EXPECT_EQ(b.stateOf(r), c.stopped ? "submitted" : "pending");
        ASSERT_EQ(m.stops.size(), c.stopped ? 1u : 0u);
        if (c.stopped) {
            // The count is per track: 25 blocks give 80000, half of the 160000 bytes of the tracks
            // file.
            nlohmann::json stop = {{"expectedBytes", 25 * 3200}};
            if (c.callSequence)
                stop["expectedCallSequence"] = *c.callSequence;
            EXPECT_EQ(m.stops[0], stop);
        }
        // The two failures have separate log lines. A failed call log does not count as an
        // unfinished recovery.
        EXPECT_EQ(b.linesStarting("Korvu: the call log did not finish uploading: "),
                  c.callFails ? 1u : 0u);
        EXPECT_EQ(b.linesStarting("Korvu: recovery did not finish: "), c.stopped ? 0u : 1u);
        const std::vector<Report> reports = b.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], expected("capture.recovering", "info"));
        EXPECT_EQ(reports[1], c.stopped ? expected("capture.recovered", "info", "success")
                                        : expected("capture.recoveryRetry", "info"));
        // The running state is cleared after a failure just as after a success; otherwise later
        // passes would take this one for still running.
        EXPECT_FALSE(b.delegate->recoveriesRunning());
        EXPECT_FALSE(b.delegate->recoveryUploading());
        EXPECT_FALSE(b.delegate->recoveringRecording().has_value());
    }
}

TEST(Recoveries, AManifestWithoutLayoutIsSentFromTheMixedFile) {
    Bench b;
    const Recording r = b.record(7, std::nullopt, std::nullopt);
    b.writeAudio(r, AudioLayout::mixed, 7 * 3200 + 3); // a partial last sample is left out
    EXPECT_TRUE(b.recoveries());
    const Service::Meeting& m = b.service.meetings[r.meetingId];
    // 22403 bytes on disk become 22402, the last whole sample of two bytes. The tail need not fill
    // a block of 3200: the last 2 bytes are sent after the seventh block.
    EXPECT_EQ(m.trackBytes, 7 * 3200 + 2);
    ASSERT_EQ(m.stops.size(), 1u);
    EXPECT_EQ(m.stops[0], (nlohmann::json{{"expectedBytes", 7 * 3200 + 2}}));
    EXPECT_EQ(b.stateOf(r), "submitted");
}

// The launch's screen upload: a recovered folder's screen events and pictures reach the
// service before the stop, and the recording ends submitted.
TEST(Recoveries, ScreenEventsAreSentByTheScreenUploader) {
    Bench b;
    const Recording r = b.record(5);
    const std::string id = "screen:" + Uuid::random().lowercased();
    // Two whole lines and a third cut off in the middle, as a crash while writing would leave it.
    // The torn line must not keep the others from being sent.
    std::ofstream(r.folder / "screen-events.jsonl")
        << "{\"id\":\"" << id << "\",\"sequence\":0}\n{\"id\":\"" << id
        << "\",\"sequence\":1}\n{\"torn";
    std::filesystem::create_directory(r.folder / "thumbs");
    std::ofstream(r.folder / "thumbs" / (id + ".jpg")) << "jpeg";
    std::vector<std::string> screen;
    // Answers the screen routes, which the service does not know and would refuse with 404, and
    // writes down what was asked. Other requests pass through, with the stop noted so that its
    // place in the order can be checked.
    b.service.fault = [&](const std::string& method, const std::string& path) {
        if (path.find("/screen/") == std::string::npos) {
            if (path.ends_with("/stop"))
                screen.push_back("stop");
            return std::optional<Outcome>();
        }
        screen.push_back(method + " " + path.substr(path.find("/screen/") + 8));
        // The upload state says that the service has no pictures yet, which is why the one on disk
        // has to be sent.
        return std::optional<Outcome>(reply(
            200, path.ends_with("/upload-state") ? R"({"thumbnails":[],"candidates":[]})" : "{}"));
    };
    AppDelegate::HousekeepingPorts& hk = *b.housekeeping;
    installScreenRecovery(hk.uploads, hk.transport, hk.uploadExecutor);
    EXPECT_TRUE(b.recoveries());
    // Both whole lines go in a single POST, the picture follows its events, and the stop comes
    // after both.
    EXPECT_EQ(screen, (std::vector<std::string>{"GET upload-state", "POST events",
                                                "PUT thumbnails/" + id, "stop"}));
    EXPECT_EQ(b.stateOf(r), "submitted");
    // An upload set before the launch's is kept.
    RecoveryUploads kept;
    bool keptCalled = false;
    kept.screenEvents = [&keptCalled](std::string, std::filesystem::path) {
        keptCalled = true;
        return Task<void>();
    };
    // The null transport and executor are never used, because a hook that is already set is left
    // as it is. Calling the hook below shows that it is still the test's own.
    installScreenRecovery(kept, nullptr, nullptr);
    Task<void> unused = kept.screenEvents("m", "f");
    EXPECT_TRUE(keptCalled);
}

// Two recordings that a pass must leave alone without sending or showing anything: the one being
// recorded, and one whose audio file is a symbolic link.
TEST(Recoveries, SkipsTable) {
    enum class Skip { liveRecording, audioBehindALink };
    for (Skip skip : {Skip::liveRecording, Skip::audioBehindALink}) {
        SCOPED_TRACE(static_cast<int>(skip));
        Bench b;
        Recording r;
        if (skip == Skip::liveRecording) {
            // The recording under way, listed as one to recover; ids compare as values.
            const std::string live = Uuid::random().uppercased();
            ASSERT_TRUE(b.driver().record(live));
            b.web->scripts.clear(); // the recording's own reports
            // Writes a pending manifest for the live recording, so the archive lists it and only
            // the comparison with the current capture can keep the pass away from it.
            b.archive().mark(Uuid::parse(live)->lowercased(), live, "pending", AudioLayout::tracks,
                             AudioLayout::mixed);
            r = Recording{live, live, b.archive().directory(live)};
        } else {
            r = b.record(4);
        }
        if (skip == Skip::audioBehindALink) {
            // The audio is all still there, under another name, and the link leads to it. The pass
            // must refuse it because it is a link and not because the data is missing.
            std::filesystem::rename(r.folder / "tracks.pcm", r.folder / "elsewhere.pcm");
            std::filesystem::create_symlink(r.folder / "elsewhere.pcm", r.folder / "tracks.pcm");
        }
        // Two passes, so that the line expected once below would be counted twice if it were
        // repeated.
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_FALSE(b.recoveries());
        EXPECT_TRUE(b.service.sent.empty()) << ::testing::PrintToString(b.service.paths());
        EXPECT_TRUE(b.reports().empty());
        EXPECT_EQ(b.linesStarting("Korvu: recovery did not finish"), 0u);
        // A recording left alone for good says so once.
        EXPECT_EQ(b.linesStarting("Korvu: recording " + r.recordingId +
                                  " has no audio file whose size can be trusted"),
                  skip == Skip::audioBehindALink ? 1u : 0u);
        EXPECT_EQ(b.stateOf(r), "pending");
    }
}

// A recording killed before its first whole block is finished as a live finish of an empty
// recording would be: its logs on disk are sent, the meeting stopped at zero bytes, the manifest
// marked and later cleaned. A refused stop sets it aside like any other recording's.
TEST(Recoveries, ARecordingEndedBeforeItsFirstBlockIsFinishedEmpty) {
    struct Case {
        const char* name;
        AudioLayout layout;
        // Below one block in each case: 6399 is one byte short of a block of two tracks, and a
        // mixed block would take 3200.
        std::int64_t fileBytes;
        bool stopRefused;
    };
    const Case cases[] = {
        {"empty tracks file", AudioLayout::tracks, 0, false},
        {"part of a tracks block", AudioLayout::tracks, 6399, false},
        {"one byte of a mixed file", AudioLayout::mixed, 1, false},
        {"the service refuses the stop", AudioLayout::tracks, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const Recording r = b.record(0, c.layout, c.layout);
        // Replaces the file that record() made with one of the length under test.
        b.writeAudio(r, c.layout, c.fileBytes);
        std::ofstream(r.folder / "call-events.jsonl") << "{}\n";
        int callUploads = 0;
        RecoveryUploads& uploads = b.housekeeping->uploads;
        // This lambda is a coroutine, so its captures live in the lambda and not in the
        // coroutine's frame. The function stored in uploads has to stay in place until the task
        // has ended.
        uploads.callLog = [&callUploads](std::string, std::filesystem::path) -> Task<void> {
            ++callUploads;
            co_return;
        };
        // Zero is a value and not an absence: the stop below must carry an expected sequence of 0.
        uploads.expectedCallSequence = [](const std::filesystem::path&) {
            return std::optional<std::int64_t>(0);
        };
        if (c.stopRefused)
            b.service.fault = [](const std::string&, const std::string& path) {
                return path.ends_with("/stop")
                           ? std::optional<Outcome>(reply(404, R"({"code":"not_found"})"))
                           : std::nullopt;
            };

        EXPECT_TRUE(b.recoveries());
        // The second pass shows that the recording is closed one way or the other: submitted, or
        // set aside after the refusal. In both cases no second stop or call upload follows.
        const bool again = b.recoveries();

        EXPECT_EQ(b.events, std::vector<std::string>{}) << "no audio request";
        EXPECT_EQ(b.service.count("POST", "/stop"), 1u);
        EXPECT_EQ(callUploads, 1);
        // A refusal leaves the manifest pending and the folder on disk; only this run stops
        // trying.
        if (c.stopRefused) {
            EXPECT_FALSE(again);
            EXPECT_EQ(b.stateOf(r), "pending");
            EXPECT_EQ(b.linesStarting("Korvu: recording " + r.recordingId +
                                      " cannot be finished (Korvu 404"),
                      1u);
            continue;
        }
        EXPECT_FALSE(again);
        ASSERT_EQ(b.service.meetings[r.meetingId].stops.size(), 1u);
        EXPECT_EQ(b.service.meetings[r.meetingId].stops[0],
                  (nlohmann::json{{"expectedBytes", 0}, {"expectedCallSequence", 0}}));
        EXPECT_EQ(b.stateOf(r), "submitted");
        EXPECT_EQ(b.linesStarting("Korvu: recording " + r.recordingId +
                                  " ended before its first block of audio; its meeting is "
                                  "stopped empty"),
                  1u);
        EXPECT_EQ(b.reports().back(), expected("capture.recovered", "info", "success"));
        // The meeting is ready with its audio complete, which is what the clean-up needs to hear
        // before it removes the folder of the empty recording.
        b.service.states[r.meetingId] = R"({"status":"ready","audio":{"complete":true}})";
        b.cleanups();
        EXPECT_EQ(b.stateOf(r), "gone");
    }
}

TEST(Recoveries, WhileAnotherMeetingIsRecordedItIsRecoveredWithoutNotices) {
    Bench b;
    const Recording r = b.record(3);
    ASSERT_TRUE(b.driver().record(Uuid::random().lowercased()));
    b.web->scripts.clear(); // the recording's own reports
    // A recording under way does not put the pass off, unlike a start that is still waiting, which
    // the next test covers. It only silences the notices.
    EXPECT_TRUE(b.recoveries());
    EXPECT_EQ(b.stateOf(r), "submitted");
    EXPECT_TRUE(b.reports().empty());
}

// Pins down the result of a pass that sends nothing: false when there is nothing to recover, true
// when it was merely put off and there may still be work.
TEST(Recoveries, ResultWhenBusyOrNothingToDo) {
    Bench b;
    EXPECT_FALSE(b.recoveries()); // nothing on disk
    const Recording r = b.record(2);
    // A start waiting for its meeting.
    b.driver().hold();
    b.delegate->toggleCapture();
    // Put off by the waiting start: the answer is true, yet nothing has been sent and the
    // recording is still pending.
    EXPECT_TRUE(b.recoveries());
    ASSERT_TRUE(b.driver().release(true));
    EXPECT_TRUE(b.service.sent.empty());
    EXPECT_EQ(b.stateOf(r), "pending");
    // A pass while another one runs returns at once and leaves the running pass's flag alone.
    b.service.delays["audio"] = 5s;
    TaskHandle<bool> first = spawn(b.loop, b.delegate->processRecoveries());
    // Long enough for the first pass to reach its audio request and short of the 5 s for which
    // that is held.
    b.loop.advance(1s);
    ASSERT_TRUE(b.delegate->recoveriesRunning());
    const std::size_t sentByFirst = b.service.sent.size();
    EXPECT_TRUE(b.recoveries());
    EXPECT_TRUE(b.delegate->recoveriesRunning()); // not ours to clear
    EXPECT_EQ(b.service.sent.size(), sentByFirst);
    // Up to 10 s of virtual time, twice the hold on the audio.
    for (int i = 0; i < 1000 && !first.isDone(); ++i)
        b.loop.advance(10ms);
    ASSERT_TRUE(first.isDone());

    // An archive that could not be opened at the launch: nothing to do, whatever is on disk.
    Bench unopened(Bench::Archive::fails);
    // Written through store, so a pending recording really is on disk while the delegate has no
    // archive to find it with.
    unopened.record(2);
    EXPECT_FALSE(unopened.recoveries());
    EXPECT_TRUE(unopened.service.sent.empty());
}

TEST(Recoveries, TheFirstFailureStopsThePassAndIsShownOnce) {
    Bench b;
    b.record(2);
    b.record(3);
    // The order of the list is the archive's, so the test reads it and does not assume that the
    // recording made first is listed first.
    const std::vector<audio::RecordingRecovery> listed = b.archive().pendingRecoveries();
    ASSERT_EQ(listed.size(), 2u);
    const std::string first = listed[0].meetingId, second = listed[1].meetingId;
    // The first recording's audio gets through and its stop alone fails, with a status that speaks
    // of the service and not of this recording.
    b.service.fault = [first](const std::string&, const std::string& path) {
        return path == "/meetings/" + first + "/stop" ? std::optional<Outcome>(reply(500))
                                                      : std::nullopt;
    };
    EXPECT_TRUE(b.recoveries());
    EXPECT_TRUE(b.recoveries());
    // After a failure of the service the second recording is not even asked about, in either pass.
    EXPECT_EQ(b.service.count("GET", second + "/upload-state"), 0u);
    EXPECT_EQ(b.service.count("POST", first + "/stop"), 2u);
    // Logged once per pass but shown once altogether: the log keeps each attempt, the page keeps
    // the condition.
    EXPECT_EQ(b.linesStarting("Korvu: recovery did not finish: Korvu 500: "), 2u);
    EXPECT_EQ(b.reports(), (std::vector<Report>{expected("capture.recovering", "info"),
                                                expected("capture.recoveryRetry", "info")}));

    // Healed: both are recovered; the first success clears the retry notice.
    b.service.fault = {};
    EXPECT_TRUE(b.recoveries());
    EXPECT_EQ(b.archive().pendingRecoveries().size(), 0u);
    // While the retry notice stands, a new attempt does not announce itself, so the third pass
    // begins with the first recording's "recovered". That success clears the notice, and the
    // second recording is then announced in the usual way.
    EXPECT_EQ(b.reports(), (std::vector<Report>{expected("capture.recovering", "info"),
                                                expected("capture.recoveryRetry", "info"),
                                                expected("capture.recovered", "info", "success"),
                                                expected("capture.recovering", "info"),
                                                expected("capture.recovered", "info", "success")}));
    EXPECT_TRUE(b.delegate->backgroundNotices().empty());
}

// Audio that cannot be measured (the user deleted it) fails its own recording, logged and
// shown once; the recordings listed after it are still finished.
TEST(Recoveries, AMissingAudioFileFailsOnlyItsRecording) {
    Bench b;
    b.record(2);
    b.record(3);
    const std::vector<audio::RecordingRecovery> listed = b.archive().pendingRecoveries();
    ASSERT_EQ(listed.size(), 2u);
    // Takes the file from the recording listed first, so that finishing the second one proves the
    // pass went on.
    std::filesystem::remove(b.archive().directory(listed[0].recordingId) / "tracks.pcm");
    EXPECT_TRUE(b.recoveries());
    // The size is needed before anything is asked of the service, so the failure comes before any
    // request for this meeting.
    EXPECT_EQ(b.service.count("GET", listed[0].meetingId + "/upload-state"), 0u);
    EXPECT_EQ(b.service.meetings[listed[1].meetingId].stops.size(), 1u);
    EXPECT_EQ(b.linesStarting("Korvu: recovery did not finish: POSIX 2"), 1u);
    // The failure is shown first. With that notice standing, the second recording's start is not
    // announced, only its success.
    EXPECT_EQ(b.reports(), (std::vector<Report>{expected("capture.recoveryRetry", "info"),
                                                expected("capture.recovered", "info", "success")}));
    const std::vector<audio::RecordingRecovery> left = b.archive().pendingRecoveries();
    // The recording is not set aside, so the next pass tries it and logs the failure again; the
    // file may come back.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].recordingId, listed[0].recordingId);

    // Alone, it fails the pass before any upload begins, as before.
    EXPECT_FALSE(b.recoveries());
    EXPECT_EQ(b.linesStarting("Korvu: recovery did not finish: POSIX 2"), 2u);
}

TEST(Recoveries, ALayoutTheServiceRefusesIsNotTriedAgain) {
    Bench b;
    // A folder of one mixed track for a meeting that takes two, and a sendable one.
    const Recording mixed = b.record(3, AudioLayout::mixed, std::nullopt);
    // The manifest does not name the meeting's layout, so the mismatch only comes to light from
    // the upload state. That is why one GET is expected for this meeting and no stop.
    b.service.meetings[mixed.meetingId].layout = "tracks";
    const Recording fine = b.record(3);
    b.service.fault = [&fine](const std::string&, const std::string& path) {
        return path == "/meetings/" + fine.meetingId + "/stop" ? std::optional<Outcome>(reply(500))
                                                               : std::nullopt;
    };
    // Whichever comes first, the refusal does not stop the pass.
    EXPECT_TRUE(b.recoveries());
    EXPECT_EQ(b.service.count("POST", fine.meetingId + "/stop"), 1u);
    b.service.fault = {};
    // If the failed stop ended the first pass before it got to the mixed recording, the refusal
    // happens in this one. Either way the third pass finds nothing left to do and returns false.
    EXPECT_TRUE(b.recoveries());
    EXPECT_FALSE(b.recoveries());
    EXPECT_EQ(b.service.count("GET", mixed.meetingId + "/upload-state"), 1u);
    EXPECT_EQ(b.service.meetings[mixed.meetingId].stops.size(), 0u);
    EXPECT_EQ(b.stateOf(mixed), "pending");
    EXPECT_EQ(b.stateOf(fine), "submitted");
    EXPECT_EQ(b.linesStarting("Korvu: recording " + mixed.recordingId +
                              " holds one mixed track for a meeting that takes two; it stays on "
                              "this computer"),
              1u);
    EXPECT_TRUE(b.delegate->setAsideRecordings().contains(mixed.recordingId));
    const std::vector<Report> reports = b.reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), expected("capture.recoveryRetry", "info")),
              2); // the refusal's own, and the failed stop's
}

// A failure that belongs to one recording (the service does not know its meeting, or holds more
// of it than its file) sets that recording aside at once: kept on disk, never asked for again in
// this run, logged and shown once, and the recording listed after it is still finished. A failure
// of the service or the network still ends the pass there.
TEST(Recoveries, AFailureOfOneRecordingDoesNotHoldBackTheNext) {
    // The first three concern a single recording, the last two the service or the network as a
    // whole. That difference decides whether the pass goes on to the next recording.
    enum class Fault { meetingNotFound, shorterFile, meetingNotFoundAtStop, outage, serverError };
    struct Case {
        const char* name;
        Fault fault;
        bool setAside;      // the first recording is skipped from then on
        const char* logged; // the first line about it
    };
    const Case cases[] = {
        {"meeting not found", Fault::meetingNotFound, true, "cannot be finished (Korvu 404"},
        {"file shorter than the service's count", Fault::shorterFile, true,
         "cannot be finished (KorvuFile 259: the service holds more audio than is on disk"},
        {"meeting not found at the stop", Fault::meetingNotFoundAtStop, true,
         "cannot be finished (Korvu 404"},
        {"outage", Fault::outage, false, "recovery did not finish: HTTP"},
        {"server error", Fault::serverError, false, "recovery did not finish: Korvu 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.record(2);
        b.record(2);
        const std::vector<audio::RecordingRecovery> listed = b.archive().pendingRecoveries();
        ASSERT_EQ(listed.size(), 2u);
        const std::string bad = listed[0].meetingId, good = listed[1].meetingId;
        // Turns a listed manifest into the handle the helpers take, since which of the two
        // recordings comes first is known only from the list.
        const auto asRecording = [&b](const audio::RecordingRecovery& m) {
            return Recording{m.meetingId, m.recordingId, b.archive().directory(m.recordingId)};
        };
        const Recording first = asRecording(listed[0]), second = asRecording(listed[1]);
        switch (c.fault) {
        case Fault::meetingNotFound:
            b.service.meetings.erase(bad);
            b.service.fault = [bad](const std::string&, const std::string& path) {
                return path.starts_with("/meetings/" + bad + "/")
                           ? std::optional<Outcome>(reply(404, R"({"code":"meeting_not_found"})"))
                           : std::nullopt;
            };
            break;
        case Fault::shorterFile:
            // The service claims 12800 bytes per track, while the two blocks on disk hold 6400.
            // There is nothing to send that would make the two agree.
            b.service.meetings[bad].trackBytes = 4 * 3200; // a tail lost in a power cut
            break;
        case Fault::meetingNotFoundAtStop:
            // Upload state and audio are answered as usual, so this case fails at the very end of
            // the recovery and must be sorted the same way as one that fails at the start.
            b.service.fault = [bad](const std::string&, const std::string& path) {
                return path == "/meetings/" + bad + "/stop"
                           ? std::optional<Outcome>(reply(404, R"({"code":"meeting_not_found"})"))
                           : std::nullopt;
            };
            break;
        case Fault::outage:
            b.service.fault = [bad](const std::string&, const std::string& path) {
                return path.starts_with("/meetings/" + bad + "/")
                           ? std::optional<Outcome>(Error("HTTP", 7, "Could not connect"))
                           : std::nullopt;
            };
            break;
        case Fault::serverError:
            b.service.fault = [bad](const std::string&, const std::string& path) {
                return path.starts_with("/meetings/" + bad + "/")
                           ? std::optional<Outcome>(reply(503, R"({"code":"unavailable"})"))
                           : std::nullopt;
            };
            break;
        }
        // Virtual time, so the limit checked below is about the waits the upload chose and not
        // about the speed of the machine.
        const auto started = b.loop.clock().monotonicNow();
        EXPECT_TRUE(b.recoveries());
        const auto took = b.loop.clock().monotonicNow() - started;
        const std::size_t firstQueries = b.service.count("GET", bad + "/upload-state");
        EXPECT_EQ(b.stateOf(first), "pending");
        // A recording set aside is logged under its own id and a general failure without one. The
        // sum is checked so that exactly one of the two forms appears.
        EXPECT_EQ(b.linesStarting("Korvu: recording " + listed[0].recordingId + " " +
                                  std::string(c.logged)) +
                      b.linesStarting("Korvu: " + std::string(c.logged)),
                  1u)
            << ::testing::PrintToString(b.plainLines);
        if (c.setAside) {
            // Given up at once, not at the upload's 30-second limit.
            EXPECT_LT(took, 5s);
            EXPECT_LE(firstQueries, 1u);
            EXPECT_EQ(b.stateOf(second), "submitted");
            EXPECT_EQ(b.service.meetings[good].stops.size(), 1u);
            EXPECT_EQ(b.linesStarting("Korvu: recording " + listed[1].recordingId +
                                      " recovered: 2 blocks"),
                      1u);
            // Later passes neither ask for it nor say it again.
            EXPECT_FALSE(b.recoveries());
            EXPECT_FALSE(b.recoveries());
            EXPECT_EQ(b.service.count("GET", bad + "/upload-state"), firstQueries);
            EXPECT_EQ(b.linesStarting("Korvu: recording " + listed[0].recordingId), 1u);
            EXPECT_TRUE(b.delegate->setAsideRecordings().contains(listed[0].recordingId));
            const std::vector<Report> reports = b.reports();
            EXPECT_EQ(std::count(reports.begin(), reports.end(),
                                 expected("capture.recoveryRetry", "info")),
                      1);
            EXPECT_TRUE(std::filesystem::exists(b.archive().directory(listed[0].recordingId)));
        } else {
            // The pass ended at the first recording, so the second has not been asked about and
            // neither is set aside; a later pass may take both.
            EXPECT_EQ(b.stateOf(second), "pending");
            EXPECT_EQ(b.service.count("GET", good + "/upload-state"), 0u);
            EXPECT_TRUE(b.delegate->setAsideRecordings().empty());
            // Healed: both are finished on the next pass.
            b.service.fault = {};
            EXPECT_TRUE(b.recoveries());
            EXPECT_EQ(b.stateOf(first), "submitted");
            EXPECT_EQ(b.stateOf(second), "submitted");
        }
    }
}

// Documents from disk and from the service without bounds: a manifest of 50 MB, one of nested
// brackets, and replies nested far deeper than any of the service's. Each is refused without
// building it, the recording listed beside it is still finished, and no step of the main loop
// waits long on any of them.
TEST(Recoveries, OversizeAndDeepDocumentsAreRefusedWithoutHoldingTheLoop) {
    enum class Where { none, manifest, deletionsReply, uploadStateReply };
    struct Case {
        const char* name;
        Where where;
        std::size_t bytes;
        bool nested; // brackets all the way down, or a long flat array
    };
    // The first case has nothing out of bounds and gives the time to compare the others with.
    // Sizes are in bytes of text, so 20000 nested means 10000 opening brackets and as many closing
    // ones.
    const Case cases[] = {
        {"nothing out of bounds (the floor)", Where::none, 0, false},
        {"a manifest of 50 MB", Where::manifest, 50u << 20, true},
        {"a small manifest nested 10000 deep", Where::manifest, 20000, true},
        {"a deletions reply nested 4 MB deep", Where::deletionsReply, 4u << 20, true},
        {"an upload state nested 1 MB deep", Where::uploadStateReply, 1u << 20, true},
        {"an upload state of 4 MB of numbers", Where::uploadStateReply, 4u << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        std::string text;
        // The brackets match, so the text is well-formed JSON and has to be refused for its depth
        // or size, not for a syntax error. At 4 MB it is about two million levels deep.
        if (c.nested) {
            text.assign(c.bytes / 2, '[');
            text.append(c.bytes / 2, ']');
        } else {
            // Numbers of eight digits, each followed by a comma, until the size is reached. The
            // closing "0]" follows the last comma, so this text is well-formed as well.
            text = "[";
            while (text.size() < c.bytes)
                text += "12345678,";
            text += "0]";
        }
        const Recording fine = b.record(2);
        std::optional<Recording> broken;
        switch (c.where) {
        case Where::none:
            break;
        case Where::manifest: {
            broken = b.record(2);
            // Overwrites the manifest in place; the folder and its audio remain as they were.
            std::ofstream(broken->folder / "recovery.json", std::ios::binary | std::ios::trunc)
                << text;
            break;
        }
        case Where::deletionsReply:
            b.service.deletions = text;
            break;
        case Where::uploadStateReply:
            broken = b.record(2);
            b.service.fault = [&broken, &text](const std::string&, const std::string& path) {
                return path == "/meetings/" + broken->meetingId + "/upload-state"
                           ? std::optional<Outcome>(reply(200, text))
                           : std::nullopt;
            };
            break;
        }
        b.longestTurn = {};
        b.deletions();
        b.recoveries();
        // The second pass would repeat the log line of the refused recording if it had not been
        // set aside; a single line is expected below.
        b.recoveries();
        EXPECT_EQ(b.stateOf(fine), "submitted");
        if (c.where == Where::manifest)
            EXPECT_EQ(b.archive().pendingRecoveries().size(), 0u); // skipped, not listed
        if (c.where == Where::uploadStateReply) {
            // Set aside: an answer about this meeting that cannot be read.
            EXPECT_EQ(b.stateOf(*broken), "pending");
            EXPECT_EQ(b.linesStarting("Korvu: recording " + broken->recordingId +
                                      " cannot be finished (KorvuJSON 4: the data is not valid "
                                      "JSON: "),
                      1u);
            // The error names the place, never the document.
            for (const std::string& line : b.plainLines)
                EXPECT_EQ(line.find("[[[["), std::string::npos) << line.substr(0, 200);
        }
        // A list that cannot be read is treated as no answer at all, the same as a lost
        // connection.
        if (c.where == Where::deletionsReply)
            EXPECT_EQ(b.reports().front(), expected("capture.offline", "info"));
        const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(b.longestTurn);
        // Puts the measured time in the test report, so that the cases can be compared with the
        // first even when they pass.
        RecordProperty(std::string("longestTurnMs ") + c.name, std::to_string(longest.count()));
        EXPECT_LT(longest, 250ms) << "the longest step of the main loop";
    }
}

// A deletion of the recording under recovery, at each step of it: the recovery ends quietly
// and none of its later steps runs against the removed folder.
TEST(Recoveries, ADeletionCancelsTheRecoveryAtEachStep) {
    // The recovery runs these steps in this order. One of them is made slow, the loop is advanced
    // into it, and the deletion order then arrives.
    for (const std::string step : {"audio", "screen", "call", "stop"}) {
        SCOPED_TRACE(step);
        Bench b;
        const Recording r = b.record(30);
        std::ofstream(r.folder / "screen-events.jsonl") << "{}\n";
        std::ofstream(r.folder / "call-events.jsonl") << "{}\n";
        RecoveryUploads& uploads = b.housekeeping->uploads;
        // The step under test takes 5 s and the others 10 ms, so the recovery is sure to be found
        // in the slow one. The audio and the stop are requests, so they are slowed by the
        // service's delays instead.
        const auto slow = [&b, step](const std::string& name) {
            return step == name ? 5000ms : 10ms;
        };
        uploads.screenEvents = [&b, slow](std::string, std::filesystem::path) {
            return sleepThenMaybeFail(slow("screen"), &b.events, "screen", false);
        };
        uploads.callLog = [&b, slow](std::string, std::filesystem::path) {
            return sleepThenMaybeFail(slow("call"), &b.events, "call", false);
        };
        if (step == "audio")
            b.service.delays["audio"] = 5s;
        if (step == "stop")
            b.service.delays["stop"] = 5s;
        // The order names the recording in upper case, so the pass has to recognise the one under
        // recovery by UUID value.
        b.service.deletions = b.order(r.meetingId, Uuid::parse(r.recordingId)->uppercased());

        TaskHandle<bool> recovery = spawn(b.loop, b.delegate->processRecoveries());
        b.loop.advance(step == "audio"    ? 1s
                       : step == "screen" ? 1100ms
                       : step == "call"   ? 1200ms
                                          : 1300ms);
        // Confirms that the recovery was caught halfway; otherwise the rest would pass without
        // testing a cancellation.
        ASSERT_FALSE(recovery.isDone());
        ASSERT_EQ(b.delegate->recoveringRecording(), r.recordingId);
        b.deletions();
        for (int i = 0; i < 1000 && !recovery.isDone(); ++i)
            b.loop.advance(10ms);
        ASSERT_TRUE(recovery.isDone());
        // An upload had begun, so the pass answers true although it was cancelled.
        EXPECT_TRUE(recovery.result());

        EXPECT_FALSE(std::filesystem::exists(r.folder));
        EXPECT_EQ(b.service.count("POST", "/deletion-ack"), 1u);
        // The steps after the held one. Their events are noted when they finish, so a count of 0
        // after the whole recovery has ended shows that they never completed.
        const std::vector<std::string> later = step == "audio"
                                                   ? std::vector<std::string>{"screen", "call"}
                                               : step == "screen" ? std::vector<std::string>{"call"}
                                                                  : std::vector<std::string>{};
        for (const std::string& s : later)
            EXPECT_EQ(std::count(b.events.begin(), b.events.end(), s), 0) << s;
        // The service records a request before holding it, so the stop that was cancelled is still
        // counted, once.
        EXPECT_EQ(b.service.count("POST", "/stop"), step == "stop" ? 1u : 0u);
        // The message is evaluated only when the check fails, and then there is at least one line
        // for front() to return.
        EXPECT_TRUE(b.plainLines.empty()) << b.plainLines.front();
        // Neither "recovered" nor the retry notice: the cancelled recovery says nothing more, and
        // the last word is the deletion's.
        EXPECT_EQ(b.reports(),
                  (std::vector<Report>{expected("capture.recovering", "info"),
                                       expected("capture.removed", "info", "success")}));
        EXPECT_FALSE(b.delegate->recoveriesRunning());
        EXPECT_FALSE(b.delegate->recoveryUploading());
        EXPECT_TRUE(b.delegate->backgroundNotices().empty());
        EXPECT_FALSE(std::filesystem::exists(r.folder)); // nothing wrote it back
    }
}

// The page's forget request for the recording under recovery: its folder goes only once the
// uploader has stopped, and the recovery ends quietly.
TEST(Recoveries, AForgetRequestRemovesTheFolderOnlyOnceTheUploadHasStopped) {
    Bench b;
    testing::HeldExecutor& uploads = b.heldUploads;
    // Moves the uploader onto an executor that the test can stall, separate from the loop that
    // handles the request to forget.
    b.housekeeping->uploadExecutor = &uploads;
    const Recording r = b.record(30);
    b.service.delays["audio"] = 5s;
    TaskHandle<bool> recovery = spawn(b.loop, b.delegate->processRecoveries());
    b.loop.advance(1s);
    ASSERT_EQ(b.delegate->recoveringRecording(), r.recordingId);

    // From here the uploader cannot act on a cancel, so a removal that did not wait for it would
    // show at once.
    uploads.hold();
    b.delegate->forgetRecordings(Uuid::parse(r.recordingId)->uppercased());
    b.loop.runUntilIdle();
    // A pause in real time between two runs of the loop gives a removal that came too early, on
    // whatever thread, the chance to show itself.
    std::this_thread::sleep_for(50ms);
    b.loop.runUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(r.folder)); // the uploader has not taken the cancel

    uploads.release();
    ASSERT_TRUE(b.loop.runUntil([&] { return !std::filesystem::exists(r.folder); }));
    for (int i = 0; i < 1000 && !recovery.isDone(); ++i)
        b.loop.advance(10ms);
    ASSERT_TRUE(recovery.isDone());
    EXPECT_EQ(b.service.count("POST", "/stop"), 0u);
    EXPECT_TRUE(b.plainLines.empty());
    // Forgetting is not reported as a removal, unlike an order from the service; the start of the
    // recovery remains the only report.
    EXPECT_EQ(b.reports(), std::vector<Report>{expected("capture.recovering", "info")});
    EXPECT_FALSE(std::filesystem::exists(r.folder)); // nothing wrote it back
}

TEST(Recoveries, CancelRecoveryComparesIdsAsUuids) {
    Bench b;
    const Recording r = b.record(30);
    b.service.delays["audio"] = 5s;
    TaskHandle<bool> recovery = spawn(b.loop, b.delegate->processRecoveries());
    b.loop.advance(1s);
    EXPECT_FALSE(b.delegate->cancelRecovery(Uuid::random().lowercased()));
    // Text that is not a UUID matches nothing and is answered with false, not with an exception.
    EXPECT_FALSE(b.delegate->cancelRecovery("not-a-uuid"));
    EXPECT_TRUE(b.delegate->cancelRecovery(Uuid::parse(r.recordingId)->uppercased()));
    for (int i = 0; i < 1000 && !recovery.isDone(); ++i)
        b.loop.advance(10ms);
    ASSERT_TRUE(recovery.isDone());
    EXPECT_EQ(b.service.count("POST", "/stop"), 0u);
    // A cancel by itself gives nothing up: the recording stays pending for a later pass and no
    // failure is logged.
    EXPECT_EQ(b.stateOf(r), "pending");
    EXPECT_TRUE(b.plainLines.empty());
    EXPECT_FALSE(b.delegate->cancelRecovery(r.recordingId)); // none under way
}

// --- Clean-ups ---

TEST(Cleanups, ReplyTable) {
    struct Case {
        const char* reply; // null: the request fails
        int status;
        bool removed;
    };
    // A folder is removed when the status code is 200 and the meeting is either "deleted",
    // whatever its audio, or "ready" with complete being the boolean true. Anything else keeps it:
    // another letter case, the string "true", a missing or null audio, a body that is not an
    // object, and a "deleted" that comes with a 404 or 500.
    const Case cases[] = {
        {R"({"status":"ready","audio":{"complete":true}})", 200, true},
        {R"({"status":"ready","audio":{"complete":true},"other":[1]})", 200, true},
        {R"({"status":"deleted","audio":{"complete":false}})", 200, true},
        {R"({"status":"deleted"})", 200, true},
        {R"({"status":"ready","audio":{"complete":false}})", 200, false},
        {R"({"status":"ready"})", 200, false},
        {R"({"status":"ready","audio":null})", 200, false},
        {R"({"status":"ready","audio":{}})", 200, false},
        {R"({"status":"ready","audio":{"complete":"true"}})", 200, false},
        {R"({"status":"ready","audio":true})", 200, false},
        {R"({"status":"processing","audio":{"complete":true}})", 200, false},
        {R"({"status":"Ready","audio":{"complete":true}})", 200, false},
        {R"({"audio":{"complete":true}})", 200, false},
        {R"({"status":null})", 200, false},
        {R"(["ready"])", 200, false},
        {"not json", 200, false},
        {R"({"status":"deleted"})", 404, false},
        {R"({"status":"deleted"})", 500, false},
        {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply ? c.reply : "transport failure");
        Bench b;
        const Recording r = b.record(1, AudioLayout::tracks, AudioLayout::tracks, "submitted");
        b.service.fault = [c](const std::string&, const std::string&) {
            if (!c.reply)
                return std::optional<Outcome>(Error("HTTP", 7, "Could not connect"));
            return std::optional<Outcome>(reply(c.status, c.reply));
        };
        b.cleanups();
        // One request and no more, so a failed answer is not tried again within the pass.
        EXPECT_EQ(b.service.paths(), std::vector<std::string>{"GET /meetings/" + r.meetingId});
        EXPECT_EQ(std::filesystem::exists(r.folder), !c.removed);
        EXPECT_TRUE(b.reports().empty());
        EXPECT_FALSE(b.delegate->cleanupRunning());
    }
}

TEST(Cleanups, SparesTheCapturedAndTheRecoveredAndNeverSendsABadMeetingId) {
    Bench b;
    // The recording under way, its manifest read as submitted.
    const std::string live = Uuid::random().lowercased();
    ASSERT_TRUE(b.driver().record(live));
    // Written over the live recording's manifest so that the clean-up finds it listed as submitted
    // and has to spare it for being captured.
    b.archive().mark(live, live, "submitted", AudioLayout::tracks, AudioLayout::tracks);
    const Recording captured{live, live, b.archive().directory(live)};
    // The recording whose audio the recoveries pass is uploading, its manifest written over on
    // disk as submitted; and a copy of it named in capitals, the same recording as a UUID value,
    // whose removal would take the uploading folder with it.
    const Recording recovering = b.record(1);
    b.service.delays["audio"] = 5s;
    TaskHandle<bool> recovery = spawn(b.loop, b.delegate->processRecoveries());
    b.loop.advance(1s);
    ASSERT_EQ(b.delegate->recoveringRecording(), recovering.recordingId);
    ASSERT_TRUE(b.delegate->recoveryUploading());
    b.archive().mark(recovering.meetingId, recovering.recordingId, "submitted", AudioLayout::tracks,
                     AudioLayout::tracks);
    const std::string twin = Uuid::parse(recovering.recordingId)->uppercased();
    b.archive().create(twin);
    b.archive().mark(recovering.meetingId, twin, "submitted", AudioLayout::tracks,
                     AudioLayout::tracks);
    // The service would let this meeting's folders go, so what keeps them during the first
    // clean-up is the recovery under way and nothing else.
    b.service.states[recovering.meetingId] = R"({"status":"deleted"})";
    const Recording badId = b.record(1, AudioLayout::tracks, AudioLayout::tracks, "submitted");
    const Recording done = b.record(1, AudioLayout::tracks, AudioLayout::tracks, "submitted");
    const Recording pending = b.record(1);
    // The manifest is written by hand, with a meeting id that would lead out of the meetings path
    // if it were put into a request.
    audio::RecordingRecovery manifest{"x/../../settings",  badId.recordingId,  "submitted", 1,
                                      AudioLayout::tracks, AudioLayout::tracks};
    std::ofstream(badId.folder / "recovery.json", std::ios::trunc) << manifest.encode();
    b.service.states[done.meetingId] = R"({"status":"deleted"})";
    // Any path that still carries the dots, plain or encoded, is told "deleted". Sending the bad
    // id would therefore cost the folder and fail the test, not just add a request.
    b.service.fault = [](const std::string&, const std::string& path) {
        return path.find("..") != std::string::npos || path.find("%2E") != std::string::npos
                   ? std::optional<Outcome>(reply(200, R"({"status":"deleted"})"))
                   : std::nullopt;
    };
    int expired = 0;
    std::chrono::system_clock::time_point at;
    b.housekeeping->expireSavedDictations = [&](std::chrono::system_clock::time_point now) {
        ++expired;
        at = now;
    };

    // The meetings the clean-up asked about (the recovery's own requests have longer paths).
    const auto asked = [&b] {
        std::vector<std::string> out;
        // Two parts means "/meetings/{id}", the one form the clean-up asks for; the upload state,
        // audio and stop have three.
        for (const Service::Sent& sent : b.service.sent)
            if (sent.method == "GET" && segments(sent.path).size() == 2)
                out.push_back(sent.path);
        return out;
    };

    const auto before = b.loop.clock().wallNow();
    b.cleanups();
    ASSERT_FALSE(recovery.isDone());
    // Of the submitted recordings one is asked about. The captured one, the one under recovery
    // with its twin, and the one with the bad id are passed over before any request.
    EXPECT_EQ(asked(), std::vector<std::string>{"/meetings/" + done.meetingId});
    EXPECT_FALSE(std::filesystem::exists(done.folder));
    for (const Recording* kept : {&captured, &recovering, &badId, &pending})
        EXPECT_TRUE(std::filesystem::exists(kept->folder));
    EXPECT_TRUE(std::filesystem::exists(b.archive().directory(twin)));
    EXPECT_EQ(expired, 1);
    // The hook gets the loop's wall time. The pass starts within the first 10 ms step, which sets
    // the upper bound.
    EXPECT_TRUE(at >= before && at <= before + 10ms);

    // Once its recovery has ended, the recovered recording is asked about like any other.
    for (int i = 0; i < 1000 && !recovery.isDone(); ++i)
        b.loop.advance(10ms);
    ASSERT_TRUE(recovery.isDone());
    b.cleanups();
    const std::string recovered = "/meetings/" + recovering.meetingId;
    // The recovered path appears twice because the recording and its twin are two folders of the
    // same meeting, and each is asked about by itself.
    EXPECT_EQ(asked(),
              (std::vector<std::string>{"/meetings/" + done.meetingId, recovered, recovered}));
    EXPECT_FALSE(std::filesystem::exists(recovering.folder));
    EXPECT_FALSE(std::filesystem::exists(b.archive().directory(twin)));

    // Dictations expire also while a clean-up runs: one held on its meeting's state.
    const Recording slow = b.record(1, AudioLayout::tracks, AudioLayout::tracks, "submitted");
    // Keyed by the meeting id, the last part of the path the clean-up asks for, so no other
    // meeting's answer is held.
    b.service.delays[slow.meetingId] = 5s;
    TaskHandle<void> held = spawn(b.loop, b.delegate->processCleanups());
    b.loop.advance(1s);
    ASSERT_TRUE(b.delegate->cleanupRunning());
    const int expiredBefore = expired;
    const std::size_t sentBefore = b.service.sent.size();
    b.cleanups();
    // The overlapping clean-up still expires dictations but sends nothing, so the expiry comes
    // before the check for a pass already running.
    EXPECT_EQ(expired, expiredBefore + 1);
    EXPECT_EQ(b.service.sent.size(), sentBefore);
    b.loop.advance(5s);
    EXPECT_TRUE(held.isDone());
}

} // namespace
} // namespace korvu
