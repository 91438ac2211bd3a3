#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/CallProbeModes.h"
#include "app/CommandLine.h"
#include "app/DetectorSelfTest.h"
#include "app/ScreenModes.h"
#include "app/UrlScheme.h"
#include "audio/ArchiveSelfTest.h"
#include "audio/AudioDevicesSelfTest.h"
#include "audio/AudioSelfTests.h"
#include "core/Logger.h"
#include "core/async/MainLoop.h"
#include "core/async/RunningTasks.h"
#include "core/async/ThreadPool.h"
#include "core/http/HttpClient.h"
#include "platform/app/HeadlessApplication.h"
#include "platform/instance/SingleInstance.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"
#include "service/Origins.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <glib-unix.h>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace korvu {
namespace {

// "--check": what the platform would allow, without capturing or asking anything.
int runPermissionCheck(const platform::Permissions& permissions) {
    const bool screen = permissions.screenCapturePreflight();
    const int microphone = static_cast<int>(permissions.microphoneAuthorization());
    std::printf("{\"screenCapturePermission\":%s,\"microphoneAuthorization\":%d,"
                "\"captureStarted\":false}\n",
                screen ? "true" : "false", microphone);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// "--archive-self-test": the error itself is not printed.
int runArchiveSelfTest() {
    try {
        audio::checkRecordingArchive();
    } catch (...) {
        std::fflush(stdout);
        std::printf("Native archive test failed\n");
        std::fflush(stdout);
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// "--audio-self-test": the three checks in order; a failed one ends the process itself.
int runAudioSelfTest() {
    audio::checkAudioMixer();
    audio::checkAudioTimeline();
    audio::checkRecordingFiles();
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// "--audio-devices-self-test": the inputs the capture would offer, the sound server's where one
// answers, else the kernel's.
int runAudioDevicesCheck() {
    audio::runAudioDevicesSelfTest(*machine::soundServer());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// SIGINT, SIGTERM and SIGHUP end the application in order: the delegate stops its timers and
// uploads, every task is asked to stop, the HTTP clients end their requests and join their
// network threads, and once the tasks and the pools have settled (or after a few seconds) the
// event loop ends. What is on disk stays for the recovery of the next start.
struct Ending {
    MainLoop* loop = nullptr;
    platform::Application* application = nullptr;
    std::shared_ptr<std::weak_ptr<AppDelegate>> delegate;
    bool begun = false;
    std::chrono::steady_clock::time_point deadline;
};

constexpr std::chrono::seconds settleLimit{3};

void endOnceSettled(Ending* ending) {
    const bool settled = runningTasks::count() == 0 && ThreadPool::background().idle() &&
                         ThreadPool::blockingWorkers().idle();
    if (!settled && std::chrono::steady_clock::now() < ending->deadline) {
        ending->loop->postAfter(std::chrono::milliseconds(5), [ending] { endOnceSettled(ending); });
        return;
    }
    if (!settled)
        Logger("app").notice("ending with " + std::to_string(runningTasks::count()) +
                             " tasks still running");
    ending->application->terminate();
}

gboolean endOnSignal(gpointer data) {
    auto* ending = static_cast<Ending*>(data);
    if (ending->begun)
        return G_SOURCE_CONTINUE;
    ending->begun = true;
    if (auto delegate = ending->delegate->lock())
        delegate->applicationWillTerminate();
    runningTasks::cancelAll();
    http::HttpClient::shutdownAll();
    ending->deadline = std::chrono::steady_clock::now() + settleLimit;
    endOnceSettled(ending);
    return G_SOURCE_CONTINUE;
}

// The first argument that is a "korvu" URL: how the desktop opens one ("korvu %u").
std::optional<std::string> openedURL(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::optional<UrlScheme::Parsed> parsed = UrlScheme::parse(arguments[i]);
        if (parsed && parsed->scheme == UrlScheme::scheme)
            return arguments[i];
    }
    return std::nullopt;
}

// A configured origin that cannot be used ends the start: falling back to loopback would send the
// user's session somewhere they did not choose, or nowhere, without a word.
bool originsUsable() {
    const std::vector<std::string> problems = service::Origins::problems();
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "korvu: %s\n", problem.c_str());
        Logger("app").error("cannot start: " + problem);
    }
    return problems.empty();
}

int startApplication(const std::vector<std::string>& arguments) {
    if (!originsUsable())
        return 1;
    // One instance per user: the archive takes a "recording" manifest of a live process as
    // that process's own. A second process hands its URL over and ends.
    const std::optional<std::string> url = openedURL(arguments);
    try {
        if (url) {
            switch (platform::forwardToRunningInstance(*url)) {
            case platform::ForwardResult::delivered:
                return 0;
            case platform::ForwardResult::refused:
                std::fprintf(stderr, "korvu: the running instance did not take the URL\n");
                return 1;
            case platform::ForwardResult::noInstance:
                break;
            }
        }

        // Kept for the whole process: nothing can resume on a destroyed executor, even work
        // that a library thread posts during the process's exit.
        static MainLoop* const mainLoop = new MainLoop();
        MainLoop& loop = *mainLoop;
        ScopedMainExecutor main(loop);
        auto target = std::make_shared<std::weak_ptr<AppDelegate>>();
        std::unique_ptr<platform::SingleInstance> instance =
            platform::becomeInstance(loop, [target](std::string forwarded) {
                if (auto delegate = target->lock())
                    delegate->handleURL(forwarded);
            });
        if (!instance) {
            if (url &&
                platform::forwardToRunningInstance(*url) == platform::ForwardResult::delivered)
                return 0;
            std::fprintf(stderr, "korvu: Korvu is already running for this user\n");
            return url ? 1 : 0;
        }

        std::shared_ptr<platform::Application> application = productionApplication(loop);
        std::shared_ptr<AppDelegate> delegate =
            AppDelegate::create(productionPorts(loop, application, arguments));
        *target = delegate;
        delegate->bridgePorts.currentEvent = productionCurrentEvent(delegate);
        application->setDelegate(delegate);
        application->setActivationPolicy(platform::ActivationPolicy::regular);
        if (url) {
            // The URL that started the application arrives once the launch has finished: the
            // launch's own work is posted when the loop starts, so this goes in behind it.
            loop.post([&loop, weak = std::weak_ptr<AppDelegate>(delegate), opened = *url] {
                loop.post([weak, opened] {
                    if (auto d = weak.lock())
                        d->handleURL(opened);
                });
            });
        }

        Ending ending{&loop, application.get(), target};
        std::vector<guint> signalSources;
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            signalSources.push_back(g_unix_signal_add(signal, endOnSignal, &ending));
        application->run();
        for (guint source : signalSources)
            g_source_remove(source);

        instance.reset();
        delegate.reset();
        Logger::flushRepeats();
        Logger("app").notice("ended");
        return 0;
    } catch (const Error& error) {
        std::fprintf(stderr, "korvu: %s\n", error.what());
        return 1;
    }
}

int run(const std::vector<std::string>& arguments) {
    const Mode mode = chooseMode(arguments);
    return std::visit(
        [&](const auto& chosen) -> int {
            using M = std::decay_t<decltype(chosen)>;
            if constexpr (std::is_same_v<M, mode::AudioSelfTest>) {
                return runAudioSelfTest();
            } else if constexpr (std::is_same_v<M, mode::ArchiveSelfTest>) {
                return runArchiveSelfTest();
            } else if constexpr (std::is_same_v<M, mode::AudioDevicesSelfTest>) {
                return runAudioDevicesCheck();
            } else if constexpr (std::is_same_v<M, mode::Check>) {
                // What the capture would find: the X display's answer where one answers.
                const auto x = machine::xDisplay();
                return runPermissionCheck(*machine::permissions(x != nullptr));
            } else if constexpr (std::is_same_v<M, mode::BarSelfTest>) {
                return AppDelegate::runBarSelfTest();
            } else if constexpr (std::is_same_v<M, mode::DetectorSelfTest>) {
                checkMeetingDetector();
                return std::fflush(stdout) == 0 ? 0 : 1;
            } else if constexpr (std::is_same_v<M, mode::CallSelfTest>) {
                return AppDelegate::runCallSelfTest();
            } else if constexpr (std::is_same_v<M, mode::CallProbePixels>) {
                return runCallProbePixels(chosen);
            } else if constexpr (std::is_same_v<M, mode::CallProbeRead>) {
                return runCallProbeRead(chosen);
            } else if constexpr (std::is_same_v<M, mode::CallProbe>) {
                return runCallProbe(chosen);
            } else if constexpr (std::is_same_v<M, mode::DictationSelfTest>) {
                return AppDelegate::runDictationSelfTest();
            } else if constexpr (std::is_same_v<M, mode::ScreenSelfTest>) {
                return runScreenSelfTestMode(chosen.folder);
            } else if constexpr (std::is_same_v<M, mode::ScreenReplay>) {
                return runScreenReplayMode(chosen.directory);
            } else if constexpr (std::is_same_v<M, mode::ShareSpike>) {
                return runShareSpikeMode();
            } else if constexpr (std::is_same_v<M, mode::ScreenRenderFixtures>) {
                return runScreenRenderFixturesMode(chosen.folder);
            } else {
                static_assert(std::is_same_v<M, mode::StartApplication>, "a mode without a run");
                return startApplication(arguments);
            }
        },
        mode);
}

} // namespace
} // namespace korvu

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return korvu::run(arguments);
}
