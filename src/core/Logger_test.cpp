#include "core/Logger.h"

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

TEST(Logger, PlainLogWritesTheTextAsGivenToStandardError) {
    testing::internal::CaptureStderr();
    plainLog("Korvu: recovery finished");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Korvu: recovery finished\n");
}

} // namespace
} // namespace korvu
