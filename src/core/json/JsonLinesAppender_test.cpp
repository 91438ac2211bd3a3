/*
 * Exercises JsonLinesAppender against real files in a temporary folder and reads the result back
 * both as raw bytes and through JsonLinesReader. The cases cover the exact bytes and mode of a
 * log, a write that fails part-way, the removal of an unfinished last line, and the refusal of
 * symbolic links and of lines holding a line feed. The part-way failure comes from FileSizeLimit,
 * which lowers a process-wide limit for one scope.
 */
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonLinesAppender.h"
#include "core/json/JsonLinesReader.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::json {
namespace {

// Caps the size of files this process may write, so that a write fails part-way (EFBIG after
// a short write), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // By default SIGXFSZ ends the process; it is ignored before the limit drops, so that an
        // oversized write returns an error instead.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = old_;
        // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise
        // the soft one again without privileges.
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // Undoes the steps in reverse: the limit goes up before the old signal handling returns.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit old_{};
    void (*previous_)(int) = nullptr;
};

TEST(JsonLinesAppender, WritesOneSortedCompactObjectALine) {
    TemporaryFolder folder;
    auto path = folder.path() / "log.jsonl";
    {
        JsonLinesAppender appender(path);
        // The count includes the line feed: {"a":"x/y","b":2} is 17 bytes, plus one.
        EXPECT_EQ(appender.append({{"b", 2}, {"a", "x/y"}}), 18u);
        appender.append({{"text", "\xFF"}}); // outside text with a bad byte
        appender.sync();
    }
    JsonLinesAppender::appendTo(path, {{"c", 3}});
    // Keys come out sorted, the slash is unescaped, and the bad byte has become U+FFFD, three
    // bytes in UTF-8.
    EXPECT_EQ(Files::readRegularFile(path),
              "{\"a\":\"x/y\",\"b\":2}\n{\"text\":\"\xEF\xBF\xBD\"}\n{\"c\":3}\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(JsonLinesReader::readFile(path).size(), 3u);
}

TEST(JsonLinesAppender, AFailedAppendIsCutBackToTheOldLength) {
    TemporaryFolder folder;
    auto path = folder.path() / "log.jsonl";
    JsonLinesAppender appender(path);
    appender.append({{"sequence", 1}});
    const auto before = Files::readRegularFile(path);
    {
        // The first line takes 15 bytes, so the limit is 25 and the next line, over 200 bytes
        // long, cannot fit.
        FileSizeLimit limit(before.size() + 10); // room for part of the next line only
        EXPECT_THROW(appender.append({{"sequence", 2}, {"text", std::string(200, 'x')}}), Error);
    }
    EXPECT_EQ(Files::readRegularFile(path), before);
    appender.append({{"sequence", 3}});
    auto objects = JsonLinesReader::readFile(path);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1]["sequence"], 3);
}

TEST(JsonLinesAppender, CutsTheTornTailAfterTheLastLineFeed) {
    const std::string longLine(10000, 'x'); // beyond one block read from the end
    struct Case {
        std::string before, after;
    } cases[] = {
        {"", ""},
        {"{}\n", "{}\n"},
        {"{}\n{\"a\":1", "{}\n"},
        {"{\"a\"", ""},
        {longLine, ""},
        {"{}\n" + longLine, "{}\n"},
        {longLine + "\n" + longLine, longLine + "\n"},
    };
    for (const auto& c : cases) {
        TemporaryFolder folder;
        auto path = folder.path() / "log.jsonl";
        Files::writeAtomically(path, c.before);
        JsonLinesAppender appender(path);
        // The result is the number of bytes removed: for {} and a line feed followed by {"a":1 it
        // is 9 - 3 = 6.
        EXPECT_EQ(appender.cutTornTail(), c.before.size() - c.after.size());
        appender.append({{"b", 1}});
        EXPECT_EQ(Files::readRegularFile(path), c.after + "{\"b\":1}\n") << c.before.size();
    }
}

TEST(JsonLinesAppender, RefusesSymbolicLinksAndLinesWithLineFeeds) {
    TemporaryFolder folder;
    auto target = folder.path() / "target";
    Files::writeAtomically(target, "keep");
    auto link = folder.path() / "link.jsonl";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_THROW(JsonLinesAppender{link}, Error);
    EXPECT_EQ(Files::readRegularFile(target), "keep");

    JsonLinesAppender appender(folder.path() / "log.jsonl");
    EXPECT_THROW(appender.appendLine("{}\n{}"), Error);
    // The refused line must leave nothing behind, not even its first half.
    EXPECT_EQ(Files::regularFileSize(folder.path() / "log.jsonl"), 0u);
}

} // namespace
} // namespace korvu::json
