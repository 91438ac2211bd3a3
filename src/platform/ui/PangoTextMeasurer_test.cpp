/*
 * Checks the Pango measurer against the real fonts and the fake measurer against its arithmetic.
 * The fixture builds a measurer from the default font configuration, and its helper measures a
 * plain string in one font. The tests cover exact sizes, wrapping and truncation, digit widths and
 * kerning, Arabic shaping and direction, and a configuration that cannot be loaded.
 */
#include "core/Error.h"
#include "platform/ui/FakeTextMeasurer.h"
#include "platform/ui/PangoTextMeasurer.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

using Weight = Font::Weight;

class PangoTextMeasurerTest : public ::testing::Test {
protected:
    // Made anew for each test, so no layout is carried over in the cache. If the default
    // configuration does not load, this constructor throws and the tests of the fixture fail.
    PangoTextMeasurer text;

    TextMetrics measure(const std::string& s, Font font, TextOptions o = {}) const {
        return text.measure(AttributedText::plain(s, font), o);
    }
};

// The pinned faces give the same sizes on every machine: a handful of reference strings of
// the bar's fonts, English and Arabic.
TEST_F(PangoTextMeasurerTest, ReferenceStringsHaveTheirPinnedSizes) {
    struct Case {
        const char* text;
        Font font;
        Size size;
        bool rightToLeft;
    };
    // The heights depend on the script and the size alone: the Latin and digit rows are about
    // 1.362 times the font size (12 gives 16.344), the Arabic ones 2.112 times (14 gives 29.568).
    // A new font version would call for new numbers.
    const Case cases[] = {
        {"Korvu", Font::system(11, Weight::medium), {30.393, 14.981}, false},
        {"Ten minutes left", Font::system(11, Weight::medium), {83.028, 14.981}, false},
        {"Record", Font::system(12, Weight::semibold), {41.411, 16.344}, false},
        {"Try again", Font::system(14, Weight::semibold), {64.610, 19.067}, false},
        {"12:34", Font::monospacedDigitSystem(12, Weight::semibold), {30.877, 16.344}, false},
        {"كورفو", Font::system(11, Weight::medium), {23.541, 23.232}, true},
        {"حاول مرة أخرى", Font::system(14, Weight::semibold), {88.759, 29.568}, true},
        {"فتح الإملاء", Font::system(14, Weight::semibold), {63.714, 29.568}, true},
    };
    for (const Case& c : cases) {
        const TextMetrics m = measure(c.text, c.font);
        EXPECT_NEAR(m.size.width, c.size.width, 0.01) << c.text;
        EXPECT_NEAR(m.size.height, c.size.height, 0.01) << c.text;
        EXPECT_EQ(m.rightToLeft, c.rightToLeft) << c.text;
        EXPECT_EQ(m.lineCount, 1) << c.text;
        EXPECT_FALSE(m.truncated) << c.text;
    }
}

TEST_F(PangoTextMeasurerTest, WrapsLimitsAndTruncates) {
    const Font font = Font::system(14, Weight::medium);
    const std::string sentence =
        "3 words ready. Press Control + Option + V to paste them where your cursor is.";
    const TextMetrics one = measure(sentence, font);
    // The sentence must be wider than 360 on one line, or the wrapping checks below would prove
    // nothing, so the test stops here if it is not.
    ASSERT_GT(one.size.width, 360);

    TextOptions wrap;
    wrap.width = 360;
    const TextMetrics wrapped = measure(sentence, font, wrap);
    EXPECT_EQ(wrapped.lineCount, 2);
    EXPECT_LE(wrapped.size.width, 360);
    EXPECT_NEAR(wrapped.size.height, 2 * one.size.height, 1);
    EXPECT_FALSE(wrapped.truncated);
    TextOptions spaced = wrap;
    spaced.lineSpacing = 2;
    // Spacing goes between lines only, so two lines grow by 2 once, not twice.
    EXPECT_NEAR(measure(sentence, font, spaced).size.height, wrapped.size.height + 2, 0.01);

    TextOptions narrow = wrap;
    // Two lines of 120 hold at most 240, while the sentence needs more than 360, so it has to be
    // cut.
    narrow.width = 120;
    narrow.maxLines = 2;
    const TextMetrics limited = measure(sentence, font, narrow);
    EXPECT_EQ(limited.lineCount, 2);
    EXPECT_TRUE(limited.truncated);

    for (LineBreak b : {LineBreak::truncateTail, LineBreak::truncateMiddle}) {
        TextOptions cut;
        cut.width = 100;
        cut.lineBreak = b;
        const TextMetrics m = measure(sentence, font, cut);
        EXPECT_EQ(m.lineCount, 1);
        EXPECT_TRUE(m.truncated);
        EXPECT_LE(m.size.width, 100);
        // The lower bound catches a cut that throws away far more text than the width demands.
        EXPECT_GT(m.size.width, 80);
    }
    // A text that fits is not cut.
    TextOptions roomy;
    roomy.width = 400;
    roomy.lineBreak = LineBreak::truncateTail;
    EXPECT_FALSE(measure("Record", font, roomy).truncated);
}

// Digits of different shapes, the narrow 1 among them, must give equal widths, so that a running
// clock does not shift as it changes.
TEST_F(PangoTextMeasurerTest, TabularDigitsShareOneAdvanceAndKerningWidens) {
    const Font digits = Font::monospacedDigitSystem(12, Weight::semibold);
    const double ones = measure("11:11", digits).size.width;
    EXPECT_NEAR(ones, measure("00:00", digits).size.width, 0.01);
    EXPECT_NEAR(ones, measure("48:59", digits).size.width, 0.01);

    // A kerned space before a title widens the line; Pango spreads the spacing on both sides
    // of a character and drops the half at the line's start.
    const Font f = Font::system(12, Weight::semibold);
    const double plain =
        text.measure(AttributedText{{{" ", f, {}, 0}, {"Join", f, {}, 0}}}, {}).size.width;
    const double kerned =
        text.measure(AttributedText{{{" ", f, {}, 4}, {"Join", f, {}, 0}}}, {}).size.width;
    // The space carries a kerning of 4, so the line may grow by anything from half of it to the
    // whole.
    EXPECT_GE(kerned - plain, 2 - 0.01);
    EXPECT_LE(kerned - plain, 4 + 0.01);
}

TEST_F(PangoTextMeasurerTest, ArabicIsShapedIntoJoinedForms) {
    // Joined letters are narrower than the same letters standing apart.
    const Font font = Font::system(14);
    const double joined = measure("كورفو", font).size.width;
    // The spaces keep the letters from joining. There are five letters and four spaces, and taking
    // the spaces' width off leaves the letters alone.
    const double apart = measure("ك و ر ف و", font).size.width - 4 * measure(" ", font).size.width;
    EXPECT_LT(joined, apart);
    // A mixed line keeps the direction of its first strong letter.
    EXPECT_TRUE(measure("كورفو Korvu", font).rightToLeft);
    EXPECT_FALSE(measure("Korvu كورفو", font).rightToLeft);
}

// Uses TEST, not the fixture, because the constructor itself is under test. The suite name differs
// from the fixture's, as GoogleTest does not allow the two kinds in one suite.
TEST(PangoTextMeasurer, AMissingFontConfigurationIsAnError) {
    EXPECT_THROW(PangoTextMeasurer("/nonexistent/fonts.conf"), Error);
}

TEST(FakeTextMeasurer, MeasuresByItsSimpleRules) {
    FakeTextMeasurer fake;
    const Font f = Font::system(10);
    // The fake counts half the font size for each character and 1.25 times the size for a line: 4
    // × 5 = 20 and 10 × 1.25 = 12.5.
    EXPECT_EQ(fake.measure(AttributedText::plain("abcd", f), {}).size, (Size{20, 12.5}));
    TextOptions wrap;
    // "ab cd" takes 5 × 5 = 25 and fits in 27, while all eight characters would need 40, so "ef"
    // goes to a second line.
    wrap.width = 27;
    const TextMetrics m = fake.measure(AttributedText::plain("ab cd ef", f), wrap);
    EXPECT_EQ(m.lineCount, 2);
    EXPECT_TRUE(fake.measure(AttributedText::plain("كو", f), {}).rightToLeft);
}

} // namespace
} // namespace korvu::platform
