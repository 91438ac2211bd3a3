/*
 * Checks the built-in interface texts for slips that the compiler cannot see: repeated or missing
 * keys, placeholders that differ between the languages, untranslated wording and stray spacing.
 * The tests walk the same table entries, and the first also compares the two collections that L
 * returns. Most checks print the entry's key on failure, which leads straight to the text to
 * correct.
 */
#include "core/json/JsonEncoder.h"
#include "core/text/L.h"
#include "core/text/LocalizedTable.h"
#include "core/text/Regex.h"
#include "core/text/Text.h"

#include <gtest/gtest.h>
#include <set>

namespace korvu {
namespace {

TEST(LocalizedTable, BothLanguagesHaveTheSameKeys) {
    auto entries = LocalizedTable::entries();
    // Adding or removing a text means changing this number and the two sizes below together.
    EXPECT_EQ(entries.size(), 122u);
    std::set<std::string_view> keys;
    for (const auto& e : entries)
        EXPECT_TRUE(keys.insert(e.key).second) << "twice: " << e.key;
    ASSERT_EQ(L::english().size(), 122u);
    ASSERT_EQ(L::arabic().size(), 122u);
    // With equal sizes and distinct keys, finding each English key in Arabic is enough; no loop in
    // the other direction is needed.
    for (const auto& [key, text] : L::english()) {
        EXPECT_TRUE(L::arabic().count(key)) << key;
        EXPECT_FALSE(text.empty()) << key;
    }
}

TEST(LocalizedTable, PlaceholdersMatchAndNoOtherPercentSignAppears) {
    for (const auto& e : LocalizedTable::entries()) {
        EXPECT_EQ(Text::placeholderCount(e.arabic), Text::placeholderCount(e.english)) << e.key;
        for (auto text : {e.english, e.arabic}) {
            // Placeholders without an argument also vanish, so any percent sign left is a stray
            // one: "50% of %@" leaves "50% of ".
            auto rest = Text::substitute(text, {"", ""});
            EXPECT_EQ(rest.find('%'), std::string::npos) << e.key;
        }
    }
}

// Discarding a recording or a dictation removes it: Arabic says delete (حذف), never ignore.
TEST(LocalizedTable, ArabicDiscardTextsSayDelete) {
    // There is no boundary at the end, so "Discarded" and "discarding" match too.
    Regex discard("\\bdiscard", Regex::Options{.caseInsensitive = true});
    int seen = 0;
    for (const auto& e : LocalizedTable::entries()) {
        EXPECT_EQ(std::string(e.arabic).find("تجاهل"), std::string::npos) << e.key;
        if (!discard.contains(std::string(e.english)))
            continue;
        ++seen;
        EXPECT_NE(std::string(e.arabic).find("حذف"), std::string::npos) << e.key;
    }
    // Keeps the test from passing merely because the pattern matched nothing.
    EXPECT_GE(seen, 8);
}

TEST(LocalizedTable, ArabicTextsAreTranslationsWithOnlyTheKeptLatinNames) {
    // Latin words an Arabic text may keep: key names and proper names.
    const std::set<std::string> kept = {"Ctrl",     "V",          "Google", "Microsoft",
                                        "PipeWire", "PulseAudio", "X",      "DISPLAY"};
    // Matches whole runs of ASCII letters, so "Ctrl+V" is checked as "Ctrl" and "V".
    Regex latinWord("[A-Za-z]+");
    Regex arabicLetter("\\p{Arabic}");
    for (const auto& e : LocalizedTable::entries()) {
        const std::string arabic(e.arabic);
        EXPECT_TRUE(arabicLetter.contains(arabic)) << e.key;
        EXPECT_NE(e.arabic, e.english) << e.key;
        for (const auto& m : latinWord.allMatches(arabic)) {
            EXPECT_TRUE(kept.count(m.text)) << e.key << ": " << m.text;
        }
        for (auto text : {e.english, e.arabic}) {
            EXPECT_TRUE(json::JsonEncoder::isValidUtf8(text)) << e.key;
            EXPECT_EQ(Text::trimmingWhitespaceAndNewlines(text), text) << e.key;
            EXPECT_EQ(std::string(text).find("  "), std::string::npos) << e.key;
        }
    }
}

} // namespace
} // namespace korvu
