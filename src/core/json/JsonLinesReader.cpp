/*
 * Turns JSON-lines data into decoded objects or into numbered lines, dropping bad lines one at a
 * time. The in-memory path splits a whole buffer with completeLines and parses each line in
 * decode; readFile feeds it a file's contents. The streaming path, readSequencedLines, reads a
 * file in blocks, gathers one line at a time up to a bound, and keeps the text and number of each
 * acceptable line. It counts what it skips and logs one summary at the end. In both paths a line
 * counts only once its line feed has been seen.
 */
#include "core/json/JsonLinesReader.h"

#include "core/Logger.h"
#include "core/files/FileDescriptor.h"
#include "core/files/Files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::json {

namespace {

// Returns a view into the argument, empty when there is nothing but blanks. For " \t{} " first is
// 2 and last is 3, so two characters remain.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Goes by how the number is stored, so 5.0 is refused here although exactInteger would accept it.
// The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
// branches.
std::optional<std::int64_t> integerSequence(const nlohmann::json& object) {
    auto it = object.find("sequence");
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // 9223372036854775808 is one past the int64 maximum; casting it would turn it into a
        // negative sequence.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

// Uses MiB only for exact multiples, so the text never rounds: 16777216 gives "16 MiB", 1048577
// gives "1048577 bytes".
std::string sizeText(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

// The views point into `data` and are valid only as long as its bytes are.
std::vector<std::string_view> JsonLinesReader::completeLines(std::string_view data) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = data.find('\n', start);
        if (lf == std::string_view::npos)
            break;
        lines.push_back(data.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

std::vector<nlohmann::json> JsonLinesReader::decode(std::string_view data) {
    std::vector<nlohmann::json> out;
    for (auto line : completeLines(data)) {
        // With exceptions switched off a malformed line gives a discarded value, so it can be
        // passed over without a try block. An empty line ends up the same way.
        auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (value.is_discarded() || !value.is_object())
            continue;
        out.push_back(std::move(value));
    }
    return out;
}

std::vector<nlohmann::json> JsonLinesReader::readFile(const std::filesystem::path& path) {
    return decode(Files::readRegularFile(path));
}

std::vector<SequencedLine> JsonLinesReader::readSequencedLines(const std::filesystem::path& file,
                                                               std::string_view what,
                                                               LogBounds bounds) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link.
    // The type check below uses the descriptor, so it concerns the very file that is read.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        throw Error::posix(errno, "open " + std::string(what));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Error::posix(errno, "stat " + std::string(what));
    // A directory can be opened for reading, so it has to be turned away here.
    if (!S_ISREG(st.st_mode))
        throw Error::posix(EINVAL, std::string(what) + " is not a regular file");

    std::vector<SequencedLine> lines;
    std::size_t outOfBounds = 0;
    std::size_t unreadable = 0;
    bool overlong = false; // the line being read is past its bound: its bytes are dropped
    std::string current;
    std::uint64_t total = 0;
    bool cut = false;
    // Judges one finished line and clears `overlong` for the next. It runs only at a line feed, so
    // an unfinished tail is neither kept nor counted, even when it is too long.
    auto take = [&](std::string_view piece) {
        if (overlong) {
            overlong = false;
            ++outOfBounds;
            return;
        }
        const auto text = trimmedSpacesAndTabs(piece);
        if (text.empty())
            return;
        // Tested apart from parsing, because parseOrDiscarded gives the same discarded value for a
        // line out of bounds and for a malformed one, and the two are counted separately.
        if (json::outOfBounds(text, bounds.line)) {
            ++outOfBounds;
            return;
        }
        const auto value = parseOrDiscarded(text, bounds.line);
        if (value.is_discarded() || !value.is_object()) {
            ++unreadable;
            return;
        }
        const auto sequence = integerSequence(value);
        if (!sequence) {
            ++unreadable;
            return;
        }
        lines.push_back(SequencedLine{*sequence, std::string(text)});
    };

    std::string buffer(std::size_t{64} << 10, '\0');
    for (;;) {
        std::size_t want = buffer.size();
        // Shrinks the last read so that `total` never passes the bound. With a bound of 100 KiB
        // and full reads, the loop asks for 64 KiB, then 36 KiB, then reaches zero.
        if (total + want > bounds.maxFileBytes) {
            want = static_cast<std::size_t>(bounds.maxFileBytes - total);
            if (want == 0) {
                // One byte more tells a file that ends exactly at the bound from one that goes on;
                // only the latter is reported as cut.
                char probe = 0;
                const ssize_t more = ::read(fd.get(), &probe, 1);
                cut = more > 0;
                break;
            }
        }
        const ssize_t got = ::read(fd.get(), buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Error::posix(errno, "read " + std::string(what));
        }
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            // Without a line feed `lf` is npos, and the piece is the rest of the chunk.
            const auto piece = chunk.substr(0, lf);
            // Checked before appending, so `current` never holds more than the bound; a line of
            // exactly maxBytes still passes. Surrounding blanks count here, as trimming comes
            // later.
            if (!overlong && current.size() + piece.size() > bounds.line.maxBytes) {
                overlong = true;
                current.clear();
                current.shrink_to_fit();
            }
            if (!overlong) {
                // One reservation of the bound, no doubling past it; untouched pages cost
                // nothing.
                if (current.size() + piece.size() > current.capacity())
                    current.reserve(bounds.line.maxBytes);
                current.append(piece);
            }
            if (lf == std::string_view::npos)
                break;
            // For an overlong line `current` is empty, but the call is still needed: it counts the
            // line and resets the flag.
            take(current);
            current.clear();
            chunk.remove_prefix(lf + 1);
        }
    }
    // A piece after the last line feed is still being written, or was torn by a crash.

    if (outOfBounds || unreadable || cut) {
        std::string message = std::string(what) + ":";
        if (outOfBounds)
            message += " " + std::to_string(outOfBounds) + " line(s) longer than " +
                       sizeText(bounds.line.maxBytes) + " or nested deeper than " +
                       std::to_string(bounds.line.maxDepth) + " levels skipped;";
        if (unreadable)
            message +=
                " " + std::to_string(unreadable) + " line(s) that are no numbered object skipped;";
        if (cut)
            message += " what follows the first " + sizeText(bounds.maxFileBytes) + " is not read;";
        // At least one part was added and each ends in a semicolon; the last one is dropped.
        message.pop_back();
        Logger("files").log(LogLevel::error, message,
                            "lines:" + std::string(what) + ":" + file.string());
    }
    return lines;
}

} // namespace korvu::json
