#pragma once

#include "core/async/Executor.h"

#include <memory>

typedef struct _GMainContext GMainContext;

namespace korvu {

// The application's main executor: GLib's default main context, which the Linux desktop
// libraries integrate with. Create it on the main thread, which is then the thread its work
// runs on; post and postAfter are safe from any thread. `run()` iterates the context until
// `quit()`; work posted before `run()` waits for it.
//
// Destruction drops pending work and timers; the GLib context itself lives on.
class MainLoop final : public Executor {
public:
    MainLoop();
    // A loop of another context, whose work runs on the thread that creates the loop and
    // calls run() (a library's own thread with its own context).
    explicit MainLoop(GMainContext* context);
    ~MainLoop() override;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void post(Work work) override;
    TimerHandle postAfter(Duration delay, Work work) override;
    Clock& clock() override { return SystemClock::shared(); }
    bool runsInCurrentThread() const override;

    // Runs until quit() is called (from any thread, or from work on the loop).
    void run();
    void quit();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace korvu
