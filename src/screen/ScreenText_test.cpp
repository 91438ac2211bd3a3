/*
 * Checks the text rules with tables of inputs and exact expected results, one table or list per
 * rule. The functions keep no state between calls, so rows can be added or reordered freely; a
 * failing row prints its input.
 */
#include "screen/ScreenText.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

TEST(ScreenText, Normalise) {
    const std::pair<std::string, std::string> cases[] = {
        {"٣٫٥", "3.5"},
        {"۱۲٬۵۰۰", "12,500"},
        {"مـــراجعة", "مراجعة"},
        {"  a \u00A0\t b  ", "a b"},
        {"«quoted» “this” ‘that’", "\"quoted\" \"this\" 'that'"},
        {"a–b—c−d‐e", "a-b-c-d-e"},
        {"", ""},
        {"line\nbreak", "line break"},
    };
    for (const auto& [input, output] : cases)
        EXPECT_EQ(ScreenText::normalise(input), output) << input;
}

TEST(ScreenText, Redact) {
    struct Case {
        std::string input, output;
        std::int64_t count;
    };
    // Text and count are compared together, so a right text with a wrong count still fails. The
    // row with two account numbers has matches of 22 and 24 characters in one pass; the marker has
    // 10, so replacing the first one first would spoil the second one's range.
    const Case cases[] = {
        {"Password: Wombat7?", "Password: [redacted]", 1},
        {"PASSWORD=hunter2 and PassCode 1234", "PASSWORD=[redacted] and PassCode [redacted]", 2},
        {"كلمة المرور: خفي789", "كلمة المرور: [redacted]", 1},
        {"Card on file 4111 1111 1111 1111", "Card on file [redacted]", 1},
        {"Card on file 4111 1111 1111 1112", "Card on file 4111 1111 1111 1112", 0},
        {"4111-1111-1111-1111 paid", "[redacted] paid", 1},
        {"ref 123456789012", "ref 123456789012", 0},         // 12 digits: too short for a card
        {"12345678901234567890", "12345678901234567890", 0}, // 20 digits: no match at all
        {"ID 1012345678", "ID [redacted]", 1},
        {"ID 2012345678.", "ID [redacted].", 1},
        {"ID 3012345678", "ID 3012345678", 0},
        {"ID 10123456789", "ID 10123456789", 0},
        {"GB82WEST12345698765432 and SA0380000000608010167519, ID 1098765432",
         "[redacted] and [redacted], ID [redacted]", 3},
        {"Quarterly results", "Quarterly results", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenText::redact(c.input), (ScreenText::Redaction{c.output, c.count}))
            << c.input;
}

TEST(ScreenText, Luhn) {
    // The empty text sums to 0 and passes. 4111111111111111 sums to 30, and with a last digit of 2
    // to 31. The last row repeats 79927398713 in Arabic-Indic digits.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"4111111111111111", true},
        {"4111111111111112", false},
        {"79927398713", true},
        {"4111a11111111111", false},
        {"٧٩٩٢٧٣٩٨٧١٣", true},
    };
    for (const auto& [digits, valid] : cases)
        EXPECT_EQ(ScreenText::luhnValid(digits), valid) << digits;
}

TEST(ScreenText, ChromeLines) {
    const ScreenConfig config;
    // The first two lines count as chrome by length alone, being under two characters.
    for (const char* line :
         {"", "x", "Mute", "MUTE", "12:45 PM", "Meeting ID: 123", "Participants (4)",
          "You are presenting", "The host is presenting now", "مغادرة المكالمة"})
        EXPECT_TRUE(ScreenText::isChrome(line, config)) << line;
    // These begin like interface lines but go on, so a match on the beginning alone must not drop
    // them.
    for (const char* line : {"Quarterly results", "Participants (4) joined late", "Mute it"})
        EXPECT_FALSE(ScreenText::isChrome(line, config)) << line;
    // The Ü shows that lowercasing reaches beyond ASCII.
    EXPECT_EQ(ScreenText::dedupeKey("Q3 Revenue ÜBER"), "q3 revenue über");
}

} // namespace
} // namespace korvu::screen
