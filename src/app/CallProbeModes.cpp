#include "app/CallProbeModes.h"

#include "app/MachinePorts.h"
#include "call/CallProbe.h"
#include "call/ReaderPictures.h"
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/screenshot/X11Screenshotter.h"
#include "platform/linux/windowpictures/X11WindowPictures.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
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

// Windows may be listed where the X display can be read; the rest as on a machine without a
// permission service.
class ProbePermissions final : public platform::Permissions {
public:
    explicit ProbePermissions(bool screen) : screen_(screen) {}
    bool screenCapturePreflight() const override { return screen_; }
    platform::MicrophoneAuthorization microphoneAuthorization() const override {
        return headless_.microphoneAuthorization();
    }
    Task<bool> requestMicrophoneAccess() override { return headless_.requestMicrophoneAccess(); }
    bool requestScreenCaptureAccess() override { return screen_; }

private:
    platform::HeadlessPermissions headless_;
    bool screen_;
};

// Runs one probe task on a main loop of its own until it ends, on the desktop's window list
// and accessibility bus and the X display's window pictures where there are ones.
template <typename Start> int runProbeTask(Start start) {
    // Kept for the whole process, like the application's: nothing may resume on a destroyed
    // executor.
    static MainLoop* const mainLoop = new MainLoop();
    MainLoop& loop = *mainLoop;
    ScopedMainExecutor main(loop);
    const std::shared_ptr<platform::XcbConnection> x = machine::xDisplay();
    std::shared_ptr<platform::OnScreenWindows> windows;
    if (x)
        windows = std::make_shared<platform::X11OnScreenWindows>(x);
    ProbePermissions permissions(windows && platform::X11Screenshotter::permitted());
    if (!windows)
        windows = std::make_shared<platform::HeadlessOnScreenWindows>();
    const std::shared_ptr<platform::AccessibilityElements> accessibility = machine::accessibility();
    std::shared_ptr<platform::WindowPictures> pictures = platform::X11WindowPictures::over(x);
    if (!pictures)
        pictures = std::make_shared<platform::HeadlessWindowPictures>();
    // The readers tick where the accessibility port reads; pictures are taken on this loop.
    if (Executor* home = accessibility->readExecutor())
        pictures = std::make_shared<call::ReaderPictures>(std::move(pictures), loop, *home);
    call::CallProbe::Ports ports{
        permissions, *windows,
        call::CallReaderPorts{*accessibility, *pictures, SystemClock::shared()},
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
