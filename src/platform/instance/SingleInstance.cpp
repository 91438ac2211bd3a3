/*
 * Lets one process per folder be the running instance and lets later ones hand it a URL. An
 * open-file lock decides who the instance is; a Unix socket beside it carries one URL line per
 * connection, answered with "ok". `become` takes the lock before it touches the socket, then an
 * accept thread serves connections one by one and posts each URL to the executor. `forward`
 * connects to that socket and asks the lock whether a missing listener means no instance or one
 * still starting. Both sides check the other's user id, and waits for a peer are bounded by
 * deadlines.
 */
#include "platform/instance/SingleInstance.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/AppFolders.h"
#include "core/files/FileDescriptor.h"
#include "core/files/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace korvu::platform {
namespace {

using Clock = std::chrono::steady_clock;

const Logger& log() {
    static const Logger logger("instance");
    return logger;
}

using Fd = FileDescriptor;

sockaddr_un socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero must fit as well: with the 108 bytes Linux gives `sun_path`, the
    // longest path is 107 bytes.
    if (text.size() >= sizeof(address.sun_path))
        throw Error::posix(ENAMETOOLONG, "socket path " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int millisecondsUntil(Clock::time_point deadline) {
    // Rounded up, so 0.4 ms left becomes a 1 ms wait rather than a zero time-out that would make
    // the callers spin. A passed deadline gives 0, which makes `poll` only look.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        // An error or a hang-up also counts as ready; the caller's next `send` or `recv` then
        // reports it.
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_DONTWAIT keeps the deadline in force on accepted connections, which are blocking
        // sockets. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could
        // end the process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// One line of at most `limit` bytes before its line feed; none when the peer sends more, ends
// before the line feed, or is too slow. What follows the line feed is ignored.
std::optional<std::string> readLine(int fd, std::size_t limit, Clock::time_point deadline) {
    std::string line;
    char buffer[1024];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) {
            const std::string_view chunk(buffer, static_cast<std::size_t>(received));
            const std::size_t feed = chunk.find('\n');
            // Without a line feed `feed` is npos and the whole chunk is taken. For "ok\n" it is 2,
            // so the line becomes "ok".
            line.append(chunk.substr(0, feed));
            // Checked after every chunk, so a peer that never sends a line feed cannot make the
            // line grow past the limit by more than one buffer.
            if (line.size() > limit)
                return std::nullopt;
            if (feed != std::string_view::npos)
                return line;
            continue;
        }
        if (received == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline))
            continue;
        return std::nullopt;
    }
}

// The kernel supplies these credentials, so the peer cannot choose them.
std::optional<ucred> peerCredentials(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return std::nullopt;
    return peer;
}

// Whether a process holds the instance lock, tested without taking it (a forwarder that took
// it even briefly could make a starting instance believe another one runs).
bool lockHeld(const std::filesystem::path& lockFile) {
    // A lock file that cannot be opened, for example because none was ever made, reads as not
    // held.
    Fd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return false;
    // The zeroed fields matter: start 0 and length 0 cover the whole file, and open-file locks
    // require `l_pid` to be 0.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0)
        return false;
    return probe.l_type != F_UNLCK;
}

bool validUrlLine(std::string_view url) {
    // The explicit length 3 keeps the zero byte in the searched set. A line feed would cut the
    // message short, and `serve` refuses the other two.
    return !url.empty() && url.size() <= SingleInstance::maxUrlLength &&
           url.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

} // namespace

std::filesystem::path SingleInstance::defaultFolder() {
    // A runtime folder that is named but missing (a stale environment after a log-out) would
    // keep the application from starting at all: the user's state folder serves instead.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 &&
        S_ISDIR(info.st_mode))
        return std::filesystem::path(runtime) / "korvu";
    return AppFolders::stateFolder();
}

namespace {

// The default folder's parent exists for a runtime folder; the state folder's may not yet.
std::filesystem::path preparedDefaultFolder() {
    std::filesystem::path folder = SingleInstance::defaultFolder();
    // `preparePrivateFolder` creates a single level only, so the parent has to exist before it is
    // called.
    if (!Files::isDirectory(folder.parent_path()))
        Files::createPrivateDirectory(folder.parent_path());
    return folder;
}

} // namespace

void SingleInstance::preparePrivateFolder(const std::filesystem::path& folder) {
    // An existing entry is accepted here and judged by the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error::posix(errno, "create " + folder.string());
    struct stat info {};
    // `lstat` does not follow a symbolic link, so a link in the folder's place fails the folder
    // check even when it points to a folder.
    if (::lstat(folder.c_str(), &info) != 0)
        throw Error::posix(errno, "inspect " + folder.string());
    if (!S_ISDIR(info.st_mode))
        throw Error::posix(ENOTDIR, folder.string() + " is not a folder");
    if (info.st_uid != ::geteuid())
        throw Error::posix(EPERM, folder.string() + " belongs to another user");
    // No group or other bit may be set: 0700 passes, 0750 leaves 050 and is refused.
    if ((info.st_mode & 077) != 0)
        throw Error::posix(EPERM, folder.string() + " is open to other users");
}

// Only the very same user is accepted; with own uid 1000 even a peer with uid 0 is turned away.
bool SingleInstance::acceptsPeer(const ucred& peer, uid_t ownUid) {
    return peer.uid == ownUid;
}

SingleInstance::ForwardResult SingleInstance::forward(std::string_view url,
                                                      const std::filesystem::path& folder,
                                                      std::chrono::milliseconds wait) {
    if (!validUrlLine(url)) {
        log().error("not forwarded: the URL is empty, too long or holds a line break");
        return ForwardResult::refused;
    }
    preparePrivateFolder(folder);
    const std::filesystem::path socketPath = folder / socketFileName;
    const std::filesystem::path lockPath = folder / lockFileName;
    const sockaddr_un address = socketAddress(socketPath);
    // One deadline covers the connection attempts, the sending and the answer together.
    const Clock::time_point deadline = Clock::now() + wait;

    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0)
            throw Error::posix(errno, "socket");
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // Checked before anything is sent, so the URL does not reach another user's process.
            const std::optional<ucred> peer = peerCredentials(fd.get());
            if (!peer || !acceptsPeer(*peer, ::geteuid())) {
                log().error("not forwarded: the instance socket is not this user's");
                return ForwardResult::refused;
            }
            std::string line(url);
            line.push_back('\n');
            if (!sendAll(fd.get(), line, deadline))
                return ForwardResult::refused;
            const std::optional<std::string> answer = readLine(fd.get(), 16, deadline);
            // "delivered" means the instance took the line; its handler may not have run yet.
            return answer == "ok" ? ForwardResult::delivered : ForwardResult::refused;
        }
        const int failure = errno;
        // The instance locks first and listens later, so a held lock here means it is worth trying
        // again.
        if (failure == ENOENT || failure == ECONNREFUSED) {
            // No listener: a crashed instance's socket file, or an instance still starting.
            if (!lockHeld(lockPath))
                return ForwardResult::noInstance;
        } else if (failure != EAGAIN && failure != EINTR) {
            log().error(std::string("not forwarded: connect failed: ") + std::strerror(failure));
            return ForwardResult::refused;
        }
        // Tested after the attempt, so even a zero `wait` tries once.
        if (Clock::now() >= deadline)
            return ForwardResult::refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<SingleInstance> SingleInstance::become(Executor& executor, UrlHandler onUrl,
                                                       const std::filesystem::path& folder,
                                                       std::chrono::milliseconds readTimeout) {
    preparePrivateFolder(folder);
    const std::filesystem::path lockPath = folder / lockFileName;
    const std::filesystem::path socketPath = folder / socketFileName;
    const sockaddr_un address = socketAddress(socketPath);

    // The lock belongs to this open file and lasts until the descriptor is closed. The lock file
    // itself is never removed: a process could then lock a new file of that name while the old one
    // is still locked elsewhere.
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        throw Error::posix(errno, "open " + lockPath.string());
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
        // Another holder is an expected outcome and gives null; other failures throw.
        if (errno == EAGAIN || errno == EACCES)
            return nullptr;
        throw Error::posix(errno, "lock " + lockPath.string());
    }

    // Holding the lock, any socket file here is left by a process that ended without removing
    // it: nobody listens there any more.
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
        throw Error::posix(errno, "remove " + socketPath.string());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        throw Error::posix(errno, "socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw Error::posix(errno, "bind " + socketPath.string());
    // Connections are refused until `listen`, so the mode is already narrowed when the first one
    // can succeed.
    if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
        // Saved first, because `unlink` may overwrite `errno`.
        const int failure = errno;
        ::unlink(socketPath.c_str());
        throw Error::posix(failure, "listen on " + socketPath.string());
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        const int failure = errno;
        ::unlink(socketPath.c_str());
        throw Error::posix(failure, "eventfd");
    }
    log().info("this process is the running instance");
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(executor, std::move(onUrl), socketPath, lock.release(),
                           listener.release(), wake.release(), readTimeout));
}

SingleInstance::SingleInstance(Executor& executor, UrlHandler onUrl,
                               std::filesystem::path socketPath, int lockFd, int listenFd,
                               int wakeFd, std::chrono::milliseconds readTimeout)
    : executor_(executor), onUrl_(std::make_shared<UrlHandler>(std::move(onUrl))),
      socketPath_(std::move(socketPath)), lockFd_(lockFd), listenFd_(listenFd), wakeFd_(wakeFd),
      readTimeout_(readTimeout) {
    // Started last, since the loop uses the members initialised above.
    thread_ = std::thread([this] { acceptLoop(); });
}

SingleInstance::~SingleInstance() {
    const std::uint64_t one = 1;
    // The wake-up ends the accept loop. A connection being served is finished first, so the join
    // can last about as long as the read time-out.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(listenFd_);
    // The socket file goes before the lock, so that a successor never removes a live socket.
    ::unlink(socketPath_.c_str());
    ::close(wakeFd_);
    ::close(lockFd_);
}

void SingleInstance::acceptLoop() {
    for (;;) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log().error(std::string("instance socket poll failed: ") + std::strerror(errno));
            return;
        }
        // Looked at before the listener, so stopping wins over connections still waiting. The
        // counter is never read back, so the wake-up stays visible once written.
        if (entries[1].revents != 0)
            return;
        if (entries[0].revents == 0)
            continue;
        const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                log().error(std::string("instance socket accept failed: ") + std::strerror(errno));
                // Out of descriptors and the like: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        serve(connection);
        ::close(connection);
    }
}

void SingleInstance::serve(int connection) {
    const std::optional<ucred> peer = peerCredentials(connection);
    if (!peer || !acceptsPeer(*peer, ::geteuid())) {
        log().notice("refused a connection of another user (uid " +
                     (peer ? std::to_string(peer->uid) : std::string("unknown")) + ")");
        return;
    }
    // Shared by reading the line and sending the answer. It limits how long one slow peer can hold
    // up the others, which wait in the listen queue.
    const Clock::time_point deadline = Clock::now() + readTimeout_;
    std::optional<std::string> line = readLine(connection, maxUrlLength, deadline);
    if (!line || line->empty() || line->find('\r') != std::string::npos ||
        line->find('\0') != std::string::npos) {
        log().notice("refused a forwarded URL: too long, incomplete or empty");
        return;
    }
    // A failed answer is only logged: the URL arrived whole, so it is still handed on.
    if (!sendAll(connection, "ok\n", deadline))
        log().notice("the forwarding process left before the answer");
    // The handler runs on the executor, perhaps after this object is gone. The weak pointer then
    // finds nothing and the URL is dropped; during a call the locked pointer keeps the handler
    // alive.
    executor_.post([handler = std::weak_ptr<UrlHandler>(onUrl_), url = std::move(*line)]() mutable {
        const std::shared_ptr<UrlHandler> onUrl = handler.lock();
        if (onUrl && *onUrl)
            (*onUrl)(std::move(url));
    });
}

ForwardResult forwardToRunningInstance(std::string_view url) {
    // Uses the same folder as `becomeInstance`; the two processes meet only if their environments
    // lead to the same default folder.
    return SingleInstance::forward(url, preparedDefaultFolder());
}

std::unique_ptr<SingleInstance> becomeInstance(Executor& executor,
                                               SingleInstance::UrlHandler onUrl) {
    return SingleInstance::become(executor, std::move(onUrl), preparedDefaultFolder());
}

} // namespace korvu::platform
