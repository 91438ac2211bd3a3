/*
 * Wraps POSIX file calls so that failures become `Error` values carrying errno and descriptors are
 * closed on the way out. Replacing a file runs from `temporarySibling` through `writeAll`, fsync,
 * close and rename to `syncDirectory`, and that order is what lets a crash leave either the old or
 * the new contents. Reading and creating check the type on the opened descriptor, so the object
 * checked is the one used. Folders are made by a recursion that treats the last path level more
 * strictly than its ancestors.
 */
#include "core/files/Files.h"

#include "core/Error.h"
#include "core/files/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvu {

namespace {

// Builds a hidden name in the same folder, because rename cannot cross file systems. For
// "state.json" it is ".state.json.tmp-" and 16 hex digits. The generator is per thread and needs
// no lock, while the shared counter is mixed into the top 16 bits. Digits come out lowest first,
// so a value of 0x1a would start "a1".
std::string temporarySibling(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto n = rng() ^ (counter.fetch_add(1) << 48);
    char suffix[17];
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
        suffix[i] = hex[(n >> (i * 4)) & 0xF];
    suffix[16] = 0;
    auto name = "." + path.filename().string() + ".tmp-" + suffix;
    return (path.parent_path() / name).string();
}

using Fd = FileDescriptor;

// A bare name such as "state.json" has an empty parent, which `open` would reject; "." names the
// current folder instead.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

void Files::writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            throw Error::posix(errno, "write");
        }
        // Without this check a write that keeps returning zero would loop forever.
        if (n == 0)
            throw Error::posix(EIO, "write made no progress");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Files::syncDirectory(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw Error::posix(errno, "open folder " + path.string());
    if (::fsync(fd.get()) != 0)
        throw Error::posix(errno, "fsync folder " + path.string());
}

void Files::writeAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name already taken, and only that case is worth another name. Other errors,
    // such as a missing folder, end the loop at once with errno still set for the throw below.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = temporarySibling(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw Error::posix(errno, "create a temporary file beside " + path.string());
    Fd file(fd);
    try {
        writeAll(file.get(), data);
        // The data must reach the disk before the rename; otherwise a crash could leave the new
        // name on incomplete contents.
        if (::fsync(file.get()) != 0)
            throw Error::posix(errno, "fsync " + temp);
        // `release()` hands the descriptor over, so the destructor does not close it a second
        // time. The result is checked because some file systems report write errors only at close.
        if (::close(file.release()) != 0)
            throw Error::posix(errno, "close " + temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            throw Error::posix(errno, "rename over " + path.string());
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Outside the try block, since after the rename there is no temporary name left to unlink.
    syncDirectory(folderOf(path));
}

std::string Files::readRegularFile(const std::filesystem::path& path) {
    return readRegularFile(path, std::numeric_limits<std::size_t>::max());
}

std::string Files::readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below
    // then refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        throw Error::posix(errno, "open " + path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Error::posix(errno, "stat " + path.string());
    if (!S_ISREG(st.st_mode))
        throw Error::posix(EINVAL, "not a regular file: " + path.string());
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw Error::posix(EFBIG,
                           "larger than " + std::to_string(maxBytes) + " bytes: " + path.string());
    // The reported size is only a hint for the reservation. The loop reads to the end of the file,
    // so a file that reports size zero but has contents is still read.
    std::string out;
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error::posix(errno, "read " + path.string());
        }
        // `out.size()` never exceeds `maxBytes`, so the subtraction below cannot wrap. With a
        // limit of 10 and 8 bytes held, a read of 3 is refused because 3 > 2.
        if (n == 0)
            break;
        // A file that grows while it is read is refused as well.
        if (static_cast<std::size_t>(n) > maxBytes - out.size())
            throw Error::posix(EFBIG, "larger than " + std::to_string(maxBytes) +
                                          " bytes: " + path.string());
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> Files::readRegularFileIfPresent(const std::filesystem::path& path) {
    try {
        return readRegularFile(path);
    } catch (const Error& e) {
        // A missing parent folder also gives ENOENT and so counts as absent. Other failures, such
        // as ELOOP for a link, still reach the caller.
        if (e.domain() == "POSIX" && e.code() == ENOENT)
            return std::nullopt;
        throw;
    }
}

bool Files::isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Files::isDirectory(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Files::exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t Files::regularFileSize(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw Error::posix(errno, "stat " + path.string());
    if (!S_ISREG(st.st_mode))
        throw Error::posix(EINVAL, "not a regular file: " + path.string());
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Existing ancestors may be links to folders (a linked ~/.local/share is common); the folder
// asked for itself must be a real folder.
void createFolder(const std::filesystem::path& path, bool followExisting) {
    struct stat st {};
    // `stat` sees the folder behind a link and `lstat` the link itself, so a link at the last
    // level fails the folder test with ENOTDIR.
    const int found = followExisting ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (found == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        throw Error::posix(ENOTDIR, "not a folder: " + path.string());
    }
    if (errno != ENOENT)
        throw Error::posix(errno, "stat " + path.string());
    auto parent = path.parent_path();
    // The recursion ends at an existing folder, at an empty parent for relative paths, or at the
    // root, whose parent is itself.
    if (!parent.empty() && parent != path)
        createFolder(parent, true);
    // Another process may create the folder between the check above and this call. That is
    // accepted under the same link rule as before.
    if (::mkdir(path.c_str(), Files::privateFolderMode) != 0) {
        if (errno == EEXIST &&
            (followExisting ? std::filesystem::is_directory(path) : Files::isDirectory(path)))
            return; // made by someone else meanwhile
        throw Error::posix(errno, "mkdir " + path.string());
    }
    // The umask may have taken bits away; the folder is exactly 0700.
    if (::chmod(path.c_str(), Files::privateFolderMode) != 0) {
        throw Error::posix(errno, "chmod " + path.string());
    }
}

} // namespace

void Files::createPrivateDirectory(const std::filesystem::path& path) {
    if (path.empty())
        throw Error::posix(EINVAL, "create an unnamed folder");
    createFolder(path, false);
}

void Files::createPrivateFile(const std::filesystem::path& path) {
    // There is no O_TRUNC or O_EXCL, so an existing regular file keeps its contents and its mode;
    // the mode given here applies only to a new file.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 privateFileMode));
    if (fd.get() < 0)
        throw Error::posix(errno, "create " + path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Error::posix(errno, "stat " + path.string());
    if (!S_ISREG(st.st_mode))
        throw Error::posix(EINVAL, "not a regular file: " + path.string());
}

void Files::removeAll(const std::filesystem::path& path) {
    std::error_code ec;
    // An absent path sets no error code here.
    std::filesystem::remove_all(path, ec);
    if (ec)
        throw Error::posix(ec.value(), "remove " + path.string());
}

} // namespace korvu
