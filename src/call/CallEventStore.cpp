/*
 * Keeps a numbered log of call events on disk. The constructor prepares folder and file, reads the
 * lines already there to find the next number and opens the appender. The builders for the four
 * kinds then fill in their own members and hand over to append, which stamps and writes the line.
 * An empty handle_ and a set closed_ mark the end, reached through finish or through a failed
 * write that could not be undone. The static readers work from the file alone and share no state
 * with a store.
 */
#include "call/CallEventStore.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/Files.h"
#include "core/json/JsonEncoder.h"
#include "core/json/JsonLinesReader.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

namespace korvu::call {

namespace {

Error fileError(std::int64_t code, const std::string& what) {
    return Error(CallEventStore::fileErrorDomain, code, what);
}

} // namespace

CallEventStore::CallEventStore(const std::filesystem::path& directory, std::string meetingId)
    : meetingId_(std::move(meetingId)) {
    Files::createPrivateDirectory(directory);
    const auto file = directory / std::string(fileName);
    if (!Files::exists(file)) {
        try {
            Files::createPrivateFile(file);
        } catch (const Error&) {
            // The reading below reports what is wrong with the place.
        }
    }
    // Reading comes before the appender is opened, so a link or a folder in the log's place throws
    // here first.
    auto lines = wholeLines(file);
    // The last line decides, not the highest number or the line count: a log holding 7 and then 1
    // goes on with 2.
    sequence_ = lines.empty() ? 0 : lines.back().sequence + 1;
    handle_ = std::make_unique<json::JsonLinesAppender>(file);
    handle_->cutTornTail();
}

CallEvent CallEventStore::append(CallEvent event) {
    if (closed_ || !handle_)
        throw fileError(fileWriteUnknown, "the call log is finished");
    // Whatever sequence, id or meeting id the caller set is overwritten.
    event.sequence = sequence_;
    event.id = "call:" + Uuid::random().lowercased();
    event.meetingId = meetingId_;
    try {
        handle_->append(event.json());
    } catch (const Error&) {
        if (!handle_->isOpen()) {
            // The failed line could not be cut back: a later line would be glued to it.
            closed_ = true;
            handle_.reset();
        }
        throw;
    }
    // Reached only after a successful write, so a failed append leaves its number for the next one
    // and no gap arises.
    ++sequence_;
    return event;
}

CallEvent CallEventStore::roster(std::int64_t t, std::vector<CallPerson> people, std::string page) {
    CallEvent event;
    event.kind = "roster";
    event.t = t;
    event.people = std::move(people);
    event.page = std::move(page);
    return append(std::move(event));
}

CallEvent CallEventStore::speaking(std::int64_t t, std::vector<std::string> names,
                                   std::string source) {
    CallEvent event;
    event.kind = "speaking";
    event.t = t;
    event.names = std::move(names);
    event.source = std::move(source);
    return append(std::move(event));
}

CallEvent CallEventStore::caption(std::int64_t t, std::string name) {
    CallEvent event;
    event.kind = "caption";
    event.t = t;
    event.name = std::move(name);
    return append(std::move(event));
}

CallEvent CallEventStore::reader(std::int64_t t, std::string page, std::string state,
                                 std::optional<std::string> source,
                                 std::optional<std::string> reason) {
    CallEvent event;
    event.kind = "reader";
    event.t = t;
    event.page = std::move(page);
    event.state = std::move(state);
    event.source = std::move(source);
    event.reason = std::move(reason);
    return append(std::move(event));
}

void CallEventStore::finish() {
    if (closed_)
        return;
    closed_ = true;
    handle_.reset();
}

std::optional<std::int64_t> CallEventStore::expectedCallSequence() const {
    if (sequence_ == 0)
        return std::nullopt;
    return sequence_ - 1;
}

std::vector<CallEventStore::Line> CallEventStore::wholeLines(const std::filesystem::path& file) {
    struct stat st {};
    // Uses lstat because stat would follow a symbolic link and report its target as a regular
    // file.
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        throw Error::posix(errno, "stat " + file.string());
    }
    if (!S_ISREG(st.st_mode))
        throw fileError(fileReadInvalidFileName, "the call log is not a regular file");
    std::vector<Line> lines;
    // Each line on its own: one bad byte or broken line costs that line, not the log.
    try {
        lines = json::JsonLinesReader::readSequencedLines(file, "the call log");
    } catch (const Error& e) {
        // The file can vanish between the check above and this reading; that counts as no log,
        // too.
        if (e.domain() == "POSIX" && e.code() == ENOENT)
            return {};
        throw;
    }
    return lines;
}

std::optional<std::int64_t>
CallEventStore::expectedCallSequence(const std::filesystem::path& directory) {
    try {
        auto lines = wholeLines(directory / std::string(fileName));
        if (lines.empty())
            return std::nullopt;
        // This is the last number itself, whereas sequence_ in a store is one higher.
        return lines.back().sequence;
    } catch (const std::exception& e) {
        Logger("call").info(std::string("the call log cannot be read: ") + e.what());
        return std::nullopt;
    }
}

} // namespace korvu::call
