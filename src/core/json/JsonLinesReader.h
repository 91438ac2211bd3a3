#pragma once

#include "core/json/JsonReader.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::json {

// One whole line of a numbered log: its integer "sequence" and its text without the line
// feed and without surrounding spaces or tabs.
struct SequencedLine {
    std::int64_t sequence = 0;
    std::string text;
    friend bool operator==(const SequencedLine&, const SequencedLine&) = default;
};
// The bounds of a numbered log read back from disk: each line within `line` (a longer
// one is skipped unbuffered), and no more than `maxFileBytes` read of the file.
struct LogBounds {
    Limits line{std::size_t{16} << 20, 32};
    std::uint64_t maxFileBytes = std::uint64_t{128} << 20;
};

// Reads JSON-lines data: splits on line feeds first, drops the piece after the last line feed
// (a line still being written, or torn by a crash) and decodes each whole line on its own. A
// line that is not a JSON object is skipped, never the whole file.
struct JsonLinesReader {
    // The whole lines of `data`, without their line feeds (empty lines included).
    static std::vector<std::string_view> completeLines(std::string_view data);

    // The JSON objects of the whole lines of `data`, in order.
    static std::vector<nlohmann::json> decode(std::string_view data);

    // `decode` of a regular file's contents (never through a symbolic link); throws
    // `korvu::Error` (domain "POSIX", ENOENT when absent) when it cannot be read.
    static std::vector<nlohmann::json> readFile(const std::filesystem::path& path);

    // The whole lines of the numbered log at `file` (a regular file, never through a link),
    // read a piece at a time: blank lines, lines out of bounds and lines that are not an
    // object with an integer "sequence" are skipped, each costing only itself; past
    // `maxFileBytes` the rest is left unread. What was skipped is logged under `what` ("the
    // call log"), folded per file. Throws the POSIX error of a file that cannot be opened or
    // read (ENOENT when absent).
    static std::vector<SequencedLine> readSequencedLines(const std::filesystem::path& file,
                                                         std::string_view what,
                                                         LogBounds bounds = {});
};

} // namespace korvu::json
