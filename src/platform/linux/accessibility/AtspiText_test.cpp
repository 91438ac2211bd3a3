/*
 * Checks the text cutting, run finding and child placement with tables of literal inputs and exact
 * expected results, without an accessibility bus. Small builders make the expected stretches, and
 * a fake engine stands in for an application's attribute answers. The placement cases pass their
 * text through the real line cutter first, so their line indexes depend on how it cuts. Two tests
 * also count callback calls, since the number of questions asked is part of what they hold fixed.
 */
#include "platform/linux/accessibility/Atspi.h"
#include "platform/linux/accessibility/AtspiText.h"

#include <gtest/gtest.h>

namespace korvu::platform::atspi {
namespace {

// The UTF-8 bytes of U+FFFC: three bytes, but one character in the offsets below.
const std::string mark = "\xEF\xBF\xBC";

TextStretch line(int start, int end, std::string text) {
    return {start, end, std::move(text), false};
}
TextStretch object(int at) {
    return {at, at + 1, {}, true};
}

// The Arabic case tells characters from bytes, as each of its letters takes two bytes: the second
// line starts at 4, where a byte count would give 7.
TEST(AtspiText, TextIsCutAtMarksAndLineEndsCountingCharacters) {
    const struct {
        std::string text;
        std::vector<TextStretch> expected;
    } cases[] = {
        {"Ada Lovelace Host", {line(0, 17, "Ada Lovelace Host")}},
        {"Ada\nHost\n", {line(0, 3, "Ada"), line(4, 8, "Host")}},
        {"Before " + mark + " After", {line(0, 7, "Before "), object(7), line(8, 14, " After")}},
        {mark + mark, {object(0), object(1)}},
        // Offsets are characters, not bytes.
        {"أدا\nمضيف" + mark, {line(0, 3, "أدا"), line(4, 8, "مضيف"), object(8)}},
        {"  \n\t\n", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cutAtMarksAndLines(c.text), c.expected) << c.text;
}

// An application's answers for the runs [0,13) [13,14) [14,20); `webkit` answers the run
// before at each run's first character, as WebKit does.
RunAt engine(bool webkit, int* asked = nullptr) {
    return [=](int offset) -> std::optional<std::pair<int, int>> {
        if (asked)
            ++*asked;
        static const std::pair<int, int> runs[] = {{0, 13}, {13, 14}, {14, 20}};
        for (std::size_t i = 0; i < std::size(runs); ++i)
            if (offset >= runs[i].first && offset < runs[i].second)
                return webkit && i > 0 && offset == runs[i].first ? runs[i - 1] : runs[i];
        return std::nullopt;
    };
}

TEST(AtspiText, AttributeRunsAreFoundAlsoWhereTheEngineAnswersTheRunBefore) {
    const std::vector<std::pair<int, int>> whole{{0, 13}, {13, 14}, {14, 20}};
    for (const bool webkit : {false, true}) {
        int asked = 0;
        EXPECT_EQ(attributeRuns(0, 20, engine(webkit, &asked), 64), whole) << webkit;
        // Two questions for each of the three runs is the ceiling. The late engine needs five,
        // because its answer at offset 0 is already right.
        EXPECT_LE(asked, 6) << webkit;
    }
    // Within a line: clipped to it.
    EXPECT_EQ(attributeRuns(5, 14, engine(true), 64),
              (std::vector<std::pair<int, int>>{{5, 13}, {13, 14}}));
    // An application that fails: the range is one run.
    EXPECT_EQ(attributeRuns(
                  0, 20, [](int) { return std::nullopt; }, 64),
              (std::vector<std::pair<int, int>>{{0, 20}}));
    // One answer that does not hold the character, nor the next one's: the rest is one run.
    EXPECT_EQ(attributeRuns(
                  0, 20, [](int) { return std::pair(30, 40); }, 64),
              (std::vector<std::pair<int, int>>{{0, 20}}));
    // One run per character, at most four runs.
    EXPECT_EQ(attributeRuns(
                  0, 10, [](int at) { return std::pair(at, at + 1); }, 4),
              (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 3}, {3, 10}}));
}

// The lines that start at 8 and 4 show that runs use the node's offsets, not the line's: for
// [4,12) the run at 8 cuts before the line's fifth character. Inner spaces survive in the pieces,
// as in "Ada Lovelace ", and with one run or none the line comes back whole.
TEST(AtspiText, ALineIsCutAtItsRunsWithoutBlankPieces) {
    const struct {
        TextStretch line;
        std::vector<std::pair<int, int>> runs;
        std::vector<TextStretch> expected;
    } cases[] = {
        {line(0, 17, "Ada Lovelace Host"),
         {{0, 13}, {13, 17}},
         {line(0, 13, "Ada Lovelace "), line(13, 17, "Host")}},
        {line(8, 14, " After"), {{8, 14}}, {line(8, 14, " After")}},
        {line(8, 14, " After"), {}, {line(8, 14, " After")}},
        // A run of only a space between two others is no piece.
        {line(0, 9, "Alan Host"),
         {{0, 4}, {4, 5}, {5, 9}},
         {line(0, 4, "Alan"), line(5, 9, "Host")}},
        // Characters, not bytes, after a first line.
        {line(4, 12, "مضيف عام"), {{4, 8}, {8, 12}}, {line(4, 8, "مضيف"), line(8, 12, " عام")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cutAtRuns(c.line, c.runs), c.expected) << c.line.text;
}

TEST(AtspiText, ChildrenArePlacedAtTheirMarksOrTheLinesTheirTextWasFoldedInto) {
    using Texts = std::vector<std::optional<std::string>>;
    const Placed kid0{false, 0}, kid1{false, 1};
    // The index counts all stretches, marks included: in "Before", mark, "After" the last line is
    // 2, not 1.
    const auto at = [](std::size_t i) { return Placed{true, i}; };
    // In "a child of two lines" the child's " B " equals the parent's "B" because both sides are
    // trimmed, and the two lines collapse into one child. In "more marks than children" the second
    // mark finds no child left and yields nothing.
    const struct {
        const char* shape;
        std::string text;
        Texts children;
        std::vector<Placed> expected;
    } cases[] = {
        {"each child marked", "Before " + mark + " After", {"Mute"}, {at(0), kid0, at(2)}},
        {"a marked child whose text is also a line", "Mute\n" + mark, {"Mute"}, {at(0), kid0}},
        {"a block child folded after a line", "Ada\nHost\n", {"Host"}, {at(0), kid0}},
        {"a folded block, then a marked button",
         "Block\n" + mark + "\n",
         {"Block", std::nullopt},
         {kid0, kid1}},
        {"folded, a line, marked, a line",
         "Block\ntail" + mark + " end",
         {"Block", std::nullopt},
         {kid0, at(1), kid1, at(3)}},
        {"a child of two lines", "A\nB\nC", {"A\n B "}, {kid0, at(2)}},
        {"more marks than children", mark + mark, {"x"}, {kid0}},
        {"no text", "", {"a", "b"}, {kid0, kid1}},
        {"a folded child no line matches goes last", "Ada", {"Zed"}, {at(0), kid0}},
    };
    for (const auto& c : cases) {
        int asked = 0;
        const auto placed =
            placeChildren(cutAtMarksAndLines(c.text), c.children.size(), [&](std::size_t i) {
                ++asked;
                // `at` throws on an index beyond the children, so a question about a child that
                // does not exist fails the test.
                return c.children.at(i);
            });
        // The shape names the case in a failure message.
        EXPECT_EQ(placed, c.expected) << c.shape;
        // Each child's text is asked once at most.
        EXPECT_LE(asked, static_cast<int>(c.children.size())) << c.shape;
    }
}

// The limit counts bytes. "ab" plus a two-byte character is 4 bytes, so limit 3 is expected to
// keep only "ab", while the four-byte character after "a" ends exactly at 5 and stays whole.
TEST(AtspiText, ACutNeverSplitsACharacter) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string kept;
    };
    // The last text is written as two literals because a "b" right after \x80 would be read as
    // another hex digit of the escape.
    const Case cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 4, "abc"},
        {"ab\xC3\xA9", 3, "ab"},   // é would be split
        {"a\xE2\x82\xAC", 3, "a"}, // € would be split
        {"a\xF0\x9F\x98\x80"
         "b",
         5, "a\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(atspi::cutText(c.text, c.limit), c.kept) << c.text;
}

} // namespace
} // namespace korvu::platform::atspi
