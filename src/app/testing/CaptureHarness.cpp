/*
 * Runs the capture flow of a real AppDelegate against fakes, in two settings. CaptureHarness
 * builds the delegate itself and sends its requests over loopback HTTP to a fake service;
 * RecordingDriver lends ports to a delegate made elsewhere and answers in memory through Answers.
 * Both drive the flow by toggling capture and then pumping a ManualLoop through pumpAnswering
 * until a condition holds, since capture buffers and network replies arrive from other threads.
 * Both also own a serial capture queue that a test can hold back, and their destructors wait for
 * it to empty, so a hold has to be released before then.
 */
#include "app/testing/CaptureHarness.h"

#include "core/async/Await.h"
#include "core/async/TaskHandle.h"
#include "core/http/HttpError.h"
#include "core/uuid/Uuid.h"
#include "platform/window/FakeWindow.h"
#include "service/Origins.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace korvu::testing {

namespace {

// Parks the queue's worker on a future. The queued job holds only the future, so dropping the
// returned function destroys the promise, which also ends the wait: wait() returns on a broken
// promise where get() would throw. Call the function at most once, as a second set_value throws.
std::function<void()> holdQueue(SerialQueue& queue) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    queue.post([released] { released.wait(); });
    return [release] { release->set_value(); };
}

// The process id and a counter keep roots apart: the second one in process 4242 is
// "korvu-capture-4242-1".
std::filesystem::path freshRoot() {
    static std::atomic<int> counter{0};
    std::filesystem::path root =
        std::filesystem::temp_directory_path() /
        ("korvu-capture-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    // Process ids are reused, so a folder left by an earlier process may have this name.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// Pumps `loop` in real time, virtual time standing, until `done` holds; answers the page
// scripts that wait for a result meanwhile (with `error` when set).
bool pumpAnswering(ManualLoop& loop, platform::FakeWorkspaceWebView* page,
                   const std::function<bool()>& done, std::chrono::milliseconds timeout,
                   const std::optional<std::string>& error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Everything already due runs before the page or the condition is looked at.
        loop.runUntilIdle();
        if (page && !page->pendingResults.empty()) {
            // The callbacks are moved out first because answering one may queue another script,
            // which would change the list during the walk.
            auto pending = std::move(page->pendingResults);
            page->pendingResults.clear();
            for (auto& result : pending)
                result(error ? std::nullopt : std::optional<nlohmann::json>(true), error);
            // An answer may have posted work, so the loop runs again before `done` is asked.
            continue;
        }
        if (done())
            return true;
        // Checked after `done`, so a condition met in the last round still counts as success.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Waits for work from other threads in slices of 20 ms, cut short by the condition or by a
        // new script to answer.
        loop.runUntil([&] { return done() || (page && !page->pendingResults.empty()); },
                      std::chrono::milliseconds(20));
    }
}

// Has to match the delegate's script character for character; reports() skips scripts that start
// differently.
const std::string scriptPrefix = "window.dispatchEvent(new CustomEvent('korvu:capture', {detail: ";

} // namespace

LoopbackTransport::LoopbackTransport(std::string origin)
    : origin_(std::move(origin)), http_(std::make_shared<http::HttpClient>()) {}

// `intercept` sees the request with its original URL. Its error is thrown inside the coroutine, so
// it surfaces where the caller awaits the task.
Task<http::Response> LoopbackTransport::send(http::Request request) {
    if (intercept) {
        if (std::optional<http::Outcome> outcome = intercept(request)) {
            if (auto* error = std::get_if<Error>(&*outcome))
                throw *error;
            co_return std::get<http::Response>(*outcome);
        }
    }
    request.url = origin_ + request.url.substr(service::Origins::api().text.size());
    Task<http::Response> sending = http_.send(std::move(request));
    http::Response response = co_await sending;
    co_return response;
}

// The order matters: the environment and the defaults suite are prepared first, then the routes,
// then the ports, and the delegate is made last from all of them.
CaptureHarness::CaptureHarness(
    const std::function<void(CaptureHarness&, AppDelegate::Ports&)>& adjust)
    : root(freshRoot()), suite("capture-test-" + std::to_string(getpid())),
      sharedTransport(std::make_shared<LoopbackTransport>(service.origin())),
      transport(*sharedTransport) {
    // Stays without a value when the variable was unset, which tells the destructor to unset it
    // again.
    if (const char* old = std::getenv("XDG_CONFIG_HOME"))
        configHome = old;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The suite is named after the process only, so an earlier harness in the same process may
    // have left values in it.
    UserDefaults::removeSuite(suite);
    archive = std::make_shared<audio::NativeRecordingArchive>(root);

    service.route("POST", "/meetings", [this](const service::FakeService::Request&) {
        // Runs on the fake's thread: only the scripted lists are read, under the loop's pumping.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        // A scripted reply goes before the ids and uses none up: with one 503 reply and the id "a"
        // queued, the first creation gets the 503 and the second gets "a".
        if (!meetingReplies.empty()) {
            auto [status, body] = meetingReplies.front();
            meetingReplies.erase(meetingReplies.begin());
            return service::FakeService::Reply::json(status, body);
        }
        std::string id;
        if (!meetingIds.empty()) {
            id = meetingIds.front();
            meetingIds.erase(meetingIds.begin());
        } else {
            id = newMeetingId();
        }
        return service::FakeService::Reply::json(200, nlohmann::json{{"id", id}}.dump());
    });
    // One answered request first, so that the fake's listen loop is parked in accept() before
    // anything can stop it (a stop racing its first accept can leave the join hanging).
    httplib::Client("127.0.0.1", service.port()).Get("/ready");
    // Keeps the "/ready" request out of what requests() returns.
    service.clearRequests();
    service.route("POST", "/meetings/{id}/native", service::FakeService::Reply::json(200, "{}"));
    service.route("POST", "/meetings/{id}/discard", service::FakeService::Reply::json(200, "{}"));

    AppDelegate::CapturePorts given;
    given.permissions = permissions;
    permissions->screenCapture = true;
    given.shareableContent = content;
    given.screenCapture = capture;
    given.devices = std::make_shared<platform::FakeAudioDeviceDirectory>();
    given.hostClock = hostClock;
    given.audioQueue = captureQueue;
    given.defaults = UserDefaults(suite);
    // A plain pointer, valid as long as `sharedTransport`; the upload function below takes a share
    // of its own instead.
    given.service = &transport;
    given.uploadTransport = [session = sharedTransport](service::AudioUploader::Request request) {
        return service::AudioUploadBatch::send(std::move(request), session.get());
    };
    given.bar = bar;

    AppDelegate::Ports ports;
    ports.executor = &loop;
    ports.makeWindow = [] { return std::make_shared<platform::FakeWindow>(); };
    ports.makeWebView = [this] { return page; };
    ports.activity = activity;
    ports.openArchive = [this] { return archive; };
    ports.capture = std::make_shared<AppDelegate::CapturePorts>(
        AppDelegate::CapturePorts::completed(std::move(given)));
    ports.housekeeping = housekeeping;
    // Runs once the defaults are in place, so it can replace any port, but `delegate` is still
    // null here.
    if (adjust)
        adjust(*this, ports);
    // Read after `adjust`, so tests see a replaced set of ports, and before `ports` is moved away.
    capturePorts = ports.capture;
    delegate = AppDelegate::create(std::move(ports));
    // The launch's window step and a workspace page that has loaded, so reports reach it.
    delegate->openMainWindow();
    delegate->loadWorkspace();
    page->completeLast();
    // Drops the scripts sent while the page was opening, so reports() starts with the test's own.
    page->scripts.clear();
}

CaptureHarness::~CaptureHarness() {
    // Let a finish or an upload in flight end before the loop and the fake go.
    if (delegate) {
        // Asks the flow to end, then gives it up to five seconds of pumping; the capture queue is
        // emptied while the delegate still exists.
        delegate->applicationWillTerminate();
        pumpUntil([this] { return !delegate->captureBusy(); }, std::chrono::seconds(5));
        captureQueue->sync([] {});
    }
    delegate.reset();
    // Runs what the delegate left posted, while the members that work may use are still alive.
    loop.runUntilIdle();
    UserDefaults::removeSuite(suite);
    if (configHome)
        setenv("XDG_CONFIG_HOME", configHome->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    // With an error code a folder that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// The script error is passed by reference, so a change made during the pumping applies to the next
// answers.
bool CaptureHarness::pumpUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
    return pumpAnswering(loop, page.get(), done, timeout, pageScriptError);
}

// Virtual time stands still here, so a flow waiting for a timer of the loop runs into the timeout.
bool CaptureHarness::settle(std::chrono::milliseconds timeout) {
    return pumpUntil([this] { return !delegate->captureBusy(); }, timeout);
}

// True means only that the start has ended: a refused start settles too, so check the state or the
// reports for the outcome.
bool CaptureHarness::record() {
    delegate->toggleCapture();
    return settle();
}

bool CaptureHarness::stop() {
    delegate->toggleCapture();
    return settle(std::chrono::seconds(40));
}

// The stream delivers before the clock moves, and 250 ms adds 0.25 to the host clock. With no
// stream only the clock moves.
void CaptureHarness::play(std::chrono::milliseconds duration) {
    if (auto stream = capture->last())
        stream->play(duration);
    hostClock->set(hostClock->nowSeconds() + std::chrono::duration<double>(duration).count());
    drainCaptureQueue();
}

// An empty job run in turn returns once the earlier ones are done. It does not pump the loop, so
// what they posted there waits for the next pump.
void CaptureHarness::drainCaptureQueue() {
    captureQueue->sync([] {});
}

std::function<void()> CaptureHarness::holdCaptureQueue() {
    return holdQueue(*captureQueue);
}

std::vector<PageReport> CaptureHarness::reports() const {
    std::vector<PageReport> out;
    for (const std::string& script : page->scripts) {
        if (script.rfind(scriptPrefix, 0) != 0)
            continue;
        // The 3 is the closing "}))" that ends the detail object, the event and the dispatch call;
        // what is left between is the JSON.
        const std::string json =
            script.substr(scriptPrefix.size(), script.size() - scriptPrefix.size() - 3);
        const nlohmann::json detail = nlohmann::json::parse(json);
        // at() throws on a missing key, so a report with a changed shape fails the test instead of
        // passing as empty.
        out.push_back({detail.at("state").get<std::string>(), detail.at("kind").get<std::string>(),
                       detail.at("message").get<std::string>(), !detail.at("startedAt").is_null()});
    }
    return out;
}

std::optional<PageReport> CaptureHarness::lastReport() const {
    std::vector<PageReport> all = reports();
    if (all.empty())
        return std::nullopt;
    return all.back();
}

std::vector<std::string> CaptureHarness::messages() const {
    std::vector<std::string> out;
    for (const PageReport& report : reports())
        out.push_back(report.message);
    return out;
}

// Matches the end of the path, so "/discard" finds "/meetings/7/discard" for whatever id. The
// length check keeps the subtraction from wrapping on shorter paths.
std::vector<service::FakeService::Request>
CaptureHarness::requests(const std::string& method, const std::string& pathSuffix) const {
    std::vector<service::FakeService::Request> out;
    for (auto& request : service.requests())
        if (request.method == method && request.path.size() >= pathSuffix.size() &&
            request.path.compare(request.path.size() - pathSuffix.size(), pathSuffix.size(),
                                 pathSuffix) == 0)
            out.push_back(request);
    return out;
}

// A missing manifest and one that does not parse both give no value.
std::optional<nlohmann::json> CaptureHarness::manifest(const std::string& id) const {
    const auto path = recordings() / id / audio::NativeRecordingArchive::manifestName;
    if (!std::filesystem::is_regular_file(path))
        return std::nullopt;
    std::ifstream in(path);
    try {
        return nlohmann::json::parse(in);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> CaptureHarness::folders() const {
    std::vector<std::string> out;
    // With an error code a recordings folder that does not exist yet gives an empty list. The
    // order is the file system's, so sort before comparing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(recordings(), ec))
        out.push_back(entry.path().filename().string());
    return out;
}

std::string CaptureHarness::newMeetingId() {
    return Uuid::random().lowercased();
}

// Answers the flow's requests in memory. A held request is suspended on a gate kept in `held`
// until release() or the driver's destructor sets its value, where true means failure.
class RecordingDriver::Answers final : public service::ApiTransport {
public:
    Task<http::Response> send(http::Request request) override {
        // Decided when the request arrives, so a later hold() does not catch one already answered.
        if (holding && request.url.ends_with(*holding)) {
            auto gate = std::make_shared<detail::HandleState<bool>>();
            held.push_back(gate);
            TaskHandle<bool> waiting(gate);
            const bool fail = co_await waiting;
            if (fail)
                throw Error(std::string(http::errorDomain), 7, "Could not connect");
        }
        http::Response response;
        response.status = 200;
        const bool creation = request.method == "POST" && request.url.ends_with("/meetings");
        // Reached only after the gate, so a held creation that fails is not listed in created().
        if (creation)
            created.push_back(nlohmann::json::parse(request.body.begin(), request.body.end()));
        // `nextId` is read after the wait, so nextMeeting() can still change the id of a held
        // creation.
        const std::string body =
            creation ? nlohmann::json{{"id", nextId}}.dump() : std::string("{}");
        response.body.assign(body.begin(), body.end());
        co_return response;
    }

    std::string nextId;
    std::vector<nlohmann::json> created;
    std::optional<std::string> holding;
    std::vector<std::shared_ptr<detail::HandleState<bool>>> held;
};

// The delegate does not exist yet, so the driver keeps a reference to the fixture's pointer; that
// pointer, the loop and the page must outlive the driver.
RecordingDriver::RecordingDriver(const std::shared_ptr<AppDelegate>& delegate, ManualLoop& loop,
                                 platform::FakeWorkspaceWebView* page)
    : permissions(std::make_shared<platform::FakePermissions>()), delegate_(delegate), page_(page),
      loop_(loop), answers_(std::make_shared<Answers>()),
      queue_(std::make_shared<SerialQueue>("example.korvu.capture")) {
    auto clock = std::make_shared<platform::media::FakeHostClock>(1000.0);
    capture = std::make_shared<platform::FakeScreenCapture>(clock);
    permissions->screenCapture = true;
    AppDelegate::CapturePorts ports;
    ports.permissions = permissions;
    ports.shareableContent = std::make_shared<platform::FakeShareableContent>();
    ports.screenCapture = capture;
    ports.devices = std::make_shared<platform::FakeAudioDeviceDirectory>();
    ports.hostClock = clock;
    ports.audioQueue = queue_;
    ports.service = answers_.get();
    ports.uploadExecutor = &loop;
    // Keeps the answers for as long as the ports: the delegate may outlive the driver.
    ports.uploadTransport = [answers =
                                 answers_](service::AudioUploader::Request) -> Task<http::Bytes> {
        throw Error(std::string(http::errorDomain), 7, "Could not connect");
        // Never reached, but it makes the lambda a coroutine, so the error comes out when the task
        // is awaited and not from the call itself.
        co_return http::Bytes{};
    };
    ports_ = std::make_shared<AppDelegate::CapturePorts>(
        AppDelegate::CapturePorts::completed(std::move(ports)));
}

RecordingDriver::~RecordingDriver() {
    // Suspended requests must be answered before the driver goes. Without a delegate there is no
    // flow to settle, so the gates are only opened.
    if (answers_->holding) {
        if (delegate_)
            release(true);
        else
            for (const auto& gate : std::exchange(answers_->held, {}))
                gate->setValue(true);
    }
    queue_->sync([] {});
}

// Reads the fixture's pointer at each use, so a delegate made after the driver is found.
AppDelegate& RecordingDriver::delegate() const {
    if (!delegate_)
        throw std::logic_error("the driver has no delegate yet: make it with ports()");
    return *delegate_;
}

bool RecordingDriver::pumpUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    return pumpAnswering(loop_, page_, done, timeout, std::nullopt);
}

void RecordingDriver::nextMeeting(const std::string& id) {
    answers_->nextId = id;
}

// The id is set before the toggle, since the toggle may lead straight to the creation.
void RecordingDriver::press(const std::string& id) {
    nextMeeting(id);
    delegate().toggleCapture();
}

std::vector<nlohmann::json> RecordingDriver::created() const {
    return answers_->created;
}

// Both conditions are needed, and a start that fails never meets the first, so it returns false
// after the 20 second default.
bool RecordingDriver::record(const std::string& id) {
    press(id);
    return pumpUntil([this] { return delegate().isRecording() && !delegate().captureBusy(); });
}

bool RecordingDriver::stop() {
    delegate().toggleCapture();
    return settle();
}

// Each round gives other threads 5 ms of real time before virtual time moves a second. It gives up
// after 900 rounds, which is 15 virtual minutes and at least 4.5 real seconds.
bool RecordingDriver::settle() {
    for (int round = 0; round < 900; ++round) {
        if (pumpUntil([this] { return !delegate().captureBusy(); }, std::chrono::milliseconds(5)))
            return true;
        loop_.advance(std::chrono::seconds(1));
    }
    return false;
}

std::function<void()> RecordingDriver::holdCaptureQueue() {
    return holdQueue(*queue_);
}

// Replaces an earlier suffix; requests already held stay held until release().
void RecordingDriver::hold(std::string pathSuffix) {
    answers_->holding = std::move(pathSuffix);
}

// Holding ends first, so requests the resumed flow sends go straight through. The list is emptied
// before the gates open, so a second release cannot answer one twice.
bool RecordingDriver::release(bool fail) {
    answers_->holding.reset();
    std::vector<std::shared_ptr<detail::HandleState<bool>>> held;
    held.swap(answers_->held);
    for (const auto& gate : held)
        gate->setValue(fail);
    return settle();
}

} // namespace korvu::testing
