#pragma once

namespace korvu::platform {

// What the application tells its delegate. All calls arrive on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // Before the event loop runs; the delegate registers what must exist before any event.
    virtual void applicationWillFinishLaunching() = 0;
    // The first thing the running event loop does.
    virtual void applicationDidFinishLaunching() = 0;
    // The application is about to end (a quit, SIGTERM, SIGINT or SIGHUP): stop timers and
    // uploads so that the work under way can settle before the event loop ends.
    virtual void applicationWillTerminate() {}
    // Whether closing the last window ends the application.
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
    // The user opened the application again (its launcher or icon) while it runs.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
};

} // namespace korvu::platform
