/*
 * Checks JsonLinesReader on strings and on real files: splitting, skipping of bad lines, the read
 * bound, refusal of anything but a plain file, and memory use on a huge line. Tests of the log
 * output install `collect` as the Logger's sink, run the reader, remove the sink and then look at
 * `logged`. The memory test runs the reader in a forked child, which reports its verdict through
 * its exit status.
 */
#include "core/Error.h"
#include "core/Logger.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonLinesReader.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvu::json {
namespace {

TEST(JsonLinesReader, SplitsOnLineFeedsAndDropsThePieceAfterTheLast) {
    EXPECT_TRUE(JsonLinesReader::completeLines("").empty());
    EXPECT_TRUE(JsonLinesReader::completeLines("{\"a\":1}").empty());
    auto lines = JsonLinesReader::completeLines("a\n\nb\nc");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "b");
}

TEST(JsonLinesReader, SkipsBadLinesOnlyAndNeverTheTornTail) {
    const std::string data = "{\"sequence\":1}\n"
                             "not json\n"
                             "\n"
                             "[1,2]\n"
                             "{\"sequence\":2,\"text\":\"a\\nb\"}\n"
                             "{\"sequence\":3,\"te"; // torn by a crash
    // Five whole lines go in and two objects come out. The line feed inside "text" is written as
    // an escape, so it does not split the line and turns into a real one only on decoding.
    auto objects = JsonLinesReader::decode(data);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["sequence"], 1);
    EXPECT_EQ(objects[1]["sequence"], 2);
    EXPECT_EQ(objects[1]["text"], "a\nb");

    // A complete last object without its line feed is still being written: not read yet.
    EXPECT_TRUE(JsonLinesReader::decode("{\"sequence\":9}").empty());
}

TEST(JsonLinesReader, ReadsFilesAndReportsAnAbsentOne) {
    TemporaryFolder folder;
    auto path = folder.path() / "events.jsonl";
    std::ofstream(path) << "{\"a\":1}\n{\"b\":2}\n{\"c\"";
    auto objects = JsonLinesReader::readFile(path);
    ASSERT_EQ(objects.size(), 2u);
    try {
        JsonLinesReader::readFile(folder.path() / "absent.jsonl");
        // Reached only when nothing was thrown, which would otherwise let the test pass unnoticed.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// Guards `logged` while the sink appends. Each test clears the vector before installing the sink
// and removes the sink before checking the contents, so that messages from other calls stay out.
std::mutex loggedMutex;
std::vector<std::string> logged;
// Keeps only the message text; the level and the other two strings are ignored.
void collect(LogLevel, const std::string&, const std::string&, std::string_view message) {
    std::lock_guard lock(loggedMutex);
    logged.emplace_back(message);
}

std::vector<std::int64_t> sequences(const std::vector<SequencedLine>& lines) {
    std::vector<std::int64_t> out;
    for (const auto& line : lines)
        out.push_back(line.sequence);
    return out;
}

// Each bad line costs itself only, and what was skipped is said once in the log.
TEST(JsonLinesReader, ANumberedLogSkipsEachBadLineAlone) {
    // Lines of at most 64 bytes and 4 levels, small enough for short samples to break each bound
    // alone. The nested sample is 32 bytes long but 7 levels deep: the object and six arrays.
    const LogBounds bounds{{64, 4}, 1 << 20};
    struct Case {
        const char* name;
        std::string line;
        const char* logged; // a piece of the log line; none when nothing is skipped
    };
    const Case cases[] = {
        {"longer than its bound", "{\"sequence\":5,\"t\":\"" + std::string(200, 'x') + "\"}",
         "longer than"},
        {"nested too deep", "{\"sequence\":5,\"t\":[[[[[[1]]]]]]}", "nested deeper"},
        {"not UTF-8", "{\"sequence\":5,\"t\":\"\xff\xfe\"}", "no numbered object"},
        {"no integer sequence", "{\"sequence\":5.5}", "no numbered object"},
        {"sequence past int64", "{\"sequence\":9223372036854775808}", "no numbered object"},
        {"not an object", "[5]", "no numbered object"},
        {"blank with spaces", " \t ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto path = folder.path() / "log.jsonl";
        // The line under test sits between two good ones, so a reader that stopped at it or
        // swallowed its neighbour would lose sequence 2. That second line also has blanks around
        // it to show the trimming. The torn third is left out without being reported, which is why
        // the blank case expects no message at all.
        Files::writeAtomically(path, "{\"sequence\":1}\n" + c.line + "\n \t{\"sequence\":2} \n" +
                                         "{\"sequence\":3"); // the last one torn
        logged.clear();
        Logger::setTestSink(collect);
        const auto lines = JsonLinesReader::readSequencedLines(path, "the test log", bounds);
        Logger::setTestSink(nullptr);
        EXPECT_EQ(sequences(lines), (std::vector<std::int64_t>{1, 2}));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].text, "{\"sequence\":2}");
        if (c.logged) {
            // One message for the whole read, however the line was refused.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find("the test log"), std::string::npos) << logged[0];
            EXPECT_NE(logged[0].find(c.logged), std::string::npos) << logged[0];
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
}

TEST(JsonLinesReader, ANumberedLogIsReadNoFurtherThanItsBound) {
    TemporaryFolder folder;
    const auto path = folder.path() / "log.jsonl";
    std::string data;
    for (int i = 0; i < 1000; ++i)
        data += "{\"sequence\":" + std::to_string(i) + "}\n";
    Files::writeAtomically(path, data);
    const auto whole = JsonLinesReader::readSequencedLines(path, "the test log");
    EXPECT_EQ(whole.size(), 1000u);

    logged.clear();
    Logger::setTestSink(collect);
    // The bound falls inside the 101st line: it is left as torn.
    const std::size_t hundred = data.find("{\"sequence\":100}");
    // Sequences 0 to 9 take 15 bytes a line and 10 to 99 take 16, so `hundred` is 150 + 1440 =
    // 1590 and the bound is 1595. The five extra bytes never reach a line feed.
    const auto cut =
        JsonLinesReader::readSequencedLines(path, "the test log", {{64, 4}, hundred + 5});
    Logger::setTestSink(nullptr);
    ASSERT_EQ(cut.size(), 100u);
    EXPECT_EQ(cut.back().sequence, 99);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("is not read"), std::string::npos) << logged[0];

    // Now the file is exactly as long as the bound, so the reader's one-byte probe meets the end
    // of the file and nothing is logged.
    Files::writeAtomically(path, data.substr(0, hundred));
    logged.clear();
    Logger::setTestSink(collect);
    EXPECT_EQ(JsonLinesReader::readSequencedLines(path, "the test log", {{64, 4}, hundred}).size(),
              100u); // exactly at the bound: nothing is left out
    Logger::setTestSink(nullptr);
    EXPECT_TRUE(logged.empty());
}

TEST(JsonLinesReader, ANumberedLogIsAPlainFileOnly) {
    TemporaryFolder folder;
    const auto target = folder.path() / "target.jsonl";
    Files::writeAtomically(target, "{\"sequence\":1}\n");
    std::filesystem::create_symlink(target, folder.path() / "link.jsonl");
    // The codes come from different steps: ENOENT and ELOOP from opening the file, EINVAL from the
    // type check, since a directory does open for reading.
    const std::pair<std::filesystem::path, int> cases[] = {
        {folder.path() / "absent.jsonl", ENOENT},
        {folder.path() / "link.jsonl", ELOOP},
        {folder.path(), EINVAL},
    };
    for (const auto& [path, code] : cases) {
        try {
            JsonLinesReader::readSequencedLines(path, "the test log");
            ADD_FAILURE() << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), "POSIX");
            EXPECT_EQ(e.code(), code) << path;
        }
    }
}

// A 50 MB line nested without end (a damaged or planted log) is skipped without holding it:
// the reading process grows by far less than the line.
TEST(JsonLinesReader, AHugeNestedLineIsSkippedWithoutHoldingIt) {
    TemporaryFolder folder;
    const auto path = folder.path() / "log.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        out << "{\"sequence\":1}\n{\"sequence\":2,\"t\":";
        // Written out in 1 MiB pieces, so the test does not hold the long line itself.
        const std::string brackets(1 << 20, '[');
        for (int i = 0; i < 50; ++i)
            out << brackets;
        out << "\n{\"sequence\":3}\n";
    }
    // A child process gives the measurement a process of its own, and a crash in the reader would
    // end the child rather than the test run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto lines = JsonLinesReader::readSequencedLines(path, "the test log");
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is a high-water mark, so the difference shows the peak reached during the call
        // even if the memory was released again. Linux gives it in KiB, hence the division.
        const long grownMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
        // Exit status 0 means success, 1 wrong lines and 2 too much memory. The limit of 24 MiB
        // leaves room for the default line bound of 16 MiB, which the reader may buffer before it
        // gives up on a line, yet stays well below the 50 MiB written. _exit skips the exit
        // handlers inherited from the parent.
        const bool right = lines.size() == 2 && lines[1].sequence == 3;
        std::fprintf(stderr, "peak grew by %ld MiB\n", grownMiB);
        ::_exit(right ? (grownMiB < 24 ? 0 : 2) : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong lines, 2: the reader held the line";
}

} // namespace
} // namespace korvu::json
