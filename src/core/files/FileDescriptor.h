#pragma once

#include <unistd.h>
#include <utility>

namespace korvu {

// Owns an open file descriptor and closes it on every way out. A close that must be checked
// (after writing) is done by the caller on `release()`.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace korvu
