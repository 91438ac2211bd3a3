#pragma once

#include "audio/DiskSync.h"
#include "audio/TimelineMixer.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvu::audio {

// The tracks file ("tracks.pcm", block n at byte 6400 x n) and levels file ("levels.bin",
// block n at byte 2 x n) of one recording, written block by block on the capture queue.
// Every block goes to its own offset, so one failed write never shifts the blocks after it.
//
// Both are brought to the disk by a DiskSync round about once a second, off the capture queue;
// after each, the synced mark ("tracks.synced") records how many blocks are on the disk and in
// which boot of the computer they were written. Recovery trusts every whole block while the
// computer has not restarted (the kernel still holds what was written, so it reads back as
// written), and after a restart only the blocks the mark vouches for: a power cut can leave
// blocks beyond it zero-filled.
class RecordingFiles final {
public:
    enum class Target { tracks, levels };
    // pwrite(2) semantics: bytes written, or -1 with errno set. The seam lets tests inject
    // failing and short writes.
    using Writer =
        std::function<ssize_t(Target, int fd, const void* data, std::size_t size, off_t offset)>;
    using Log = std::function<void(const std::string&)>;

    static constexpr const char* tracksName = "tracks.pcm";
    static constexpr const char* levelsName = "levels.bin";
    static constexpr const char* syncedName = "tracks.synced";

    // Creates both files empty (replacing earlier ones) with mode 0600 in `directory`, which
    // must exist, and the synced mark of no blocks, on the disk with the folder's entries.
    // Throws korvu::Error (domain "POSIX") when a file cannot be opened. `log` defaults to the
    // audio log, `writer` to pwrite, `sync` to the process's DiskSync.
    explicit RecordingFiles(const std::filesystem::path& directory, Log log = {},
                            Writer writer = {}, DiskSync* sync = nullptr);
    ~RecordingFiles();
    RecordingFiles(const RecordingFiles&) = delete;
    RecordingFiles& operator=(const RecordingFiles&) = delete;

    // Writes the block at its sequence's offsets. When its tracks cannot be written the slot is
    // left silent, its level bytes become 255, 255 (no data) and the error is thrown. A failed
    // levels write stops levels for the rest of the recording (one log line), not the tracks.
    void write(const TimelineMixer::Block& block);
    // Closes both files (their last sync is left to the DiskSync round); errors are ignored.
    void close();

    // The whole blocks of a folder's tracks file that recovery may send, of `wholeBlocks` in the
    // file: all of them in the boot `currentBoot` that wrote them or without a mark (a folder
    // from before marks), else those the mark vouches for; none for a mark that cannot be read.
    static std::int64_t recoverableBlocks(const std::filesystem::path& directory,
                                          std::int64_t wholeBlocks,
                                          const std::string& currentBoot = bootId());
    // This boot of the computer ("/proc/sys/kernel/random/boot_id"); empty when unknown.
    static std::string bootId();

    bool levelsStopped() const noexcept { return levelsStopped_; }

private:
    // Writes all of `size` bytes at `offset`, looping over short writes. Returns 0 or an errno;
    // `written` gets the bytes that made it.
    int writeAll(Target target, const void* data, std::size_t size, off_t offset,
                 std::size_t& written);
    void writeLevels(std::int64_t sequence, const std::uint8_t* levels);

    struct Synced;

    int tracks_ = -1;
    int levels_ = -1;
    std::shared_ptr<Synced> synced_;
    std::shared_ptr<DiskSync::Job> syncJob_;
    Log log_;
    Writer writer_;
    bool levelsStopped_ = false;
    std::vector<std::uint8_t> scratch_;
};

} // namespace korvu::audio
