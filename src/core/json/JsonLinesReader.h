#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace korvu::json {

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
};

} // namespace korvu::json
