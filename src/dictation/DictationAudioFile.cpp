/*
 * Appends dictation audio to a private file on a serial queue, so callers hand over bytes without
 * waiting for the disk. The descriptor, counters and callback live in a shared state that each
 * queued job holds, which keeps them valid after the owning object is gone. A failed write cuts
 * the file back to its last whole write and ends all appending. Closing takes its turn behind
 * earlier writes, so the result it reports is final.
 */
#include "dictation/DictationAudioFile.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "core/files/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::dictation {

// Touched on the queue only.
struct DictationAudioFile::State {
    int fd = -1;
    Writer writer;
    std::int64_t bytes = 0;
    bool failed = false;
    bool closed = false;
    std::function<void()> onFailure;

    void append(const http::Bytes& data) {
        if (closed || failed)
            return;
        try {
            writer(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            // Counted only once the writer has returned. After two writes of 640 bytes and a third
            // that fails midway, this is still 1280, the length the file is cut back to.
            bytes += static_cast<std::int64_t>(data.size());
        } catch (const std::exception&) {
            // The file keeps whole writes only: a partial one is cut back.
            (void)::ftruncate(fd, static_cast<off_t>(bytes));
            (void)::lseek(fd, static_cast<off_t>(bytes), SEEK_SET);
            // Set before the callback; append() checks it first, so the callback runs at most
            // once.
            failed = true;
            if (onFailure)
                onFailure();
        }
    }

    // Both close() and the destructor lead here. The flag keeps the second call from closing a
    // descriptor number the process may have reused.
    void finish() {
        if (closed)
            return;
        closed = true;
        (void)::fsync(fd);
        (void)::close(fd);
        fd = -1;
    }
};

DictationAudioFile::DictationAudioFile(const std::filesystem::path& path, Writer writer)
    : state_(std::make_shared<State>()) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          Files::privateFileMode);
    if (fd < 0)
        throw Error::posix(errno, "the dictation audio file could not be created");
    // The mode given to open() applies only to a file it creates, so a file that already existed
    // gets its mode here.
    if (::fchmod(fd, Files::privateFileMode) != 0) {
        // Saved because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw Error::posix(error, "the dictation audio file could not be made private");
    }
    state_->fd = fd;
    state_->writer = writer ? std::move(writer) : Writer(&Files::writeAll);
    queue_ = std::make_shared<SerialQueue>(std::string(queueLabel));
}

DictationAudioFile::~DictationAudioFile() {
    // The queue finishes what was posted, then the file is closed.
    std::shared_ptr<State> state = state_;
    queue_->post([state] { state->finish(); });
    queue_.reset();
}

void DictationAudioFile::write(http::Bytes data) {
    if (data.empty())
        return;
    queue_->post([state = state_, data = std::move(data)] { state->append(data); });
}

void DictationAudioFile::write(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    write(http::Bytes(data, data + size));
}

bool DictationAudioFile::incomplete() {
    return queue_->sync([state = state_] { return state->failed; });
}

Task<std::pair<std::int64_t, bool>> DictationAudioFile::close() {
    return closeOn(queue_.get(), state_);
}

Task<std::pair<std::int64_t, bool>> DictationAudioFile::closeOn(SerialQueue* queue,
                                                                std::shared_ptr<State> state) {
    // Closing and reading the result are one job, so no write can fall between them.
    auto closing = [state] {
        state->finish();
        return std::make_pair(state->bytes, !state->failed);
    };
    std::pair<std::int64_t, bool> result = co_await runOn(*queue, std::move(closing));
    co_return result;
}

void DictationAudioFile::setOnFailure(std::function<void()> onFailure) {
    // Set on the queue like the rest of the state: a write posted earlier that fails finds no
    // callback yet.
    queue_->post([state = state_, onFailure = std::move(onFailure)]() mutable {
        state->onFailure = std::move(onFailure);
    });
}

} // namespace korvu::dictation
