/*
 * Keeps a file of JSON lines whole by treating each append as all or nothing. The length is read
 * before a write, and a failed write is truncated back to it. `fd_` carries the state: -1 means
 * closed or moved from, and appending or cutting then throws. `cutTornTail` repairs what an
 * interrupted process left, so it belongs before the first append, which would otherwise join the
 * torn line.
 */
#include "core/json/JsonLinesAppender.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/Files.h"
#include "core/json/JsonEncoder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvu::json {

// Read and write: cutting a torn tail reads the end of the file.
JsonLinesAppender::JsonLinesAppender(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw Error::posix(errno, "open " + path.string());
    struct stat st {};
    int failure = 0;
    if (::fstat(fd_, &st) != 0) {
        failure = errno;
    } else if (!S_ISREG(st.st_mode)) {
        failure = EINVAL; // a FIFO or device would block or swallow the lines
    }
    // A throwing constructor never runs the destructor, so the descriptor is closed here. The
    // error number was saved earlier because `close` may change `errno`.
    if (failure != 0) {
        ::close(fd_);
        fd_ = -1;
        throw Error::posix(failure, "open a regular file " + path.string());
    }
}

JsonLinesAppender::~JsonLinesAppender() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Leaving -1 behind ensures that only one of the two objects closes the descriptor.
JsonLinesAppender::JsonLinesAppender(JsonLinesAppender&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

JsonLinesAppender& JsonLinesAppender::operator=(JsonLinesAppender&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::uint64_t JsonLinesAppender::append(const nlohmann::json& value) {
    return appendLine(JsonEncoder::encode(value));
}

std::uint64_t JsonLinesAppender::appendLine(std::string_view line) {
    if (fd_ < 0)
        throw Error::posix(EBADF, "append to a closed file");
    // An embedded line feed would make one record read as two. `append` does not meet this, as the
    // encoder escapes line feeds inside strings.
    if (line.find('\n') != std::string_view::npos) {
        throw Error::posix(EINVAL, "a JSON line holds a line feed");
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw Error::posix(errno, "stat " + path_.string());
    // The point to cut back to. Another writer's lines added after this would be lost in a
    // cut-back.
    const off_t oldLength = st.st_size;
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data.push_back('\n');
    try {
        Files::writeAll(fd_, data);
    } catch (const Error&) {
        if (::ftruncate(fd_, oldLength) != 0) {
            Logger("files").error("could not cut back a failed append, closing " + path_.string() +
                                  ": " + Error::posix(errno, "ftruncate").description());
            ::close(fd_);
            fd_ = -1;
        }
        // Passes on the write's own error, even when the truncation failed as well.
        throw;
    }
    return static_cast<std::uint64_t>(oldLength) + data.size();
}

std::uint64_t JsonLinesAppender::cutTornTail() {
    if (fd_ < 0)
        throw Error::posix(EBADF, "cut a closed file");
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw Error::posix(errno, "stat " + path_.string());
    // Reads backwards in blocks: the last line feed is usually within the last line's length.
    off_t end = st.st_size;
    // Stays 0 when no line feed is found, so the whole file is cut.
    off_t keep = 0;
    char buf[4096];
    while (end > 0) {
        // A 10000-byte file is read from 5904, then 1808, then 0, the last block holding 1808
        // bytes.
        const off_t start = end > static_cast<off_t>(sizeof buf) ? end - sizeof buf : 0;
        const auto want = static_cast<std::size_t>(end - start);
        const ssize_t n = ::pread(fd_, buf, want, start);
        if (n < 0) {
            // `end` has not moved, so the same block is read again.
            if (errno == EINTR)
                continue;
            throw Error::posix(errno, "read " + path_.string());
        }
        if (static_cast<std::size_t>(n) != want)
            throw Error::posix(EIO, "short read of " + path_.string());
        const void* lf = ::memrchr(buf, '\n', want);
        if (lf != nullptr) {
            // One past the line feed, which is kept: if the last one is at offset 2 of a 6-byte
            // file, 3 bytes stay and 3 are cut.
            keep = start + (static_cast<const char*>(lf) - buf) + 1;
            break;
        }
        end = start;
    }
    // Covers an empty file too, where both are 0.
    if (keep == st.st_size)
        return 0;
    if (::ftruncate(fd_, keep) != 0)
        throw Error::posix(errno, "truncate " + path_.string());
    return static_cast<std::uint64_t>(st.st_size - keep);
}

void JsonLinesAppender::sync() {
    // On a closed appender this does nothing, unlike an append, which throws.
    if (fd_ >= 0 && ::fsync(fd_) != 0)
        throw Error::posix(errno, "fsync " + path_.string());
}

std::uint64_t JsonLinesAppender::appendTo(const std::filesystem::path& path,
                                          const nlohmann::json& value) {
    // The destructor closes the file even when the append throws. Nothing is flushed to the disk
    // here.
    JsonLinesAppender appender(path);
    return appender.append(value);
}

} // namespace korvu::json
