#pragma once

#include "core/async/Executor.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>

namespace korvu::platform {

// One running application per user. The instance holds a lock on "instance.lock" and listens
// on the Unix socket "instance.sock", both in a private folder (0700, this user's); a later
// `korvu <url>` connects there, sends the URL as one line and ends. Only connections of this
// user are read, and the forwarder talks only to a listener of this user, since the URLs carry
// sign-in tokens.
//
// Wire format: the forwarder sends the URL and a line feed; the instance answers "ok\n" when it
// took the line, and closes without an answer when it refused it.
//
// The entry point:
//   if (url && forwardToRunningInstance(*url) == ForwardResult::delivered) return 0;
//   auto instance = becomeInstance(mainExecutor(), onUrl);
//   if (!instance) { /* lost a race: forward again, or another instance runs */ }
class SingleInstance {
public:
    using UrlHandler = std::function<void(std::string url)>;

    // Bytes of one URL line, the line feed not counted.
    static constexpr std::size_t maxUrlLength = 8192;
    static constexpr std::chrono::milliseconds defaultReadTimeout{2000};
    static constexpr std::chrono::milliseconds defaultForwardWait{3000};

    enum class ForwardResult {
        delivered,  // the running instance took the URL
        noInstance, // nobody holds the instance lock: this process may become the instance
        refused,    // an instance exists (or is starting) but did not take the URL in time
    };

    // $XDG_RUNTIME_DIR/korvu; when XDG_RUNTIME_DIR is unset (or not an absolute path, or not a
    // folder), the user's own state folder ($XDG_STATE_HOME/Korvu, ~/.local/state/Korvu): never
    // a name in a shared folder that another user could take first.
    static std::filesystem::path defaultFolder();

    // Creates `folder` (0700) when missing, its parent must exist. Throws `korvu::Error` when
    // it is not a folder of this user closed to everyone else (a symbolic link, another
    // owner, any group or other permission bit).
    static void preparePrivateFolder(const std::filesystem::path& folder);

    // Hands `url` to the instance of `folder`. While the lock is held but nobody answers yet
    // (an instance starting), it tries again until `wait` has passed. A URL that is empty,
    // longer than maxUrlLength or holds a line feed, carriage return or NUL is refused without
    // connecting. Throws `korvu::Error` when the folder is not private.
    static ForwardResult forward(std::string_view url, const std::filesystem::path& folder,
                                 std::chrono::milliseconds wait = defaultForwardWait);

    // Takes the lock and listens, replacing a socket file left by a process that died; none
    // when another process holds the lock. Each accepted line is given to `onUrl` on
    // `executor`; a peer gets `readTimeout` to send its line. Throws `korvu::Error` when the
    // folder is not private or the socket cannot be made.
    static std::unique_ptr<SingleInstance>
    become(Executor& executor, UrlHandler onUrl, const std::filesystem::path& folder,
           std::chrono::milliseconds readTimeout = defaultReadTimeout);

    // Whether a connection's peer may speak to the instance: the same user id as ours.
    static bool acceptsPeer(const ucred& peer, uid_t ownUid);

    // Stops listening, removes the socket file and then releases the lock. Destroy it on the
    // thread of its executor: a URL accepted but not yet delivered is dropped.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    static constexpr std::string_view lockFileName = "instance.lock";
    static constexpr std::string_view socketFileName = "instance.sock";

private:
    SingleInstance(Executor& executor, UrlHandler onUrl, std::filesystem::path socketPath,
                   int lockFd, int listenFd, int wakeFd, std::chrono::milliseconds readTimeout);
    void acceptLoop();
    void serve(int connection);

    Executor& executor_;
    std::shared_ptr<UrlHandler> onUrl_;
    std::filesystem::path socketPath_;
    int lockFd_;
    int listenFd_;
    int wakeFd_;
    std::chrono::milliseconds readTimeout_;
    std::thread thread_;
};

using ForwardResult = SingleInstance::ForwardResult;

// The same in the default folder, for the entry point.
ForwardResult forwardToRunningInstance(std::string_view url);
std::unique_ptr<SingleInstance> becomeInstance(Executor& executor,
                                               SingleInstance::UrlHandler onUrl);

} // namespace korvu::platform
