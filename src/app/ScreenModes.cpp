/*
 * Runs the screen tools behind the command-line modes and turns their outcomes into process
 * statuses. The self-test and the replay hand over to the screen module, while the fixture mode
 * renders and prints a one-line summary. The share spike is asynchronous, so it gets a main loop
 * of its own that runs until its coroutine has stored a status and asked the loop to quit.
 */
#include "app/ScreenModes.h"

#include "app/MachinePorts.h"
#include "app/ScreenFixtures.h"
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/windows/HeadlessOnScreenWindows.h"
#include "screen/ScreenReplay.h"
#include "screen/ScreenSelfTest.h"
#include "screen/ShareSpike.h"

#include <cstdio>

namespace korvu {
namespace {

// Buffered output can fail as late as the flush, for example on a full disk. A success whose
// report was lost therefore becomes 1.
int flushed(int status) {
    return std::fflush(stdout) == 0 ? status : 1;
}

// The shared pointers are taken by value, so the coroutine keeps both sources alive while it is
// suspended. A window without an owner or title is listed with empty strings.
Task<screen::ShareSpike::Snapshot> sample(std::shared_ptr<platform::OnScreenWindows> windows,
                                          std::shared_ptr<platform::ShareableContent> content) {
    screen::ShareSpike::Snapshot snapshot;
    Task<std::vector<platform::OnScreenWindow>> listing = windows->onScreenWindows();
    for (const platform::OnScreenWindow& w : co_await listing)
        snapshot.windows.push_back(
            {w.id, w.owner.value_or(""), w.title.value_or(""), w.layer, w.bounds, true});
    Task<std::vector<std::shared_ptr<platform::Display>>> displays = content->displays();
    for (const std::shared_ptr<platform::Display>& d : co_await displays)
        snapshot.displays.push_back(
            {d->displayId(), platform::Rect{{double(d->x()), double(d->y())},
                                            {double(d->width()), double(d->height())}}});
    co_return snapshot;
}

// `status` and `loop` are borrowed and must outlive the coroutine. The status is stored before
// quit(), because the caller reads it as soon as the loop returns.
Task<void> probe(screen::ShareSpike::Probe p, int* status, MainLoop* loop) {
    Task<int> running = screen::ShareSpike::run(std::move(p));
    *status = co_await running;
    loop->quit();
}

} // namespace

int runScreenSelfTestMode(const std::string& folder) {
    return screen::runScreenSelfTest(folder);
}

int runScreenReplayMode(const std::string& directory) {
    return flushed(screen::ScreenReplay::run(directory));
}

int runShareSpikeMode() {
    // The X display's window list and its screen-capture answer; without one the displays alone.
    // What the capture would be given: the X display's window list, displays and screen-capture
    // answer; without one the headless ones.
    const std::shared_ptr<platform::XcbConnection> x = machine::xDisplay();
    std::shared_ptr<platform::OnScreenWindows> windows;
    if (x)
        windows = std::make_shared<platform::X11OnScreenWindows>(x);
    else
        windows = std::make_shared<platform::HeadlessOnScreenWindows>();
    screen::ShareSpike::Probe p;
    p.permitted = machine::permissions(x != nullptr)->screenCapturePreflight();
    // The lambda owns its sources through shared pointers, so it can be called again after this
    // function has moved the probe away. Each call lists windows and displays afresh.
    p.sample = [windows, content = machine::shareableContent()] {
        return sample(windows, content);
    };
    MainLoop loop;
    ScopedMainExecutor main(loop);
    // Counts as a failure until the probe overwrites it.
    int status = 1;
    // The coroutine gets pointers to locals, which works because run() blocks here until probe()
    // quits the loop.
    spawn(loop, probe(std::move(p), &status, &loop));
    loop.run();
    return flushed(status);
}

// A failure while rendering ends as a printed message and status 1, not as an exception leaving
// the mode.
int runScreenRenderFixturesMode(const std::string& folder) {
    try {
        const std::map<std::string, int> counts = ScreenFixtures::render(folder);
        int frames = 0;
        for (const auto& [name, count] : counts)
            frames += count;
        // With eight sequences of six frames this reports 8 and 48.
        std::printf("{\"screenFixtures\":\"rendered\",\"sequences\":%d,\"frames\":%d}\n",
                    int(counts.size()), frames);
        return flushed(0);
    } catch (const std::exception& error) {
        std::printf("Screen fixtures could not be rendered: %s\n", error.what());
        std::fflush(stdout);
        return 1;
    }
}

} // namespace korvu
