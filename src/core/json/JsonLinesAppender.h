#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korvu::json {

// Appends one JSON object a line, a line feed after each, to a file it keeps open (created with
// mode 0600, never through a symbolic link). Short writes are looped; a failed append is cut
// back to the length the file had before it, so a reader never sees half a line written by
// this appender; when even the cut-back fails the appender closes, so that no later line is
// glued to the partial one. One owner at a time: not for concurrent use.
class JsonLinesAppender {
public:
    // Opens (creating when absent) the file; throws `korvu::Error` (domain "POSIX").
    explicit JsonLinesAppender(const std::filesystem::path& path);
    ~JsonLinesAppender();
    JsonLinesAppender(const JsonLinesAppender&) = delete;
    JsonLinesAppender& operator=(const JsonLinesAppender&) = delete;
    JsonLinesAppender(JsonLinesAppender&& other) noexcept;
    JsonLinesAppender& operator=(JsonLinesAppender&& other) noexcept;

    // Encodes `value` compactly (`JsonEncoder::encode`) and appends it with its line feed.
    // Returns the file's length after the line. Throws on failure, the file then unchanged.
    std::uint64_t append(const nlohmann::json& value);
    // Appends a line given as text (it must not hold a line feed); same guarantees.
    std::uint64_t appendLine(std::string_view line);

    // Cuts the bytes after the file's last line feed (all of them when it has none): the torn
    // line a crash in the middle of an append leaves. Returns how many bytes were cut; throws.
    std::uint64_t cutTornTail();

    // False once a failed append could not be cut back.
    bool isOpen() const { return fd_ >= 0; }

    // Flushes the file to the disk.
    void sync();
    const std::filesystem::path& path() const { return path_; }

    // One-off append that opens and closes the file.
    static std::uint64_t appendTo(const std::filesystem::path& path, const nlohmann::json& value);

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace korvu::json
