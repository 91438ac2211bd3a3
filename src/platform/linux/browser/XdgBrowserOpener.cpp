#include "platform/linux/browser/XdgBrowserOpener.h"

#include "core/Logger.h"
#include "core/files/Files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace korvu::platform {

namespace {

const Logger& logger() {
    static const Logger log("browser");
    return log;
}

bool isWebAddress(const std::string& url) {
    auto startsWith = [&](const char* prefix) {
        const std::size_t n = std::strlen(prefix);
        if (url.size() <= n)
            return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

} // namespace

XdgBrowserOpener::XdgBrowserOpener(std::string program, Executor* executor)
    : program_(std::move(program)), executor_(executor) {}

void XdgBrowserOpener::open(std::string url, Completion completion) {
    if (!isWebAddress(url)) {
        logger().error("refused to open an address that is not http or https");
        launchDefault({}, {}, std::move(completion));
        return;
    }
    std::string uri = url;
    launchDefault(std::move(uri), std::move(url), std::move(completion));
}

void XdgBrowserOpener::openPage(std::filesystem::path page, Completion completion) {
    // An absolute path never reads as an option or an address.
    if (!page.is_absolute() || !Files::isRegularFile(page)) {
        logger().error("refused to open a page that is not a regular file");
        launchDefault({}, {}, std::move(completion));
        return;
    }
    char* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    std::string fileUri = uri ? uri : "";
    g_free(uri);
    launchDefault(std::move(fileUri), page.string(), std::move(completion));
}

namespace {

// Reports on `executor` whether the page opened.
void report(Executor* executor, const BrowserOpener::Completion& completion, bool opened) {
    if (completion)
        executor->post([completion, opened] { completion(opened); });
}

// Starts `program` with the one argument and reports its exit status. Empty `argument`: a
// refusal, reported as not opened.
void spawnOpener(std::string program, std::string argument, Executor* executor,
                 BrowserOpener::Completion completion) {
    if (argument.empty()) {
        report(executor, completion, false);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        logger().error("could not start " + program + ": " + std::strerror(spawned));
        report(executor, completion, false);
        return;
    }

    // The opener usually returns once the browser has the page; reap it off the main thread.
    std::thread([pid, executor, completion = std::move(completion), program] {
        int status = 0;
        pid_t waited = 0;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        bool opened = false;
        if (waited < 0)
            opened = errno == ECHILD; // reaped elsewhere (SIGCHLD ignored): it did start
        else
            opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!opened)
            logger().error(program + " could not open the page");
        report(executor, completion, opened);
    }).detach();
}

// What a launch by the default application needs afterwards; the opener may be gone by then.
struct DefaultLaunch {
    std::string program;
    std::string argument;
    Executor* executor;
    BrowserOpener::Completion completion;
};

void defaultLaunched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DefaultLaunch> launch(static_cast<DefaultLaunch*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        report(launch->executor, launch->completion, true);
        return;
    }
    logger().info(std::string("no default application opened the page (") +
                  (error ? error->message : "unknown") + "); trying " + launch->program);
    g_clear_error(&error);
    spawnOpener(std::move(launch->program), std::move(launch->argument), launch->executor,
                std::move(launch->completion));
}

} // namespace

// The desktop's default application first; the opener program where there is none (or it
// fails to start).
void XdgBrowserOpener::launchDefault(std::string uri, std::string argument, Completion completion) {
    Executor* executor = executor_ ? executor_ : &mainExecutor();
    if (uri.empty()) {
        spawnOpener(program_, std::move(argument), executor, std::move(completion));
        return;
    }
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr, &defaultLaunched,
        new DefaultLaunch{program_, std::move(argument), executor, std::move(completion)});
}

} // namespace korvu::platform
