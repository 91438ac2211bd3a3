#include "core/Logger.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace korvu {
namespace {

struct Line {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

std::mutex linesMutex;
std::vector<Line> lines;

void collect(LogLevel level, const std::string& subsystem, const std::string& category,
             std::string_view message) {
    std::lock_guard lock(linesMutex);
    lines.push_back({level, subsystem, category, std::string(message)});
}

TEST(Logger, LinesCarryLevelSubsystemCategoryAndPrivateFieldsAsPrivate) {
    // The mirror setting is read once per process, so set it before the first line.
    setenv("KORVU_LOG_STDERR", "1", 1);
    Logger::setTestSink(collect);
    Logger logger("capture");
    const std::string title = "Weekly sync with Dana";
    testing::internal::CaptureStderr();
    logger.notice("meeting " + Logger::privateValue(title) + " started");
    logger.error("upload failed");
    const std::string mirrored = testing::internal::GetCapturedStderr();
    Logger::setTestSink(nullptr);

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogLevel::notice);
    EXPECT_EQ(lines[0].subsystem, "example.korvu.local");
    EXPECT_EQ(lines[0].category, "capture");
    EXPECT_EQ(lines[0].message, "meeting <private> started");
    EXPECT_EQ(lines[1].level, LogLevel::error);
    EXPECT_EQ(mirrored.find("Dana"), std::string::npos);
    EXPECT_NE(mirrored.find("meeting <private> started"), std::string::npos);
    EXPECT_NE(mirrored.find("upload failed"), std::string::npos);
    EXPECT_NE(mirrored.find("example.korvu.local"), std::string::npos);
}

TEST(Logger, PlainLogWritesTheTextAsGivenToStandardErrorAfterATimeStamp) {
    testing::internal::CaptureStderr();
    plainLog("Korvu: recovery finished");
    const std::string written = testing::internal::GetCapturedStderr();
    // "2026-12-19T06:40:01.123Z Korvu: recovery finished"
    ASSERT_EQ(written.size(), 25 + 24u + 1) << written;
    EXPECT_EQ(written.substr(10, 1), "T");
    EXPECT_EQ(written.substr(23, 2), "Z ");
    EXPECT_EQ(written.substr(25), "Korvu: recovery finished\n");
}

TEST(Logger, ALineLeavesErrnoAsItWas) {
    // Callers log inside loops whose end they read from errno (readdir): a line must not set it.
    setenv("KORVU_LOG_STDERR", "1", 1);
    Logger logger("capture");
    testing::internal::CaptureStderr();
    for (int before : {0, EINTR}) {
        errno = before;
        logger.error("a picture is skipped, errno " + std::to_string(before));
        EXPECT_EQ(errno, before);
    }
    testing::internal::GetCapturedStderr();
}

TEST(Logger, DestinationsTable) {
    struct Case {
        bool reachable;
        bool terminal;
        const char* setting;
        LogDestinations expected;
    };
    const Case cases[] = {
        // A service in the background: the journal only.
        {true, false, "", {true, false}},
        // In a terminal: the journal, and the person running it sees the lines too.
        {true, true, "", {true, true}},
        // No syslog socket: standard error, whatever it is, so that nothing is lost.
        {false, false, "", {false, true}},
        {false, true, "", {false, true}},
        // The setting adds standard error, or takes it away where the journal has the lines.
        {true, false, "1", {true, true}},
        {true, true, "0", {true, false}},
        {false, true, "0", {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reachable ? "reachable" : "unreachable") +
                     (c.terminal ? ", terminal" : "") + ", setting \"" + c.setting + "\"");
        EXPECT_EQ(chooseLogDestinations(c.reachable, c.terminal, c.setting), c.expected);
    }
}

TEST(Logger, SafeTextTable) {
    struct Case {
        const char* given;
        const char* written;
    };
    const Case cases[] = {
        {"plain words", "plain words"},
        // A line feed from outside text cannot start a line of its own.
        {"title: a\nnotice [example.korvu.local:app] forged",
         "title: a\\nnotice [example.korvu.local:app] forged"},
        {"cr\rtab\tescape\x1b[31mred\x7f", "cr\\rtab\\tescape\\x1b[31mred\\x7f"},
        {"a \\n that was typed", "a \\\\n that was typed"},
        {"كورفو ✓ unchanged", "كورفو ✓ unchanged"},
        // A URL's user name and password never reach a line.
        {"GET https://ann:secret@example.com:8443/a?b=c failed",
         "GET https://<private>@example.com:8443/a?b=c failed"},
        {"proxy http://token@127.0.0.1", "proxy http://<private>@127.0.0.1"},
        {"mail a@b.c, page https://example.com/u@x", "mail a@b.c, page https://example.com/u@x"},
        {"two: http://u:p@a/ and ftp://v@b", "two: http://<private>@a/ and ftp://<private>@b"},
        // C1 controls: U+009B is a terminal's escape as much as ESC [ is; U+0085 a line break.
        {"csi \u009b31mred, nel a\u0085b, c1 \u0080\u009f",
         "csi \\u009b31mred, nel a\\u0085b, c1 \\u0080\\u009f"},
        {"line\u2028para\u2029end", "line\\u2028para\\u2029end"},
        // Bidirectional controls reorder what follows: "Bank\u202e gnp.exe" reads "Bankexe.png".
        {"Bank\u202e gnp.exe", "Bank\\u202e gnp.exe"},
        {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069",
         "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
        {"marks \u200e\u200f stay, U+00A0\u00a0stays",
         "marks \u200e\u200f stay, U+00A0\u00a0stays"},
        // Bytes of no UTF-8 sequence (an 8-bit CSI, a torn or overlong sequence) are escaped.
        {"raw \x9b"
         "31m \xc2 \xe2\x80 \xc0\x80 \xed\xa0\x80",
         "raw \\x9b31m \\xc2 \\xe2\\x80 \\xc0\\x80 \\xed\\xa0\\x80"},
        {"in a host: http://a\u202eb/c", "in a host: http://a\\u202eb/c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Logger::safeText(c.given), c.written) << c.given;
}

std::chrono::steady_clock::time_point fakeNow;
std::chrono::steady_clock::time_point readFakeNow() {
    return fakeNow;
}

TEST(Logger, RepeatsAreFoldedTable) {
    using namespace std::chrono_literals;
    struct Step {
        std::chrono::seconds at;
        const char* message; // nullptr: the failure clears
        const char* written; // nullptr: nothing is written
    };
    const char* offline = "request GET api.example/x failed: cannot connect";
    const Step steps[] = {
        {0s, offline, offline},
        {3s, offline, nullptr},
        {6s, offline, nullptr},
        {57s, offline, nullptr},
        // A minute after the last line: written again, with the count of those left out.
        {61s, offline,
         "request GET api.example/x failed: cannot connect (3 more times since the "
         "last line)"},
        {64s, offline, nullptr},
        // Another failure is written at once.
        {65s, "request GET api.example/x failed: timed out",
         "request GET api.example/x failed: timed out"},
        {67s, nullptr, "api.example/x answers again"},
        {68s, nullptr, nullptr}, // said once
        // After the clear, the first failure is written again at once.
        {70s, offline, offline},
    };
    Logger::setTestClock(readFakeNow);
    Logger::setTestSink(collect);
    lines.clear();
    Logger logger("folding-test");
    const auto start = std::chrono::steady_clock::now();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.at.count()) + " s");
        fakeNow = start + step.at;
        const std::size_t before = lines.size();
        if (step.message)
            logger.log(LogLevel::info, step.message,
                       std::string("request GET api.example/x ") +
                           (std::string_view(step.message).ends_with("timed out") ? "28" : "7"));
        else
            logger.cleared("request GET api.example/x", "api.example/x answers again");
        if (step.written) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().message, step.written);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
    // Failures of the same text fold without a key; other loggers and levels do not share it.
    // Events below error never fold by text: two routes whose names are private read the same.
    lines.clear();
    fakeNow = start + 200s;
    logger.error("the workspace did not load");
    logger.error("the workspace did not load");
    logger.fault("the workspace did not load");
    Logger("other-folding-test").error("the workspace did not load");
    EXPECT_EQ(lines.size(), 3u);
    logger.notice("audio route: input <private>");
    logger.notice("audio route: input <private>");
    EXPECT_EQ(lines.size(), 5u);
    lines.resize(3);
    // The orderly end writes what was left out.
    Logger::flushRepeats();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back().message, "the workspace did not load (1 more time since the last line)");
    Logger::setTestSink(nullptr);
    Logger::setTestClock(nullptr);
}

} // namespace
} // namespace korvu
