/*
 * Pins down how Regex treats Unicode text: word boundaries and case folding, byte offsets, capture
 * groups, look-behind and literal replacement. It also covers the error for a bad pattern and one
 * Regex searched by several threads at once. The tests share no state.
 */
#include "core/Error.h"
#include "core/text/Regex.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace korvu {
namespace {

TEST(Regex, WordBoundariesAndCaseFoldingWorkOnArabicAndLatinWords) {
    Regex teams(R"((?i)\b(meeting|call|meet now|webinar|town hall|live event|اجتماع|مكالمة)\b)");
    struct Case {
        const char* text;
        bool found;
    };
    const Case cases[] = {
        {"Weekly MEETING", true},
        {"اجتماع الفريق الأسبوعي", true},
        {"الفريق: مكالمة", true},
        {"(اجتماع)", true},
        {"الاجتماع", false}, // the article is part of the word: no boundary before it
        {"اجتماعات", false},
        {"callback", false},
        {"Recall", false},
        {"Town Hall", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(teams.contains(c.text), c.found) << c.text;

    // Case folding turns ß into "ss", so the six-letter pattern matches seven letters. The option
    // is used here, where the pattern above sets (?i) itself.
    Regex folded("straße", Regex::Options{.caseInsensitive = true});
    EXPECT_TRUE(folded.contains("STRASSE ist"));
}

TEST(Regex, SearchGivesByteRangesGroupsAndLookBehind) {
    Regex meet(R"(\b[a-z]{3}-[a-z]{4}-[a-z]{3}\b)");
    auto m = meet.firstMatch("اجتماع — Meet abc-defg-hij x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "abc-defg-hij");
    const std::string text = "اجتماع — Meet abc-defg-hij x";
    // The Arabic letters take two bytes each and the dash three, so the match begins at byte 22
    // although only 14 characters precede it. Offsets counted in characters would cut out the
    // wrong piece.
    EXPECT_EQ(text.substr(m->begin, m->end - m->begin), "abc-defg-hij");
    EXPECT_FALSE(meet.contains("ABC-DEFG-HIJ"));

    Regex zoom(R"((^(\(\d+\)\s*)?|['’]s )Zoom (Meeting|Webinar)\b)");
    auto z = zoom.firstMatch("Anna’s Zoom Meeting");
    ASSERT_TRUE(z);
    // Groups are numbered by their opening parenthesis: the outer alternative, the nested "(2) "
    // part, then the kind of event.
    ASSERT_EQ(z->groups.size(), 3u);
    EXPECT_EQ(z->groups[0], "’s ");
    EXPECT_EQ(z->groups[1], std::nullopt); // did not take part
    EXPECT_EQ(z->groups[2], "Meeting");
    EXPECT_TRUE(zoom.contains("(2) Zoom Webinar"));

    Regex after("(?<=@)\\w+");
    // Look-behind requires the "@" but leaves it out of the match.
    EXPECT_EQ(after.firstMatch("mail me@korvu now")->text, "korvu");
    auto all = Regex("\\d+").allMatches("1 22 ٣٣٣");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].text, "٣٣٣"); // Unicode digits
}

TEST(Regex, ReplacementIsLiteral) {
    Regex caption(R"("caption":"[^"]*")");
    EXPECT_EQ(caption.replacingAll(R"({"caption":"hi","id":1,"caption":""})", "$1\\"),
              R"({$1\,"id":1,$1\})");
    // The pattern matches emptily before each letter and at the end, so the replacement is
    // inserted and no letter is lost.
    EXPECT_EQ(Regex("x*").replacingAll("abc", "-"), "-a-b-c-");
}

TEST(Regex, BadPatternsThrowAndPatternsAreShareable) {
    try {
        Regex bad("(unclosed");
        // Reached only if the constructor accepted the bad pattern.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "KorvuRegex");
    }
    Regex shared(R"(\bZoom\b)");
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                hits += shared.contains("a Zoom call") ? 1 : 0;
        });
    }
    // Joining comes before the count is read; four threads with 200 hits each make 800.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(hits.load(), 800);
}

} // namespace
} // namespace korvu
