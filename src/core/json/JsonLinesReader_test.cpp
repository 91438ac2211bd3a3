#include "core/Error.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonLinesReader.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>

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
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

} // namespace
} // namespace korvu::json
