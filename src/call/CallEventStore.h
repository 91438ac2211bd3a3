#pragma once

#include "call/CallEvent.h"
#include "call/CallPerson.h"
#include "core/json/JsonLinesAppender.h"
#include "core/json/JsonLinesReader.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::call {

// A recording's call log, "call-events.jsonl": one compact JSON object a line (sorted keys,
// "/" unescaped, raw UTF-8), a line feed after every line, numbered from 0 without gaps. The
// file is the log's only copy: the uploader and recovery read it back from disk, the service
// receives its lines byte for byte. Used from one thread; the static readers from any thread,
// also while a store appends.
class CallEventStore {
public:
    static constexpr std::string_view fileName = "call-events.jsonl";

    // File errors with the platform's codes for them.
    static constexpr const char* fileErrorDomain = "KorvuFile";
    enum FileErrorCode : std::int64_t {
        fileReadInvalidFileName = 258, // the log is a symbolic link or not a regular file
        fileWriteUnknown = 512,        // an append to a finished log
    };

    // One whole line read back: its "sequence" and its text without the line feed and without
    // surrounding spaces or tabs.
    using Line = json::SequencedLine;

    // Creates the folder (0700, with parents) and the log (0600) when absent, cuts a torn last
    // line and continues the numbering after the last whole line. Throws.
    CallEventStore(const std::filesystem::path& directory, std::string meetingId);
    CallEventStore(const CallEventStore&) = delete;
    CallEventStore& operator=(const CallEventStore&) = delete;

    // Stamps the next sequence, a new id and the meeting id, writes the line and returns the
    // event as written. Throws on failure; the sequence then does not advance.
    CallEvent append(CallEvent event);
    CallEvent roster(std::int64_t t, std::vector<CallPerson> people, std::string page);
    CallEvent speaking(std::int64_t t, std::vector<std::string> names, std::string source);
    CallEvent caption(std::int64_t t, std::string name);
    CallEvent reader(std::int64_t t, std::string page, std::string state,
                     std::optional<std::string> source = std::nullopt,
                     std::optional<std::string> reason = std::nullopt);

    // Closes the log; later appends fail. Idempotent.
    void finish();

    const std::string& meetingId() const { return meetingId_; }
    // The sequence the next line gets.
    std::int64_t sequence() const { return sequence_; }
    bool closed() const { return closed_; }
    // The sequence of the last line written or found at opening; none while there is none.
    std::optional<std::int64_t> expectedCallSequence() const;

    // The whole lines of a log in file order, read within the bounds of a numbered log
    // (JsonLinesReader::readSequencedLines): lines without a line feed after them, blank
    // lines, overlong lines and lines that are not an object with an integer "sequence" are
    // skipped, each line decoded on its own. Nothing at `file` gives none; a link or a non-regular
    // file throws `fileReadInvalidFileName`, a file that cannot be read throws its POSIX error.
    static std::vector<Line> wholeLines(const std::filesystem::path& file);
    // The sequence of the last whole line of the folder's log; none when it is missing,
    // unreadable or holds no whole line. Never throws.
    static std::optional<std::int64_t> expectedCallSequence(const std::filesystem::path& directory);

private:
    std::string meetingId_;
    std::unique_ptr<json::JsonLinesAppender> handle_;
    std::int64_t sequence_ = 0;
    bool closed_ = false;
};

} // namespace korvu::call
