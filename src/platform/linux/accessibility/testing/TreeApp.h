#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu {
class Executor;
}

namespace korvu::platform::testing {

// The test GTK window (the program KORVU_TREE_APP names) as a child process, driven by
// lines on its standard input. Ended and reaped when destroyed.
class TreeApp {
public:
    // Whether this runs on a private desktop (KORVU_DESKTOP_TESTS=1) where the program the
    // variable names is known.
    static bool available(const char* variable = "KORVU_TREE_APP");
    explicit TreeApp(std::string title = "Zoom Meeting");
    // Another test program, named by the environment variable `variable`, with its arguments.
    TreeApp(const char* variable, std::vector<std::string> arguments);
    ~TreeApp();
    TreeApp(const TreeApp&) = delete;
    TreeApp& operator=(const TreeApp&) = delete;

    std::int32_t pid() const { return pid_; }
    void send(std::string_view line);
    // Sends it a signal (SIGSTOP: it hangs, answering nothing; SIGCONT: it goes on).
    void signal(int number);
    // Asks it to quit and waits until it has ended; false when it had to be killed.
    bool quit();

private:
    std::int32_t pid_ = -1;
    int input_ = -1;
};

// Runs `body` where an accessibility port reads (`home`, its readExecutor()) and waits for it;
// in place without one.
void there(Executor* home, const std::function<void()>& body);

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace korvu::platform::testing
