/*
 * Runs a helper program as a child process and drives it through a pipe joined to its standard
 * input. The constructor starts the child, send() writes lines to it, and quit(), which the
 * destructor also calls, ends and reaps it within a limit that eventually() polls. A pid_ of -1
 * means no child and an input_ of -1 means no pipe, and the methods check these before acting.
 */
#include "platform/linux/accessibility/testing/TreeApp.h"

#include "core/async/Executor.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvu::platform::testing {

bool TreeApp::available(const char* variable) {
    const char* flag = std::getenv("KORVU_DESKTOP_TESTS");
    const char* program = std::getenv(variable);
    return flag && std::string_view(flag) == "1" && program && *program && std::getenv("DISPLAY");
}

TreeApp::TreeApp(std::string title) : TreeApp("KORVU_TREE_APP", {std::move(title)}) {}

TreeApp::TreeApp(const char* variable, std::vector<std::string> arguments) {
    const char* program = std::getenv(variable);
    if (!program)
        return;
    int fds[2];
    // Close-on-exec keeps the child from inheriting the pipe's write end, which would stop it from
    // ever seeing its input end. The copy made on descriptor 0 does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // Only the child may hold the read end, so that a write after it has ended fails instead of
    // filling the pipe.
    close(fds[0]);
    input_ = fds[1];
}

TreeApp::~TreeApp() {
    quit();
}

void TreeApp::send(std::string_view line) {
    if (input_ < 0)
        return;
    std::string text(line);
    text += '\n';
    // Writing to a child that has already ended would otherwise kill the test process. The setting
    // holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    (void)!write(input_, text.data(), text.size());
}

void TreeApp::signal(int number) {
    if (pid_ > 0)
        kill(pid_, number);
}

bool TreeApp::quit() {
    // A child halted by SIGSTOP could not read the quit line, so it is resumed first.
    signal(SIGCONT);
    if (pid_ <= 0)
        return true;
    send("quit");
    if (input_ >= 0)
        close(input_);
    input_ = -1;
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                  std::chrono::seconds(5));
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // With the process reaped, its number may be reused; forgetting it makes a later signal() do
    // nothing and a second quit() return true.
    pid_ = -1;
    return ended;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Checked before the clock, so even a zero limit tests the condition once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void there(Executor* home, const std::function<void()>& body) {
    if (!home) {
        body();
        return;
    }
    std::promise<void> done;
    home->post([&] {
        body();
        done.set_value();
    });
    // The posted task refers to locals of this call, so returning before it has finished would
    // leave it with dangling references.
    done.get_future().wait();
}

} // namespace korvu::platform::testing
