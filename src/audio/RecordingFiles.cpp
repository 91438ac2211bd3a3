/*
 * Stores each block of a recording at a fixed place in two files and tracks how much of it has
 * reached the disk. The constructor creates the files and a mark of zero blocks before it
 * registers the sync job. write() then stores the tracks, the levels and the new block count in
 * that order, and signals the job. The job's rounds work on the shared Synced state with their own
 * descriptors, and rewrite the mark only after both files are synced. recoverableBlocks() later
 * reads that mark to decide how many blocks count.
 */
#include "audio/RecordingFiles.h"

#include "core/Error.h"
#include "core/files/FileDescriptor.h"
#include "core/files/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace korvu::audio {

namespace {

constexpr std::size_t trackBytes = static_cast<std::size_t>(TimelineMixer::blockBytes);
// One slot of the tracks file: the microphone's 3200 bytes followed by the call's 3200, 6400 in
// all.
constexpr std::size_t pairedBytes = 2 * trackBytes;
// Far beyond the three-hour horizon (108,000 blocks); keeps offsets well inside off_t.
constexpr std::int64_t maximumSequence = std::int64_t{1} << 32;

// Returns a descriptor the caller must close. The result of unlink is ignored: a missing name is
// normal, and a name that could not be removed makes the O_EXCL open fail.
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

// The synced mark: one fixed-size record, rewritten in place so that its size (and so the file's
// metadata) never changes.
constexpr std::size_t markBytes = 96;
// Recovery compares the whole first line with this text, so changing it makes existing marks count
// for no blocks.
constexpr std::string_view markHeader = "korvu synced 1";

// With a 36-character boot id and 0 blocks the three lines take 15 + 42 + 9 = 66 bytes; spaces
// fill up to 95 and a newline ends the record at 96. The padding follows the third newline, so it
// forms a line of its own and never touches the digits. A longer text would be cut by the resize.
std::string markRecord(const std::string& boot, std::int64_t blocks) {
    std::string record =
        std::string(markHeader) + "\nboot " + boot + "\nblocks " + std::to_string(blocks) + "\n";
    record.resize(markBytes - 1, ' ');
    record += '\n';
    return record;
}

// Writes at explicit offsets from 0, so each call overwrites the previous record without moving a
// file position. It returns only once the record is synced; any failure is thrown, which aborts
// the constructor but is merely logged in a sync round.
void writeMark(int fd, const std::string& boot, std::int64_t blocks) {
    const std::string record = markRecord(boot, blocks);
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n =
            ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Error::posix(n < 0 ? errno : EIO, std::string("write ") + "tracks.synced");
        done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0)
        throw Error::posix(errno, "sync tracks.synced");
}

// The copy refers to the same open file, so syncing it covers what was written through the
// original, and closing one leaves the other usable.
int duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw Error::posix(errno, "duplicate a recording file");
    return copy;
}

} // namespace

// What the sync rounds work on: copies of the descriptors (so that a round may still run after
// the files were closed) and the blocks written so far.
struct RecordingFiles::Synced {
    Synced(int tracksCopy, int levelsCopy, int markFile)
        : tracks(tracksCopy), levels(levelsCopy), mark(markFile) {}

    FileDescriptor tracks;
    FileDescriptor levels;
    FileDescriptor mark;
    std::string boot;
    // One past the highest sequence written. write() stores it with release and sync() loads it
    // with acquire, since the two may run on different threads.
    std::atomic<std::int64_t> written{0};
    // The count in the mark file, starting at the 0 the constructor writes there. It belongs to
    // the sync rounds alone.
    std::int64_t marked = 0;
    bool failed = false; // logged once

    void sync() {
        // Every block counted here was written before the count was read, so the sync covers it.
        const std::int64_t blocks = written.load(std::memory_order_acquire);
        try {
            if (::fdatasync(tracks.get()) != 0)
                throw Error::posix(errno, std::string("sync ") + tracksName);
            if (::fdatasync(levels.get()) != 0)
                throw Error::posix(errno, std::string("sync ") + levelsName);
            // Reached only when both files are synced, so the mark can lag behind the data but not
            // run ahead of this round's syncs. Unchanged counts skip the rewrite, and after a
            // failure `marked` keeps its old value, so a later round tries again.
            if (blocks != marked) {
                writeMark(mark.get(), boot, blocks);
                marked = blocks;
            }
        } catch (const Error& error) {
            if (!failed)
                audioLog().error("the recording could not be brought to the disk: " +
                                 error.description());
            failed = true;
        }
    }
};

RecordingFiles::RecordingFiles(const std::filesystem::path& directory, Log log, Writer writer,
                               DiskSync* sync)
    : log_(std::move(log)), writer_(std::move(writer)), scratch_(pairedBytes) {
    if (!log_)
        log_ = [](const std::string& line) { audioLog().notice(line); };
    if (!writer_)
        writer_ = [](Target, int fd, const void* data, std::size_t size, off_t offset) {
            return ::pwrite(fd, data, size, offset);
        };
    tracks_ = create(directory / tracksName);
    // The destructor does not run when a constructor throws, so the plain descriptors are closed
    // here by hand.
    try {
        levels_ = create(directory / levelsName);
        FileDescriptor tracksCopy(duplicate(tracks_));
        FileDescriptor levelsCopy(duplicate(levels_));
        FileDescriptor mark(create(directory / syncedName));
        auto synced =
            std::make_shared<Synced>(tracksCopy.release(), levelsCopy.release(), mark.release());
        // The boot id and the zero mark are set before the job exists, so no round can see them
        // half ready. After a restart without a completed round, that mark yields 0 blocks.
        synced->boot = bootId();
        writeMark(synced->mark.get(), synced->boot, 0);
        // The three new names must survive a crash as well as their bytes.
        Files::syncDirectory(directory);
        synced_ = std::move(synced);
    } catch (...) {
        close();
        throw;
    }
    // The job holds the shared state and not `this`, so a round that outlives the object still has
    // valid descriptors and counters.
    syncJob_ = (sync ? *sync : DiskSync::shared()).add([synced = synced_] { synced->sync(); });
}

RecordingFiles::~RecordingFiles() {
    close();
}

// `written` is also set on failure, because write() needs to know how much of a slot to blank.
// After close() the descriptor is -1 and EBADF comes back before the writer is called.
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
            // A writer that fails without setting errno must not return 0 here, as that would read
            // as success.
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
    // Block 5 goes to byte 5 x 6400 = 32000, and its two level bytes to byte 10 of the other file.
    const auto offset = static_cast<off_t>(block.sequence) * static_cast<off_t>(pairedBytes);
    std::size_t written = 0;
    const int error = writeAll(Target::tracks, scratch_.data(), pairedBytes, offset, written);
    if (error != 0) {
        // If 4000 of the 6400 bytes were written, those 4000 are overwritten with zeros. With none
        // written the slot was not touched and needs no repair.
        if (written > 0) {
            // The part that made it must not pass for audio: best effort back to silence.
            std::fill(scratch_.begin(), scratch_.end(), 0);
            std::size_t ignored = 0;
            writeAll(Target::tracks, scratch_.data(), written, offset, ignored);
        }
        const std::uint8_t noData[2] = {TimelineMixer::noData, TimelineMixer::noData};
        // Done before the throw so that the levels show the missing block. writeLevels() logs its
        // own failure instead of throwing, so the tracks error is the one the caller gets.
        writeLevels(block.sequence, noData);
        throw Error::posix(error,
                           std::string(tracksName) + " block " + std::to_string(block.sequence));
    }
    writeLevels(block.sequence, block.levels.data());
    // A block with a lower sequence does not reduce the count. Load and store are separate steps,
    // so this relies on one thread at a time calling write(). The job is signalled after the store
    // so that its round can see the new count.
    if (block.sequence + 1 > synced_->written.load(std::memory_order_relaxed))
        synced_->written.store(block.sequence + 1, std::memory_order_release);
    syncJob_->mark();
}

// The first failure sets the flag that turns later calls into no-ops, which is why there is one
// log line per recording.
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
         " after a failed write (error " + Error::codeWithMeaning(error) +
         "); later blocks go without levels");
}

// Signals the job once more before closing it, so the last blocks are still due for a round. The
// job's copies stay open when the descriptors here are closed. Repeated calls do nothing, since
// the job is reset and both descriptors become -1; the constructor also uses this before any job
// exists.
void RecordingFiles::close() {
    if (syncJob_) {
        syncJob_->mark();
        syncJob_->close();
        syncJob_.reset();
    }
    if (tracks_ >= 0)
        ::close(tracks_);
    if (levels_ >= 0)
        ::close(levels_);
    tracks_ = -1;
    levels_ = -1;
}

std::string RecordingFiles::bootId() {
    try {
        std::string id = Files::readRegularFile("/proc/sys/kernel/random/boot_id");
        // The kernel ends the id with a newline, which would never match the line that
        // recoverableBlocks() cuts from the mark.
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        return id;
    } catch (const Error&) {
        return {};
    }
}

std::int64_t RecordingFiles::recoverableBlocks(const std::filesystem::path& directory,
                                               std::int64_t wholeBlocks,
                                               const std::string& currentBoot) {
    if (wholeBlocks <= 0)
        return 0;
    std::optional<std::string> text;
    try {
        text = Files::readRegularFileIfPresent(directory / syncedName);
    } catch (const Error&) {
        return 0; // a mark that is there but cannot be read vouches for nothing
    }
    if (!text)
        return wholeBlocks;
    std::vector<std::string_view> lines;
    // Splits at newlines; a last piece without one becomes a line too, and a final newline adds no
    // empty line.
    for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Only the first three lines matter, so the padding line is ignored. A torn or foreign record
    // that lacks one of them vouches for no blocks.
    if (lines.size() < 3 || lines[0] != markHeader || !lines[1].starts_with("boot ") ||
        !lines[2].starts_with("blocks "))
        return 0;
    const std::string_view boot = lines[1].substr(5);
    const std::string_view digits = lines[2].substr(7);
    // Twelve digits fit easily in a 64-bit integer, so stoll below cannot overflow, and the digit
    // check leaves it nothing to reject.
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    // An empty id means the boot was unknown when the mark was written. It must not match an
    // equally unknown current boot, so such a mark falls through to its count.
    if (!boot.empty() && boot == currentBoot)
        return wholeBlocks;
    // The smaller number wins: a mark of 100 with 120 whole blocks gives 100, and a mark of 130
    // with the same file gives 120.
    return std::min<std::int64_t>(wholeBlocks, std::stoll(std::string(digits)));
}

} // namespace korvu::audio
