/*
 * Puts a DictationController on fake devices, a scripted service and virtual time, so a test can
 * take it through a whole dictation. SetUp prepares the texts and default answers, make() builds
 * the controller from ports(), and listen(), play() and finish() then drive it. Requests and audio
 * chunks go through one Script, so script->sent keeps them in a single order, which requests() and
 * uploadedBytes() filter. ports() reads audioInput and adjustPorts when make() calls it, so a test
 * sets them earlier.
 */
#include "dictation/testing/ControllerFixture.h"

#include "core/text/L.h"

namespace korvu::dictation::testing {

FakeDictationPorts::FakeDictationPorts() {
    accessibility->trusted = true;
    frontmost->pid = 77;
}

DictationPorts FakeDictationPorts::dictationPorts() const {
    DictationPorts p;
    p.audioInput = audioInput ? audioInput : microphone;
    p.pasteboards = pasteboards;
    p.keys = keys;
    p.focus = focus;
    p.frontmost = frontmost;
    p.accessibility = accessibility;
    return p;
}

void ControllerFixture::SetUp() {
    L::setLanguage("en");
    L::setPasteKeys("Ctrl + Alt + V");
    DictationController::resetAccessibilityPrompt();
    script->start = loop.clock().monotonicNow();
    service = [](const Script::Sent& s) -> A {
        // Compared whole, so "POST /dictations/srv-1/stop" passes on to the suffix test below.
        // Uploads match none of these cases and get "{}".
        if (s.what == "POST /dictations")
            return A::ok(R"({"id":"srv-1"})");
        if (s.what.ends_with("/stop"))
            return A::ok(R"({"text":"one two three"})");
        if (s.what == "GET /dictations")
            return A::ok("[]");
        return A::ok("{}");
    };
    // Looks `service` up at each request, so a test may replace it in the middle of a dictation.
    script->otherwise = [this](const Script::Sent& s) { return service(s); };
}

void ControllerFixture::TearDown() {
    // Timers due within a second fire while the controller still exists. It is then released
    // before the vectors its callbacks write to.
    loop.advance(std::chrono::seconds(1));
    loop.runUntilIdle();
    controller.reset();
    L::setLanguage("en");
    L::setPasteKeys("Ctrl + Alt + V");
}

DictationPorts ControllerFixture::ports() {
    DictationPorts p = dictationPorts();
    std::shared_ptr<Script> s = script;
    p.call = [s](std::string path, std::string method, std::optional<http::Bytes> body,
                 DictationPorts::Seconds timeout, std::optional<std::string> dictationId) {
        Script::Sent sent;
        sent.what = method + " " + path;
        sent.size = body ? body->size() : 0;
        sent.dictationId = std::move(dictationId);
        sent.timeout = timeout.count();
        return answer(s, std::move(sent));
    };
    p.streamTransport = [s](const std::string& id) -> DictationStream::Transport {
        // This lambda is a coroutine, so `s` and `id` live in the closure and not in the
        // coroutine's frame. Both are used before the first co_await and not after it.
        return [s, id](http::Bytes chunk, std::int64_t offset) -> Task<void> {
            Script::Sent sent;
            sent.what = "upload " + id;
            sent.size = chunk.size();
            sent.offset = offset;
            Task<http::Bytes> sending = answer(s, std::move(sent));
            co_await sending;
        };
    };
    p.ownProcessId = ownPid;
    // Runs last, so a test can override whatever was set above, the service and process id
    // included.
    if (adjustPorts)
        adjustPorts(p);
    return p;
}

void ControllerFixture::make(bool withStore) {
    controller = DictationController::make(ports(), loop);
    if (withStore) {
        store =
            std::make_shared<DictationStore>(folder.path() / "Dictations", "http://127.0.0.1:4318");
        controller->store = store;
    }
    controller->account = [] { return std::optional<std::string>("acct"); };
    controller->onPhase = [this](Phase p) { phases.push_back(p); };
    controller->onMessage = [this](const std::string& m) { messages.push_back(m); };
    controller->onNotice = [this](const std::string& n) { notices.push_back(n); };
    controller->onSaved = [this](const std::string& m) { handedOver.push_back(m); };
}

bool ControllerFixture::drive(const std::function<bool()>& done, std::chrono::milliseconds most) {
    // `done` is tested before the limit, so a condition met on the last step still counts. The
    // limit rounds up to whole steps: 250 ms moves the clock three times, by 300 ms in all.
    for (std::chrono::milliseconds waited{0};; waited += std::chrono::milliseconds(100)) {
        loop.runUntil(done, std::chrono::milliseconds(200));
        if (done())
            return true;
        if (waited >= most)
            return false;
        loop.advance(std::chrono::milliseconds(100));
    }
}

void ControllerFixture::run(Task<void> task) {
    TaskHandle<void> handle = spawn(loop, std::move(task));
    // A failed ASSERT leaves only run(); the caller, such as listen(), goes on with its next
    // statement.
    ASSERT_TRUE(drive([&] { return handle.isDone(); }));
    loop.runUntilIdle();
}

void ControllerFixture::play(int buffers, float amplitude) {
    microphone->play(buffers, 2048, amplitude);
    loop.runUntilIdle();
}

void ControllerFixture::listen(int buffers, bool pastes) {
    run(controller->begin(pastes));
    play(buffers);
}

void ControllerFixture::finish() {
    run(controller->end());
}

std::vector<std::string> ControllerFixture::requests() const {
    std::vector<std::string> out;
    for (const Script::Sent& s : script->sent)
        if (!s.what.starts_with("upload "))
            out.push_back(s.what);
    return out;
}

std::int64_t ControllerFixture::uploadedBytes() const {
    std::int64_t total = 0;
    // Chunks are recorded before they are answered, so one that was refused counts too, and one
    // sent twice counts twice.
    for (const Script::Sent& s : script->sent)
        if (s.what.starts_with("upload "))
            total += static_cast<std::int64_t>(s.size);
    return total;
}

std::optional<std::string> ControllerFixture::clipboardText() const {
    return pasteboards->generalBoard()->string();
}

} // namespace korvu::dictation::testing
