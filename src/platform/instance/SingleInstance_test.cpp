/*
 * Runs the single-instance protocol between real processes, with the test process as the instance
 * and forked children as forwarders, rivals, an intruder or an instance that crashes. A Child
 * blocks on a pipe until start(), so forwarders are forked before become() and released once the
 * instance listens. A URL then passes two stages: the forwarder's exit status shows that the line
 * was answered, and receive() pumps `loop` until the handler has put the URL in `received`. The
 * folder tests need no peer and check which paths are chosen or rejected.
 */
#include "core/Error.h"
#include "core/async/ManualLoop.h"
#include "core/files/TemporaryFolder.h"
#include "platform/instance/SingleInstance.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvu::platform {
namespace {

using namespace std::chrono_literals;

// A forked copy of the test that waits for start(), runs `body` and exits with its result.
// Forked before the test starts any thread, so the child may do anything.
class Child {
public:
    // The pipe is the start signal: the parent keeps the write end in go_, and the child blocks on
    // the read end until start() sends one byte.
    explicit Child(std::function<int()> body) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[1]);
            char go = 0;
            // Anything but the byte, such as end of file when the parent gave up, exits with 99
            // before `body` has touched the folder.
            if (::read(fds[0], &go, 1) != 1)
                ::_exit(99);
            // Stays 98 when `body` throws. The child leaves through _exit, so the test runner's
            // copied exit handlers and static destructors do not run a second time.
            int code = 98;
            try {
                code = body();
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(fds[0]);
        go_ = fds[1];
    }
    // Also serves a test that a failed ASSERT ends early: a child still blocked or paused is
    // killed and reaped. After wait() the pid may belong to another process, so reaped_ then holds
    // the signal back.
    ~Child() {
        if (go_ >= 0)
            ::close(go_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // ASSERT_EQ returns from this function only; the calling test goes on and sees the failure in
    // the child's exit status.
    void start() {
        const char go = 1;
        ASSERT_EQ(::write(go_, &go, 1), 1);
    }
    // The exit status, or -signal when killed.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // An exit with 10 gives 10, a death by SIGKILL gives -9, so the two kinds of ending cannot
        // be confused.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    // Sends the signal without reaping; wait() or the destructor still has to collect the child.
    void kill() { ::kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool reaped_ = false;
};

// The exit status is the one thing a forwarder child hands back, so each result gets a code of its
// own, clear of the 98 and 99 that Child uses itself.
int exitCodeOf(ForwardResult result) {
    switch (result) {
    case ForwardResult::delivered:
        return 0;
    case ForwardResult::noInstance:
        return 10;
    case ForwardResult::refused:
        return 11;
    }
    return 12;
}

// A raw client: connects, sends `data`, and returns what came back before the instance closed.
std::string exchange(const std::filesystem::path& socketPath, const std::string& data) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is left out of the copy, so the path ends in a NUL
    // whatever its length.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // Differs from the empty string, which stands for a connection closed without an answer; a
        // refusal is thus not mistaken for a missing listener.
        return "<no connection>";
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
        // The instance may close before an over-long line is sent in full. MSG_NOSIGNAL turns that
        // into an error return, where SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[64];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // Five seconds of silence end the exchange, so an instance that never closes fails the
        // comparison instead of hanging the test.
        if (::poll(&entry, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// `folder` is named but not created, which leaves its creation and its mode to become(). It is
// built from `temporary`, so it has to be declared after it.
class SingleInstanceTest : public ::testing::Test {
protected:
    TemporaryFolder temporary{"korvu-instance-"};
    std::filesystem::path folder = temporary.path() / "korvu";
    ManualLoop loop;
    std::vector<std::string> received;

    SingleInstance::UrlHandler collect() {
        return [this](std::string url) { received.push_back(std::move(url)); };
    }
    std::unique_ptr<SingleInstance>
    become(std::chrono::milliseconds readTimeout = SingleInstance::defaultReadTimeout) {
        return SingleInstance::become(loop, collect(), folder, readTimeout);
    }
    // The Child is built in place in the caller's variable. A copy would share the pid and the
    // pipe, and both destructors would close and kill.
    Child forwarder(std::string url) {
        return Child([url, folder = folder] {
            return exitCodeOf(SingleInstance::forward(url, folder, 2s));
        });
    }
    // More URLs than `count` also satisfy this; the tests rule out extra ones by comparing the
    // whole of `received`.
    bool receive(std::size_t count) {
        return loop.runUntil([&] { return received.size() >= count; }, 5s);
    }
};

TEST_F(SingleInstanceTest, SecondProcessForwardsItsUrlAndEnds) {
    Child first = forwarder("korvu://auth?token=abc");
    Child second = forwarder("korvu://connected?what=google-calendar");
    auto instance = become();
    ASSERT_NE(instance, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Nothing made the folder before become(), so these are the permissions it chose itself.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The second forwarder starts after the first has ended, which fixes the order of the two URLs
    // compared below.
    first.start();
    EXPECT_EQ(first.wait(), 0);
    second.start();
    EXPECT_EQ(second.wait(), 0);
    ASSERT_TRUE(receive(2));
    EXPECT_EQ(received, (std::vector<std::string>{"korvu://auth?token=abc",
                                                  "korvu://connected?what=google-calendar"}));

    // Its end removes the socket; the next forwarder finds no instance.
    instance.reset();
    EXPECT_FALSE(std::filesystem::exists(folder / SingleInstance::socketFileName));
    EXPECT_EQ(SingleInstance::forward("korvu://auth", folder, 200ms), ForwardResult::noInstance);
}

TEST_F(SingleInstanceTest, OnlyOneBecomesTheInstance) {
    auto instance = become();
    ASSERT_NE(instance, nullptr);
    // The lock must hold against this same process too. A lock owned by the process, as POSIX
    // record locks are, would be granted a second time here.
    EXPECT_EQ(become(), nullptr);
    Child other([folder = folder] {
        ManualLoop childLoop;
        return SingleInstance::become(childLoop, {}, folder) ? 1 : 0;
    });
    other.start();
    // The child inherited copies of the instance's descriptors when it was forked. It has ended
    // before the release is tried below, so none of those copies is left.
    EXPECT_EQ(other.wait(), 0);
    instance.reset();
    EXPECT_NE(become(), nullptr);
}

TEST_F(SingleInstanceTest, CrashedInstanceSocketIsReplaced) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    Child crashing([&, folder = folder] {
        ManualLoop childLoop;
        auto instance = SingleInstance::become(childLoop, {}, folder);
        // 1 reports that the child has become the instance, 0 that it got none; the test waits for
        // this byte before it kills.
        const char byte = instance ? 1 : 0;
        (void)::write(ready[1], &byte, 1);
        ::pause();
        return 0;
    });
    // Forked while this process has no instance yet, but released after the replacement is up.
    Child late = forwarder("korvu://auth?token=after-crash");
    crashing.start();
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    crashing.kill();
    // SIGKILL runs no destructor, so the socket file stays. Once the child is reaped its
    // descriptors are closed too, and the checks below meet a lock that is free.
    EXPECT_EQ(crashing.wait(), -SIGKILL);
    ::close(ready[0]);
    ::close(ready[1]);

    // The dead instance left its socket file; nobody listens and nobody holds the lock.
    ASSERT_TRUE(std::filesystem::is_socket(folder / SingleInstance::socketFileName));
    EXPECT_EQ(SingleInstance::forward("korvu://auth", folder, 200ms), ForwardResult::noInstance);
    auto instance = become();
    ASSERT_NE(instance, nullptr);
    late.start();
    EXPECT_EQ(late.wait(), 0);
    ASSERT_TRUE(receive(1));
    EXPECT_EQ(received, std::vector<std::string>{"korvu://auth?token=after-crash"});
}

TEST_F(SingleInstanceTest, StartingInstanceIsWaitedForNotReplaced) {
    auto instance = become();
    ASSERT_NE(instance, nullptr);
    // Lock held, nobody listening yet: not "no instance", which would start a second one.
    ASSERT_TRUE(std::filesystem::remove(instance->socketPath()));
    // The lock stays held for the whole 150 ms, so the wait runs out as refused.
    EXPECT_EQ(SingleInstance::forward("korvu://auth", folder, 150ms), ForwardResult::refused);
}

TEST_F(SingleInstanceTest, LinesThatAreTooLongIncompleteOrEmptyAreRefused) {
    // The short time-out keeps the cases without a line feed quick, and 300 ms lies well inside
    // the five seconds exchange() allows.
    auto instance = become(300ms);
    ASSERT_NE(instance, nullptr);
    const std::string longest(SingleInstance::maxUrlLength, 'a');
    // The limit is tested on both sides: 8192 bytes before the line feed are taken, 8193 are not.
    // The text with a NUL needs its length, 12, because the literal would otherwise end at the
    // NUL. Of two lines in one message the first alone is taken.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {longest + "a\n", ""},
        {longest + "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
        {"korvu://auth", ""}, // no line feed, peer stays silent
        {"\n", ""},
        {"korvu://a\r\n", ""},
        {std::string("korvu://a\0b\n", 12), ""},
        {"korvu://first\nkorvu://second\n", "ok\n"},
        {longest + "\n", "ok\n"},
    };
    std::vector<std::string> expected;
    for (const auto& [data, answer] : cases) {
        // A peer that keeps the connection open without a line feed is cut off at the time-out.
        EXPECT_EQ(exchange(instance->socketPath(), data), answer) << data.substr(0, 40);
        if (answer == "ok\n")
            expected.push_back(data.substr(0, data.find('\n')));
    }
    ASSERT_TRUE(receive(expected.size()));
    // Runs whatever is still queued, so that a refused line posted by mistake would show up in
    // `received`.
    loop.runUntilIdle();
    EXPECT_EQ(received, expected);

    // The forwarder refuses such URLs itself, without connecting.
    for (const std::string& url : {longest + "a", std::string(), std::string("korvu://a\nb")})
        EXPECT_EQ(SingleInstance::forward(url, folder, 100ms), ForwardResult::refused);
    EXPECT_EQ(SingleInstance::forward(longest, folder, 2s), ForwardResult::delivered);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
    const ucred ours{::getpid(), ::geteuid(), ::getegid()};
    // Process and group id equal ours, so the user id alone must decide.
    const ucred theirs{::getpid(), ::geteuid() + 1, ::getegid()};
    EXPECT_TRUE(SingleInstance::acceptsPeer(ours, ::geteuid()));
    EXPECT_FALSE(SingleInstance::acceptsPeer(theirs, ::geteuid()));

    if (::geteuid() != 0)
        GTEST_SKIP() << "a connection of another user needs root to make";
    const uid_t nobody = 65534;
    // Forked first, so that it does not hold the intruder's answer pipe open.
    Child friendly = forwarder("korvu://auth?token=ours");
    int answerPipe[2];
    ASSERT_EQ(::pipe(answerPipe), 0);
    Child intruder([&, folder = folder] {
        // Groups go first and the user id last: once the process has stopped being root it may no
        // longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            return 20;
        // A failed connect returns a text of its own, which would reach the pipe and fail the
        // check below. An empty pipe therefore means the instance was reached and closed without
        // answering.
        const std::string answer =
            exchange(folder / SingleInstance::socketFileName, "korvu://auth?token=stolen\n");
        (void)::write(answerPipe[1], answer.data(), answer.size());
        return 0;
    });
    auto instance = become();
    ASSERT_NE(instance, nullptr);
    // Open the way to the socket for the intruder alone, for this step.
    ASSERT_EQ(::chmod(temporary.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(instance->socketPath().c_str(), 0777), 0);
    intruder.start();
    // 0 also shows that the ids were really changed; 20 would mean the intruder never became
    // another user.
    EXPECT_EQ(intruder.wait(), 0);
    ::close(answerPipe[1]);
    char buffer[16];
    // 0 is end of file: this process has closed its write end and the intruder has exited, so no
    // writer remains.
    EXPECT_EQ(::read(answerPipe[0], buffer, sizeof buffer), 0) << "the intruder got an answer";
    ::close(answerPipe[0]);

    // A folder open to others is not trusted by a forwarder.
    EXPECT_THROW(SingleInstance::forward("korvu://auth", folder, 100ms), Error);
    // Closed again, since the forwarder below would otherwise throw as the one above did.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    friendly.start();
    EXPECT_EQ(friendly.wait(), 0);
    ASSERT_TRUE(receive(1));
    loop.runUntilIdle();
    EXPECT_EQ(received, std::vector<std::string>{"korvu://auth?token=ours"});
}

TEST_F(SingleInstanceTest, FolderMustBePrivateAndOurs) {
    std::filesystem::create_directory(folder);
    // Set with chmod because the mode given at creation is filtered by the umask.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    EXPECT_THROW(become(), Error);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    const std::filesystem::path link = temporary.path() / "link";
    // The link points to a folder that passes on its own, as the last check shows, so being a link
    // is the sole reason for the refusal.
    std::filesystem::create_directory_symlink(folder, link);
    EXPECT_THROW(SingleInstance::preparePrivateFolder(link), Error);
    const std::filesystem::path file = temporary.path() / "file";
    // Owner and permissions are in order here, which leaves the file type as the reason.
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    EXPECT_THROW(SingleInstance::preparePrivateFolder(file), Error);
    if (::geteuid() == 0) {
        const std::filesystem::path foreign = temporary.path() / "foreign";
        std::filesystem::create_directory(foreign);
        ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_THROW(SingleInstance::preparePrivateFolder(foreign), Error);
    }
    EXPECT_NO_THROW(SingleInstance::preparePrivateFolder(folder));
}

// Sets environment variables for one scope and puts the old values back.
class ScopedVariables {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        // The first set() of a name saves the outer value; saving again would record a value the
        // test itself had put there.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariables() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SingleInstanceFolder, RuntimeFolderOrTheUsersOwnStateFolder) {
    const TemporaryFolder runtime("runtime");
    const TemporaryFolder home("home");
    // Declared after the two folders and so destroyed before them: the variables are restored
    // while the folders they name still exist.
    ScopedVariables variables;
    variables.set("HOME", home.path().string());
    variables.set("XDG_STATE_HOME", std::nullopt);
    variables.set("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(SingleInstance::defaultFolder(), runtime.path() / "korvu");
    struct Case {
        std::optional<std::string> runtime, state;
        std::filesystem::path folder;
    };
    // Relative paths count as unset for both variables, and a runtime folder that does not exist
    // is passed over rather than created.
    const Case cases[] = {
        {"relative/dir", std::nullopt, home.path() / ".local/state/Korvu"},
        {"/nonexistent/run/user/4242", std::nullopt, home.path() / ".local/state/Korvu"},
        {std::nullopt, std::nullopt, home.path() / ".local/state/Korvu"},
        {std::nullopt, (home.path() / "state").string(), home.path() / "state/Korvu"},
        {std::nullopt, "relative/state", home.path() / ".local/state/Korvu"},
    };
    for (const Case& c : cases) {
        variables.set("XDG_RUNTIME_DIR", c.runtime);
        variables.set("XDG_STATE_HOME", c.state);
        EXPECT_EQ(SingleInstance::defaultFolder(), c.folder) << c.runtime.value_or("unset");
    }
    // Without a runtime folder the entry points make the state folder's missing parents.
    variables.set("XDG_RUNTIME_DIR", std::nullopt);
    variables.set("XDG_STATE_HOME", std::nullopt);
    // Declared before the instance, which keeps a reference to it and must be destroyed first.
    ManualLoop loop;
    auto instance = becomeInstance(loop, [](std::string) {});
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->socketPath(),
              home.path() / ".local/state/Korvu" / SingleInstance::socketFileName);
}

TEST_F(SingleInstanceTest, EntryPointFunctionsUseTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", temporary.path().c_str(), 1);
    // Forked after the variable is set, since a child sees the environment as it was at the fork.
    Child forwarding([] { return exitCodeOf(forwardToRunningInstance("korvu://auth?token=x")); });
    {
        auto instance = becomeInstance(loop, collect());
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->socketPath(), folder / SingleInstance::socketFileName);
        forwarding.start();
        EXPECT_EQ(forwarding.wait(), 0);
        ASSERT_TRUE(receive(1));
        EXPECT_EQ(received, std::vector<std::string>{"korvu://auth?token=x"});
    }
    if (previous)
        ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
} // namespace korvu::platform
