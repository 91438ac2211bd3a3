#include "audio/RecordingFiles.h"

#include "core/Error.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvu::audio {

namespace {

constexpr std::size_t trackBytes = static_cast<std::size_t>(TimelineMixer::blockBytes);
constexpr std::size_t pairedBytes = 2 * trackBytes;
// Far beyond the three-hour horizon (108,000 blocks); keeps offsets well inside off_t.
constexpr std::int64_t maximumSequence = std::int64_t{1} << 32;

int create(const std::filesystem::path& path) {
    // A file left by an earlier attempt is replaced, not reused; a link in its place is removed,
    // never followed, and one planted between the two calls makes the open fail.
    ::unlink(path.c_str());
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw Error::posix(errno, "cannot open " + path.filename().string());
    return fd;
}

} // namespace

RecordingFiles::RecordingFiles(const std::filesystem::path& directory, Log log, Writer writer)
    : log_(std::move(log)), writer_(std::move(writer)), scratch_(pairedBytes) {
    if (!log_)
        log_ = [](const std::string& line) { audioLog().notice(line); };
    if (!writer_)
        writer_ = [](Target, int fd, const void* data, std::size_t size, off_t offset) {
            return ::pwrite(fd, data, size, offset);
        };
    tracks_ = create(directory / tracksName);
    try {
        levels_ = create(directory / levelsName);
    } catch (...) {
        ::close(tracks_);
        tracks_ = -1;
        throw;
    }
}

RecordingFiles::~RecordingFiles() {
    close();
}

int RecordingFiles::writeAll(Target target, const void* data, std::size_t size, off_t offset,
                             std::size_t& written) {
    written = 0;
    const int fd = target == Target::tracks ? tracks_ : levels_;
    if (fd < 0)
        return EBADF;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (written < size) {
        const ssize_t n = writer_(target, fd, bytes + written, size - written,
                                  offset + static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno != 0 ? errno : EIO;
        }
        // A write that makes no progress would loop for ever.
        if (n == 0)
            return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

void RecordingFiles::write(const TimelineMixer::Block& block) {
    if (block.sequence < 0 || block.sequence > maximumSequence)
        throw Error("KorvuAudio", 30, "block sequence out of range");
    if (block.microphone.size() != trackBytes || block.call.size() != trackBytes)
        throw Error("KorvuAudio", 31, "a block needs two tracks of 3200 bytes");

    std::copy(block.microphone.begin(), block.microphone.end(), scratch_.begin());
    std::copy(block.call.begin(), block.call.end(), scratch_.begin() + trackBytes);
    const auto offset = static_cast<off_t>(block.sequence) * static_cast<off_t>(pairedBytes);
    std::size_t written = 0;
    const int error = writeAll(Target::tracks, scratch_.data(), pairedBytes, offset, written);
    if (error != 0) {
        if (written > 0) {
            // The part that made it must not pass for audio: best effort back to silence.
            std::fill(scratch_.begin(), scratch_.end(), 0);
            std::size_t ignored = 0;
            writeAll(Target::tracks, scratch_.data(), written, offset, ignored);
        }
        const std::uint8_t noData[2] = {TimelineMixer::noData, TimelineMixer::noData};
        writeLevels(block.sequence, noData);
        throw Error::posix(error,
                           std::string(tracksName) + " block " + std::to_string(block.sequence));
    }
    writeLevels(block.sequence, block.levels.data());
}

void RecordingFiles::writeLevels(std::int64_t sequence, const std::uint8_t* levels) {
    if (levelsStopped_)
        return;
    std::size_t written = 0;
    const int error =
        writeAll(Target::levels, levels, 2, static_cast<off_t>(sequence) * 2, written);
    if (error == 0)
        return;
    levelsStopped_ = true;
    log_(std::string(levelsName) + " stopped at block " + std::to_string(sequence) +
         " after a failed write (error " + std::to_string(error) +
         "); later blocks go without levels");
}

void RecordingFiles::close() {
    if (tracks_ >= 0)
        ::close(tracks_);
    if (levels_ >= 0)
        ::close(levels_);
    tracks_ = -1;
    levels_ = -1;
}

} // namespace korvu::audio
