/*
 * Prepares recorded audio and its levels for upload. requestBody passes bytes through when the
 * layouts agree, folds two tracks into one mix when they must, and refuses to make tracks out of a
 * mix. levelsRecords separately reads a range of two-byte records from a file and returns them as
 * hex. Neither keeps state between calls.
 */
#include "audio/AudioUploadBody.h"

#include "audio/TimelineMixer.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::audio {

Error AudioUploadBody::corruptFile(const std::string& what) {
    return Error(fileErrorDomain, fileReadCorruptFile, what);
}

Error AudioUploadBody::invalidFileName(const std::string& what) {
    return Error(fileErrorDomain, fileReadInvalidFileName, what);
}

const char* AudioUploadBody::LayoutRefused::what() const noexcept {
    // Returns string literals, so nothing is allocated and the pointer stays valid after the
    // exception is gone.
    return case_ == Case::mixedFolder
               ? "the service takes two tracks but the recording holds only the mixed file"
               : "the service withdrew the two tracks it had said it takes";
}

std::vector<std::uint8_t> AudioUploadBody::requestBody(std::span<const std::uint8_t> bytes,
                                                       AudioLayout from, AudioLayout as) {
    if (from == as)
        return {bytes.begin(), bytes.end()};
    if (from == AudioLayout::mixed)
        throw LayoutRefused(LayoutRefused::Case::mixedFolder);

    // A tracks file alternates a microphone block with a call block, so one piece holds a pair.
    // The last piece may be shorter and is still split in the middle. Empty input gives an empty
    // body.
    constexpr std::size_t piece = 2 * trackBlockBytes;
    std::vector<std::uint8_t> body;
    body.reserve(bytes.size() / 2);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        // Two halves of whole 16-bit samples: anything else did not come from a track file.
        if (size < 2 || size % 4 != 0)
            throw corruptFile("a tracks piece of " + std::to_string(size) +
                              " bytes cannot be split into microphone and call");
        const std::size_t half = size / 2;
        const auto mixed =
            TimelineMixer::mix(bytes.subspan(at, half), bytes.subspan(at + half, half));
        body.insert(body.end(), mixed.begin(), mixed.end());
    }
    return body;
}

// Returns nullopt for bad arguments, an unusable file, a read error or no complete record, so the
// caller cannot tell these apart.
std::optional<AudioUploadBody::LevelsRecords>
AudioUploadBody::levelsRecords(const std::filesystem::path& levelsFile, std::int64_t first,
                               std::int64_t limit) {
    // Offsets beyond these cannot be in a file and would overflow.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() / 4;
    if (first < 0 || first > largest || limit < 1)
        return std::nullopt;
    // Caps one call at 1048576 records, or 2 MiB, whatever limit asks for. Callers must go by
    // count, not by limit.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(limit, 1 << 20)) * 2;

    // Never through a link planted in the folder, nor from anything but a regular file (a FIFO
    // would hold the upload's thread).
    const int fd = ::open(levelsFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // Checks the open descriptor rather than the path, so the answer concerns the very file that
    // is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(wanted);
    std::size_t got = 0;
    bool failed = false;
    while (got < wanted) {
        // pread may return less than asked, so the offset moves on by what has arrived. Record 10
        // starts at byte 20.
        const ssize_t n = ::pread(fd, bytes.data() + got, wanted - got,
                                  static_cast<off_t>(first * 2 + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A read error discards even the bytes already read.
    if (failed || got < 2)
        return std::nullopt;

    static constexpr char digits[] = "0123456789abcdef";
    LevelsRecords records;
    records.count = static_cast<std::int64_t>(got / 2);
    records.hex.reserve(got / 2 * 4);
    // An odd last byte is half a record and is left out: 7 bytes give 3 records and 12 digits.
    for (std::size_t i = 0; i < got / 2 * 2; ++i) {
        records.hex += digits[bytes[i] >> 4];
        records.hex += digits[bytes[i] & 0xF];
    }
    return records;
}

} // namespace korvu::audio
