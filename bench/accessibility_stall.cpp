// How late the main loop runs while a call reader reads a slow or hung application. Run it
// under scripts/with-desktop --wm: the test GTK window (accessibility_tree_app) poses as Firefox
// showing a Zoom meeting with a roster of 300 rows; the application's call context, readers and
// accessibility port read it as they do in a recording, while a 60 Hz timer on the main loop
// records how late it fires. First the same timer with the window up and no reader (the
// reference), then four phases with the reader: the window answering, answering every request
// 20 ms late, stopped (SIGSTOP), answering again (SIGCONT).
//
//   accessibility_stall [PHASE_SECONDS]   (default 20)
//
// Prints {"answeringMaxMs":…,"slowMaxMs":…,"stoppedMaxMs":…,"p99Ms":…,"referenceMaxMs":…,…}
// last: each phase's longest lateness, the p99 over the four reader phases and the reference's
// own, the reader's ticks that ended in each phase (and in the slow one those its budget cut),
// the largest roster the call log holds, and the longest lateness of the same timer on a thread
// of its own over the reader phases (the machine's share); on stderr each phase's figures and the
// log's reader lines. Exits 1 when the window never comes onto the accessibility bus or the reader
// never ticks, 2 on a bad argument.

#include "Arguments.h"
#include "app/AppPorts.h"
#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "core/async/Await.h"
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "core/files/TemporaryFolder.h"
#include "platform/accessibility/AccessibilityReads.h"
#include "platform/linux/accessibility/testing/TreeApp.h"
#include "platform/linux/windowpictures/X11WindowPictures.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/windowpictures/HeadlessWindowPictures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvu;
using Steady = std::chrono::steady_clock;

constexpr int rosterRows = 300;
constexpr int slowRequestMs = 20;
constexpr auto frame = std::chrono::microseconds(16667);

enum Phase { reference, answering, slow, stopped, resumed, phaseCount, none = phaseCount };
constexpr std::array<const char*, phaseCount> phaseNames{"reference", "answering", "slow",
                                                         "stopped", "resumed"};

// What the reader did in each phase, counted where it reads when each tick ends.
struct TickCounts {
    std::array<std::atomic<int>, phaseCount> ticks{};
    std::array<std::atomic<int>, phaseCount> cut{};
    std::array<std::atomic<double>, phaseCount> longestMs{};
};

// The product's reader, its ticks counted.
class CountingReader final : public call::CallReading {
public:
    CountingReader(std::shared_ptr<call::CallReading> inner, const std::atomic<Phase>& phase,
                   TickCounts& counts)
        : inner_(std::move(inner)), phase_(phase), counts_(counts) {}
    std::string page() const override { return inner_->page(); }
    std::string speakingSource() const override { return inner_->speakingSource(); }
    void begin() override { inner_->begin(); }
    void end() override { inner_->end(); }
    std::shared_ptr<void> switchHold() const override { return inner_->switchHold(); }
    void walkAgain() override { inner_->walkAgain(); }
    call::CallSample tick() override {
        const Steady::time_point started = Steady::now();
        call::CallSample sample = inner_->tick();
        const Phase phase = phase_.load();
        if (phase != none) {
            ++counts_.ticks[phase];
            if (sample.cut)
                ++counts_.cut[phase];
            const double ms =
                std::chrono::duration<double, std::milli>(Steady::now() - started).count();
            if (ms > counts_.longestMs[phase].load())
                counts_.longestMs[phase].store(ms);
        }
        return sample;
    }

private:
    std::shared_ptr<call::CallReading> inner_;
    const std::atomic<Phase>& phase_;
    TickCounts& counts_;
};

struct Run {
    explicit Run(MainLoop& on) : loop(on) {}
    MainLoop& loop;
    std::atomic<Phase> phase{none};
    std::array<std::vector<double>, phaseCount> lateMs;
    TickCounts counts;
    // The timer's schedule: start + k·frame; frames missed while the loop was held are skipped.
    Steady::time_point start;
    std::int64_t frameIndex = 0;
    // The same schedule kept by a thread of its own, which no reader can hold: what it
    // misses, the loaded machine took from the whole process.
    std::array<std::atomic<double>, phaseCount> controlMaxMs{};
    std::atomic<bool> done{false};
};

void control(Run& run) {
    for (std::int64_t k = 1; !run.done.load(); ++k) {
        const Steady::time_point due = run.start + k * frame;
        std::this_thread::sleep_until(due);
        const Steady::time_point now = Steady::now();
        if (const Phase phase = run.phase.load(); phase != none) {
            const double ms = std::chrono::duration<double, std::milli>(now - due).count();
            if (ms > run.controlMaxMs[phase].load())
                run.controlMaxMs[phase].store(ms);
        }
        k = std::max(k, static_cast<std::int64_t>((now - run.start) / frame));
    }
}

void beat(Run& run) {
    const Steady::time_point now = Steady::now();
    const Steady::time_point due = run.start + run.frameIndex * frame;
    if (const Phase phase = run.phase.load(); phase != none)
        run.lateMs[phase].push_back(std::chrono::duration<double, std::milli>(now - due).count());
    run.frameIndex = (now - run.start) / frame + 1;
    run.loop.postAfter(run.start + run.frameIndex * frame - now, [&run] { beat(run); });
}

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double longest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Whether the window's tree is on the bus within `limit`: its application lists a window.
Task<bool> listed(platform::AccessibilityElements& elements, std::int32_t pid,
                  std::chrono::seconds limit) {
    const Steady::time_point until = Steady::now() + limit;
    while (Steady::now() < until) {
        auto read = [&elements, pid] {
            const auto windows = elements.attribute(elements.application(pid), "AXWindows");
            const auto* list =
                windows ? std::get_if<std::vector<platform::AXElement>>(&*windows) : nullptr;
            return list && !list->empty();
        };
        Task<bool> reading = platform::readThrough(elements.readExecutor(), std::move(read));
        if (co_await reading)
            co_return true;
        co_await sleepFor(std::chrono::milliseconds(100));
    }
    co_return false;
}

// The largest roster the call log holds; its reader lines go to stderr.
std::size_t largestRoster(const std::filesystem::path& folder) {
    std::size_t people = 0;
    for (const auto& line :
         call::CallEventStore::wholeLines(folder / call::CallEventStore::fileName)) {
        const nlohmann::json event = nlohmann::json::parse(line.text, nullptr, false);
        if (!event.is_object())
            continue;
        const std::string kind = event.value("kind", "");
        if (kind == "roster" && event.contains("people"))
            people = std::max(people, event["people"].size());
        else if (kind == "reader")
            std::fprintf(stderr, "call log: %s\n", line.text.c_str());
    }
    return people;
}

// Uploads refused at once: the benchmark sends nothing anywhere.
Task<http::Bytes> refuse(std::string, std::string, std::optional<http::Bytes>,
                         call::CallUploader::Headers) {
    throw call::CallUploader::refusal(503);
    co_return http::Bytes{};
}

Task<void> measure(Run& run, platform::testing::TreeApp& app, std::chrono::milliseconds phase,
                   int& status) {
    const std::shared_ptr<platform::AccessibilityElements> elements = machine::accessibility();
    Task<bool> onBus = listed(*elements, app.pid(), std::chrono::seconds(30));
    if (!co_await onBus) {
        std::fprintf(stderr, "the test window never came onto the accessibility bus\n");
        status = 1;
        run.loop.quit();
        co_return;
    }

    run.phase = reference;
    co_await sleepFor(phase);
    run.phase = none;

    // The application's own call context and readers over this desktop.
    const std::shared_ptr<platform::XcbConnection> x = machine::xDisplay();
    call::CallContext::Ports ports;
    ports.windows = std::make_shared<platform::X11OnScreenWindows>(x);
    ports.permissions = machine::permissions(true);
    ports.accessibility = elements;
    std::shared_ptr<platform::WindowPictures> pictures = platform::X11WindowPictures::over(x);
    if (!pictures)
        pictures = std::make_shared<platform::HeadlessWindowPictures>();
    ports.readers = [&run, make = productionCallReaders(run.loop.clock(), std::move(pictures))](
                        const meetings::MeetingWindow& window,
                        const std::string& page) -> std::shared_ptr<call::CallReading> {
        std::shared_ptr<call::CallReading> reader = make(window, page);
        if (!reader)
            return nullptr;
        return std::make_shared<CountingReader>(std::move(reader), run.phase, run.counts);
    };
    ports.transport = refuse;
    const std::shared_ptr<call::CallContext> context =
        call::CallContext::make(std::move(ports), run.loop);
    TemporaryFolder folder("korvu-stall-");
    context->begin("stall-bench", folder.path() / "recording", std::chrono::system_clock::now());

    // Measured from the reader's first tick on.
    const Steady::time_point until = Steady::now() + std::chrono::seconds(30);
    while (!context->ticking() && Steady::now() < until)
        co_await sleepFor(std::chrono::milliseconds(10));
    if (!context->ticking()) {
        std::fprintf(stderr, "the call context found no meeting window to read\n");
        status = 1;
        run.loop.quit();
        co_return;
    }
    run.phase = answering;
    co_await sleepFor(phase);
    app.send("delay " + std::to_string(slowRequestMs));
    run.phase = slow;
    co_await sleepFor(phase);
    app.signal(SIGSTOP);
    run.phase = stopped;
    co_await sleepFor(phase);
    app.send("delay 0");
    app.signal(SIGCONT);
    run.phase = resumed;
    co_await sleepFor(phase);
    run.phase = none;

    Task<void> discarding = context->discard();
    co_await discarding;
    const std::size_t roster = largestRoster(folder.path() / "recording");

    std::vector<double> withReader;
    for (Phase p : {answering, slow, stopped, resumed})
        withReader.insert(withReader.end(), run.lateMs[p].begin(), run.lateMs[p].end());
    for (int p = 0; p < phaseCount; ++p)
        std::fprintf(stderr,
                     "%s: %zu beats, longest %.2f ms, p99 %.2f ms (own thread's longest %.2f "
                     "ms); %d ticks, %d cut, longest tick %.0f ms\n",
                     phaseNames[p], run.lateMs[p].size(), longest(run.lateMs[p]),
                     percentile(run.lateMs[p], 0.99), run.controlMaxMs[p].load(),
                     run.counts.ticks[p].load(), run.counts.cut[p].load(),
                     run.counts.longestMs[p].load());
    const TickCounts& c = run.counts;
    double controlMax = 0;
    for (Phase p : {answering, slow, stopped, resumed})
        controlMax = std::max(controlMax, run.controlMaxMs[p].load());
    std::printf(
        "{\"answeringMaxMs\":%.3f,\"slowMaxMs\":%.3f,\"stoppedMaxMs\":%.3f,"
        "\"resumedMaxMs\":%.3f,\"p99Ms\":%.3f,\"referenceMaxMs\":%.3f,"
        "\"referenceP99Ms\":%.3f,\"answeringTicks\":%d,\"slowTicks\":%d,"
        "\"slowCutTicks\":%d,\"stoppedTicks\":%d,\"resumedTicks\":%d,"
        "\"rosterPeople\":%zu,\"controlMaxMs\":%.3f,\"phaseSeconds\":%.3f}\n",
        longest(run.lateMs[answering]), longest(run.lateMs[slow]), longest(run.lateMs[stopped]),
        longest(run.lateMs[resumed]), percentile(withReader, 0.99), longest(run.lateMs[reference]),
        percentile(run.lateMs[reference], 0.99), c.ticks[answering].load(), c.ticks[slow].load(),
        c.cut[slow].load(), c.ticks[stopped].load(), c.ticks[resumed].load(), roster, controlMax,
        std::chrono::duration<double>(phase).count());
    std::fflush(stdout);
    status = 0;
    run.loop.quit();
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    if (argc > 1) {
        seconds = bench::numberArgument(argv[1]).value_or(-1);
        if (seconds <= 0 || seconds > 3600) {
            std::fprintf(stderr, "usage: accessibility_stall [PHASE_SECONDS]\n");
            return 2;
        }
    }
    // The test window next to this program's build, unless the caller names another.
    setenv("KORVU_TREE_APP", KORVU_TREE_APP, 0);
    platform::testing::TreeApp app(
        "KORVU_TREE_APP", {"Zoom Meeting", "firefox", "--rows=" + std::to_string(rosterRows)});
    if (app.pid() <= 0) {
        std::fprintf(stderr, "the test window did not start\n");
        return 1;
    }
    // Kept for the whole process, like the application's: nothing may resume on a destroyed
    // loop.
    static MainLoop* const loop = new MainLoop();
    ScopedMainExecutor main(*loop);
    Run run(*loop);
    run.start = Steady::now();
    run.frameIndex = 1;
    loop->postAfter(frame, [&run] { beat(run); });
    int status = 1;
    const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds));
    std::thread controller(control, std::ref(run));
    spawn(*loop, measure(run, app, phase, status));
    loop->run();
    run.done = true;
    controller.join();
    return status;
}
