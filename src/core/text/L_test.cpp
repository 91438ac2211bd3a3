/*
 * Checks the texts and settings of L in both languages. The settings belong to the whole process,
 * so the fixture restores them after each test, and a test can change the language or keys without
 * undoing it. Counted phrases are tested from tables of rows, with the language switched to
 * English and then Arabic inside the loop. The final test changes settings while other threads
 * read them and counts any value that was never set.
 */
#include "core/text/L.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace korvu {
namespace {

// Puts the process-wide settings back after each test.
class LTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so one failing test does not pass its language on to the
    // next. The values must equal the initial ones in L.cpp, or later tests would start from a
    // different state.
    void TearDown() override {
        L::setLanguage("en");
        L::setDictationKeys("Alt + Space");
        L::setDictationToggles(false);
        L::setPasteKeys("Ctrl + Alt + V");
    }
};

// It is declared first in this fixture, so in the usual order it sees the program's own initial
// values and not those written by TearDown.
TEST_F(LTest, InitialSettings) {
    EXPECT_EQ(L::language(), "en");
    EXPECT_EQ(L::dictationKeys(), "Alt + Space");
    EXPECT_FALSE(L::dictationToggles());
    EXPECT_EQ(L::pasteKeys(), "Ctrl + Alt + V");
    // Turning the paste key off is a state of its own, not an empty string.
    L::setPasteKeys(std::nullopt);
    EXPECT_EQ(L::pasteKeys(), std::nullopt);
}

TEST_F(LTest, LookupFollowsTheLanguageAndFallsBack) {
    EXPECT_EQ(L::t("bar.recording"), "Recording");
    L::setLanguage("ar");
    EXPECT_EQ(L::t("bar.recording"), "جارٍ التسجيل");
    EXPECT_EQ(L::t("bar.idle"), "كورفو");
    // With Arabic active, an unknown key passes through both dictionaries before it is returned as
    // the text.
    EXPECT_EQ(L::t("no.such.key"), "no.such.key");
    // Near misses in case or region, another language and an empty name all lead to English,
    // because just the exact "ar" selects Arabic.
    for (const char* other : {"fr", "AR", "ar-SA", ""}) {
        L::setLanguage(other);
        EXPECT_EQ(L::t("bar.recording"), "Recording") << other;
    }
    EXPECT_EQ(L::t("no.such.key"), "no.such.key");
}

TEST_F(LTest, FormattingFillsPlaceholdersLiterally) {
    EXPECT_EQ(L::t("bar.record.titleTooltip", "Weekly planning"), "Record: Weekly planning");
    // The first argument fills the first placeholder and the second the next one, so the count
    // phrase comes before the keys.
    EXPECT_EQ(L::t("dictation.ready", "3 words", "Ctrl + Alt + V"),
              "3 words ready. Press Ctrl + Alt + V to paste them where your cursor is.");
    // Window and calendar titles are arguments: nothing in them is a format.
    EXPECT_EQ(L::t("bar.record.titleTooltip", "100% %@ %s %n"), "Record: 100% %@ %s %n");
    // A missing argument leaves its place empty.
    EXPECT_EQ(L::t("dictation.ready", "3 words"),
              "3 words ready. Press  to paste them where your cursor is.");
    // The text has one placeholder, so the surplus "b" is dropped without an error.
    EXPECT_EQ(L::t("bar.record.titleTooltip", "a", "b"), "Record: a");
    // A key in neither language is itself the format.
    EXPECT_EQ(L::t("unknown %@ key", "x"), "unknown x key");
    // The same arguments in the same order must also fit the Arabic sentences.
    L::setLanguage("ar");
    EXPECT_EQ(L::t("bar.record.titleTooltip", "Weekly planning"), "تسجيل: Weekly planning");
    EXPECT_EQ(L::t("dictation.ready", "3 كلمات", "Ctrl + Alt + V"),
              "3 كلمات جاهزة. اضغط Ctrl + Alt + V للصقها حيث يقف المؤشر.");
}

TEST_F(LTest, DictateTooltipAndHintFollowTheKeySettings) {
    EXPECT_EQ(L::dictateHint(), "Dictate (or hold Alt + Space)");
    EXPECT_EQ(L::dictateTooltip(), "Dictate. Hold Alt + Space anywhere.");
    // Switching to toggle changes the wording from hold to press, and the tooltip also says how to
    // stop.
    L::setDictationToggles(true);
    EXPECT_EQ(L::dictateHint(), "Dictate (or press Alt + Space)");
    L::setDictationKeys("Ctrl + D");
    EXPECT_EQ(L::dictateTooltip(), "Dictate. Press Ctrl + D anywhere, and again to stop.");
    // The language changes while the toggle mode and the new keys stay, so the Arabic text must
    // reflect all three settings.
    L::setLanguage("ar");
    EXPECT_EQ(L::dictateHint(), "إملاء (أو اضغط Ctrl + D)");
}

TEST_F(LTest, CountPhrases) {
    struct Case {
        std::int64_t n;
        const char *enWords, *arWords, *enSlides, *arSlides;
    };
    // The rows stand on the edges of the Arabic rule: 0, 1 and 2, then 3 and 10 as the ends of the
    // plural range, then 11 as the first number past it. -1 shows that negative numbers take the
    // Arabic singular but the English plural.
    const Case cases[] = {
        {0, "0 words", "0 كلمة", "no slides", "لا توجد شرائح"},
        {1, "1 word", "كلمة واحدة", "1 slide", "شريحة واحدة"},
        {2, "2 words", "كلمتين", "2 slides", "شريحتان"},
        {3, "3 words", "3 كلمات", "3 slides", "3 شرائح"},
        {10, "10 words", "10 كلمات", "10 slides", "10 شرائح"},
        {11, "11 words", "11 كلمة", "11 slides", "11 شريحة"},
        {-1, "-1 words", "-1 كلمة", "-1 slides", "-1 شريحة"},
    };
    // English has to be set again in every round, because the round before ends in Arabic.
    for (const auto& c : cases) {
        L::setLanguage("en");
        EXPECT_EQ(L::wordCount(c.n), c.enWords);
        EXPECT_EQ(L::slides(c.n), c.enSlides);
        L::setLanguage("ar");
        EXPECT_EQ(L::wordCount(c.n), c.arWords);
        EXPECT_EQ(L::slides(c.n), c.arSlides);
    }
}

TEST_F(LTest, MinutePhrases) {
    struct Case {
        std::int64_t n;
        const char *enIn, *arIn, *enAgo, *arAgo;
    };
    // 1 and 2 are words in Arabic, 3 and 10 bound its plural, and 11 and 0 take the singular.
    // English keeps "min" throughout.
    const Case cases[] = {
        {1, "starts in 1 min", "يبدأ خلال دقيقة", "started 1 min ago", "بدأ قبل دقيقة"},
        {2, "starts in 2 min", "يبدأ خلال دقيقتين", "started 2 min ago", "بدأ قبل دقيقتين"},
        {3, "starts in 3 min", "يبدأ خلال 3 دقائق", "started 3 min ago", "بدأ قبل 3 دقائق"},
        {10, "starts in 10 min", "يبدأ خلال 10 دقائق", "started 10 min ago", "بدأ قبل 10 دقائق"},
        {11, "starts in 11 min", "يبدأ خلال 11 دقيقة", "started 11 min ago", "بدأ قبل 11 دقيقة"},
        {0, "starts in 0 min", "يبدأ خلال 0 دقيقة", "started 0 min ago", "بدأ قبل 0 دقيقة"},
    };
    for (const auto& c : cases) {
        L::setLanguage("en");
        EXPECT_EQ(L::startsIn(c.n), c.enIn);
        EXPECT_EQ(L::startedAgo(c.n), c.enAgo);
        L::setLanguage("ar");
        EXPECT_EQ(L::startsIn(c.n), c.arIn);
        EXPECT_EQ(L::startedAgo(c.n), c.arAgo);
    }
}

TEST_F(LTest, AboutRoundsSecondsUpToTensAndMinutesHalfAway) {
    struct Case {
        double s;
        const char *en, *ar;
    };
    // 10 stays 10 but 11 becomes 20, as seconds round up. 49.5 is still seconds and 50 is already
    // a minute. 89 / 60 is 1.48 and gives 1, while 90 / 60 is 1.5 and gives 2. For 150 (2.5) and
    // 630 (10.5), rounding halves to even would give 2 and 10, so these rows pin the rule of
    // rounding away from zero.
    const Case cases[] = {
        {0, "about 10 seconds", "نحو 10 ثانية"},
        {1, "about 10 seconds", "نحو 10 ثانية"},
        {10, "about 10 seconds", "نحو 10 ثانية"},
        {11, "about 20 seconds", "نحو 20 ثانية"},
        {30, "about 30 seconds", "نحو 30 ثانية"},
        {49.5, "about 50 seconds", "نحو 50 ثانية"},
        {50, "about 1 minute", "نحو دقيقة"},
        {89, "about 1 minute", "نحو دقيقة"},
        {90, "about 2 minutes", "نحو دقيقتين"},
        {150, "about 3 minutes", "نحو 3 دقائق"},
        {630, "about 11 minutes", "نحو 11 دقيقة"},
        // Callers pass finite durations of zero or more; anything else stays defined.
        {-5, "about 10 seconds", "نحو 10 ثانية"},
        {std::nan(""), "about 10 seconds", "نحو 10 ثانية"},
    };
    // The duration is printed on failure because several rows expect the same text.
    for (const auto& c : cases) {
        L::setLanguage("en");
        EXPECT_EQ(L::about(c.s), c.en) << c.s;
        L::setLanguage("ar");
        EXPECT_EQ(L::about(c.s), c.ar) << c.s;
    }
    L::setLanguage("en");
    // rfind with position 0 tests whether the text starts with "about ". The number is left out,
    // so the test does not depend on the size of the cap.
    EXPECT_EQ(L::about(std::numeric_limits<double>::infinity()).rfind("about ", 0), 0u);
    EXPECT_EQ(L::about(1e300).rfind("about ", 0), 0u);
}

// Covers the three outcomes in both languages, with counts that also bring in the different noun
// forms.
TEST_F(LTest, DictationResultSentences) {
    EXPECT_EQ(L::words(3, true, true), "Typed 3 words.");
    EXPECT_EQ(L::words(1, true, false),
              "Copied 1 word. Press Ctrl + V to paste, or turn on accessibility in your desktop's "
              "settings to let Korvu paste automatically.");
    // These two calls differ in pasted alone and must read the same, since that flag has no
    // meaning when nothing was typed.
    EXPECT_EQ(L::words(3, false, true), "Saved 3 words. The text is on your clipboard.");
    EXPECT_EQ(L::words(3, false, false), "Saved 3 words. The text is on your clipboard.");
    L::setLanguage("ar");
    // Two is written as a word in Arabic, so no digit appears; below, 5 takes the plural noun and
    // 11 the singular.
    EXPECT_EQ(L::words(2, true, true), "تمت كتابة كلمتين.");
    EXPECT_EQ(
        L::words(5, true, false),
        "تم نسخ 5 كلمات. اضغط Ctrl + V للصق، أو فعّل إمكانية الوصول في إعدادات سطح المكتب ليلصق "
        "كورفو تلقائيًا.");
    EXPECT_EQ(L::words(11, false, true), "تم حفظ 11 كلمة. النص في الحافظة.");
}

// A read must give one of the values that were set, never a mixture. The readers just count what
// they find wrong, and the result is judged once they have ended.
TEST_F(LTest, SettingsChangeWhileOtherThreadsRead) {
    // Both variables are shared between threads without a lock, so they have to be atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The lambdas use stop and bad by reference, which holds because the threads are joined
        // before this function returns.
        readers.emplace_back([&] {
            while (!stop) {
                auto text = L::t("bar.recording");
                // Either language is right, as it can change at any moment between two reads.
                if (text != "Recording" && text != "جارٍ التسجيل")
                    ++bad;
                auto keys = L::pasteKeys();
                // nullopt is allowed, as is "Ctrl + Alt + V", the value in place until the
                // writer's first call.
                if (keys && *keys != "Ctrl + Alt + V" && *keys != "Ctrl + Shift + V")
                    ++bad;
            }
        });
    }
    // The language changes with every round and the paste keys follow a cycle of three, so over
    // six rounds each language meets both a set key and none.
    for (int i = 0; i < 2000; ++i) {
        L::setLanguage(i % 2 ? "ar" : "en");
        L::setPasteKeys(i % 3 ? std::optional<std::string>("Ctrl + Shift + V") : std::nullopt);
    }
    // This must come before the joins: the readers loop until they see it, and join would wait
    // forever.
    stop = true;
    // A std::thread destroyed while still joinable ends the program, so every reader is joined
    // before the vector goes.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
} // namespace korvu
