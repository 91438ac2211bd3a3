/*
 * Pins the text rules with literal inputs and expected outputs, from trimming and case to counting
 * by user-perceived character, canonical equivalence, placeholder filling and the cutting of
 * another application's text. Larger groups of inputs sit in a table whose loop prints the failing
 * input. Byte escapes fix the exact code points where two spellings look the same on screen, and
 * make invalid UTF-8 possible. No state passes from one test to the next.
 */
#include "core/text/Text.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(Text, TheTwoTrims) {
    struct Case {
        // The result with line breaks trimmed too, then the result with them kept.
        std::string in, both, spaces;
    };
    // In the second row the narrower trim drops the tab and stops at the line feed; at the other
    // end it stops at once, so the space before the carriage return stays. In the row with bad
    // bytes, the space after the lead byte 0xC3 must still count as a space, not as that byte's
    // continuation.
    const Case cases[] = {
        {"  x y  ", "x y", "x y"},
        {"\t\n x \r\n", "x", "\n x \r\n"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x83", "x", "x"}, // no-break, ideographic, em space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x",
         "\xE2\x80\xA8x\xE2\x80\xA9"},                       // line/paragraph separators
        {"\xC2\x85x\x0B\x0C", "x", "\xC2\x85x\x0B\x0C"},     // NEL, VT, FF are line breaks
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, // zero-width space is not white
        {"   ", "", ""},
        {"", "", ""},
        {" \xFF x\xC3 ", "\xFF x\xC3", "\xFF x\xC3"}, // bad bytes stay as they are
        {" اجتماع ", "اجتماع", "اجتماع"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::trimmingWhitespaceAndNewlines(c.in), c.both) << c.in;
        EXPECT_EQ(Text::trimmingWhitespace(c.in), c.spaces) << c.in;
    }
}

TEST(Text, LowerCasingIsFullUnicode) {
    EXPECT_EQ(Text::lowercased("ÉCOLE Present Now"), "école present now");
    // One code point becomes two, i and U+0307, so the result can be longer than the input.
    EXPECT_EQ(Text::lowercased("İ"), "i\xCC\x87");
    // The last sigma becomes ς and not σ, which a mapping of single characters without their
    // context cannot give.
    EXPECT_EQ(Text::lowercased("ΟΔΟΣ"), "οδος"); // final sigma
    EXPECT_EQ(Text::lowercased("اجتماع"), "اجتماع");
}

// The first character has to be decoded whole: é is C3 A9 and becomes C3 89, so changing one
// leading byte as if it were ASCII would not do.
TEST(Text, UpperFirstTakesTheWholeFirstCharacter) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"starting now", "Starting now"},
        {"ébauche", "Ébauche"}, // two bytes
        {"اجتماع", "اجتماع"},   // no case at all
        {"", ""},
        {"\xC3", "\xC3"},       // cut character
        {"\xFFabc", "\xFFabc"}, // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::withUpperFirst(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsByUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    // The family is five code points but one character, and the four regional indicators pair up
    // into two flags. Each invalid byte counts as one replacement character.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},          // e + combining acute
        {"👍🏽", 1},           // skin tone modifier
        {"👨‍👩‍👧", 1}, // zero-width joiner sequence
        {"🇸🇦🇫🇷", 2},               // flags
        {"\r\n", 1},
        {"مرحبا", 5},
        {"\xFF\xFE", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::characterCount(c.text), c.count) << c.text;

    EXPECT_EQ(Text::prefix("👍🏽a👨‍👩‍👧b", 2), "👍🏽a");
    EXPECT_EQ(Text::prefix("👍🏽a👨‍👩‍👧b", 3), "👍🏽a👨‍👩‍👧");
    EXPECT_EQ(Text::prefix("ab", 0), "");
    EXPECT_EQ(Text::prefix("ab", 2), "ab");
    EXPECT_EQ(Text::prefix("ab", 5), "ab");
    // Holds 201 characters of three bytes and two code points each. A cut at 200 code points would
    // leave only 100 characters, so the count below shows that prefix() counts clusters.
    std::string long200;
    for (int i = 0; i < 201; ++i)
        long200 += "e\xCC\x81";
    EXPECT_EQ(Text::characterCount(Text::prefix(long200, 200)), 200u);
}

TEST(Text, CanonicallyEquivalentTextsAreEqual) {
    EXPECT_TRUE(Text::canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    // U+212B has a canonical decomposition that leads to U+00C5, so both sides share one NFC form.
    EXPECT_TRUE(Text::canonicallyEqual("\xE2\x84\xAB", "\xC3\x85")); // Angstrom sign, Å
    EXPECT_FALSE(Text::canonicallyEqual("cafe", "caf\xC3\xA9"));
    EXPECT_FALSE(Text::canonicallyEqual("ﬁ", "fi")); // only compatibility-equivalent
    EXPECT_EQ(Text::canonicalCompare("cafe\xCC\x81", "caf\xC3\xA9"), std::strong_ordering::equal);
    EXPECT_EQ(Text::canonicalCompare("a", "b"), std::strong_ordering::less);
    // By raw bytes "e" sorts before "z" and the answer would be less. NFC first joins "e" and
    // U+0301 into U+00E9, which is above "z" at U+007A.
    EXPECT_EQ(Text::canonicalCompare("cafe\xCC\x81", "cafz"), std::strong_ordering::greater);
    EXPECT_EQ(Text::nfc("cafe\xCC\x81"), "caf\xC3\xA9");
}

TEST(Text, PlaceholdersAreFilledLiterallyInOrder) {
    // The argument itself holds "%@" and printf-like sequences, which must come out untouched.
    EXPECT_EQ(Text::substitute("Record: %@", {"50% off %@ %d %s %n"}),
              "Record: 50% off %@ %d %s %n");
    EXPECT_EQ(Text::substitute("%@ ready. Press %@.", {"3 words", "Control + Option + V"}),
              "3 words ready. Press Control + Option + V.");
    EXPECT_EQ(Text::substitute("%@ ready. Press %@.", {"3 words"}), "3 words ready. Press .");
    EXPECT_EQ(Text::substitute("%@%@", {}), "");
    EXPECT_EQ(Text::substitute("no placeholder %d", {"x"}), "no placeholder %d");
    // The first percent sign is plain text, since "%%" is no escape here; the second one forms the
    // placeholder with "@".
    EXPECT_EQ(Text::substitute("%%@", {"x"}), "%x");
    EXPECT_EQ(Text::placeholderCount("%@ and %@, 100%"), 2u);
}

TEST(Text, OtherApplicationsTextsAreCutAndNeutralised) {
    EXPECT_EQ(Text::withoutBidiControls("Bank\u202e gnp.exe"), "Bank gnp.exe");
    // All nine removed controls in a row leave nothing behind.
    EXPECT_EQ(Text::withoutBidiControls("\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"),
              "");
    // Neighbours of the controls, the marks among them, are text and stay.
    EXPECT_EQ(Text::withoutBidiControls("\u2029\u202f\u2065\u206a\u200f كورفو"),
              "\u2029\u202f\u2065\u206a\u200f كورفو");
    // These are the first two bytes of a control's three-byte sequence; without the third they
    // match nothing and stay.
    EXPECT_EQ(Text::withoutBidiControls("torn \xe2\x80"), "torn \xe2\x80");

    // The limit counts bytes, not characters: "ab✓" needs 5, so a limit of 4 falls back to the 2
    // bytes before the check mark.
    EXPECT_EQ(Text::utf8Prefix("abc", 5), "abc");
    EXPECT_EQ(Text::utf8Prefix("ab✓", 4), "ab"); // never inside the three bytes of ✓
    EXPECT_EQ(Text::utf8Prefix("ab✓", 5), "ab✓");
    EXPECT_EQ(Text::utf8Prefix("ab✓d", 5), "ab✓");
    EXPECT_EQ(Text::fromLatin1("Caf\xe9 \xff"), "Café ÿ");
}

} // namespace
} // namespace korvu
