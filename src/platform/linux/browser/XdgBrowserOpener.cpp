/*
 * Hands a web address or a local page to an external program and reports whether that program
 * succeeded. Both public calls check their input first and send a refused one to the same launch
 * step as an empty string, so refusals, failed starts and exit statuses share one reporting path.
 * A detached thread waits for the child, and the result goes back through an executor.
 */
#include "platform/linux/browser/XdgBrowserOpener.h"

#include "core/Logger.h"
#include "core/files/Files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
        launch({}, std::move(completion));
        return;
    }
    launch(std::move(url), std::move(completion));
}

void XdgBrowserOpener::openPage(std::filesystem::path page, Completion completion) {
    // An absolute path never reads as an option or an address.
    if (!page.is_absolute() || !Files::isRegularFile(page)) {
        logger().error("refused to open a page that is not a regular file");
        launch({}, std::move(completion));
        return;
    }
    launch(page.string(), std::move(completion));
}

// Empty `argument`: a refusal, reported as not opened.
void XdgBrowserOpener::launch(std::string argument, Completion completion) {
    // Resolved once here and captured by value, so the waiting thread never reads this object,
    // which may be gone by then.
    Executor* executor = executor_ ? executor_ : &mainExecutor();
    auto finish = [executor, completion](bool opened) {
        if (completion)
            executor->post([completion, opened] { completion(opened); });
    };
    if (argument.empty()) {
        finish(false);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{program_.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and need not set errno, hence strerror(spawned)
    // below.
    const int spawned =
        posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        logger().error("could not start " + program_ + ": " + std::strerror(spawned));
        finish(false);
        return;
    }

    // The opener usually returns once the browser has the page; reap it off the main thread.
    std::thread([pid, finish, program = program_] {
        int status = 0;
        pid_t waited = 0;
        // A signal can interrupt the wait before the child ends; stopping then would report a
        // failure and leave the child unreaped.
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        // Of the statuses collected, only a normal exit with 0 counts as opened: exit 3 or death
        // by a signal gives false.
        bool opened = false;
        if (waited < 0)
            opened = errno == ECHILD; // reaped elsewhere (SIGCHLD ignored): it did start
        else
            opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!opened)
            logger().error(program + " could not open the page");
        finish(opened);
    }).detach();
}

} // namespace korvu::platform
