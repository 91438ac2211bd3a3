#include "app/CallProbeModes.h"

#include "call/CallProbe.h"
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/accessibility/HeadlessAccessibilityElements.h"
#include "platform/permissions/HeadlessPermissions.h"
#include "platform/windowpictures/HeadlessWindowPictures.h"
#include "platform/windows/HeadlessOnScreenWindows.h"

#include <cstdio>

namespace korvu {
namespace {

void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Task<void> untilDone(Task<int> probe, int& status, MainLoop& loop) {
    status = co_await std::move(probe);
    loop.quit();
}

// Runs one probe task on a main loop of its own until it ends. The real accessibility and
// window-picture services are not part of this build: the headless ports answer.
template <typename Start> int runProbeTask(Start start) {
    // Kept for the whole process, like the application's: nothing may resume on a destroyed
    // executor.
    static MainLoop* const mainLoop = new MainLoop();
    MainLoop& loop = *mainLoop;
    ScopedMainExecutor main(loop);
    platform::HeadlessPermissions permissions;
    platform::HeadlessOnScreenWindows windows;
    platform::HeadlessAccessibilityElements accessibility;
    platform::HeadlessWindowPictures pictures;
    call::CallProbe::Ports ports{
        permissions, windows, call::CallReaderPorts{accessibility, pictures, SystemClock::shared()},
        call::CallProbe::userDownloads()};
    int status = 0;
    spawn(loop, untilDone(start(ports), status, loop));
    loop.run();
    return status;
}

} // namespace

int runCallProbePixels(const mode::CallProbePixels& mode) {
    return call::CallProbe::pixels(mode.folder, printLine);
}

int runCallProbeRead(const mode::CallProbeRead& mode) {
    return runProbeTask([&](call::CallProbe::Ports ports) {
        return call::CallProbe::read(ports, mode.seconds, printLine);
    });
}

int runCallProbe(const mode::CallProbe& mode) {
    return runProbeTask([&](call::CallProbe::Ports ports) {
        return call::CallProbe::run(ports, mode.folder, mode.anyWindow, printLine);
    });
}

} // namespace korvu
