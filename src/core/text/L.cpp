/*
 * Builds the interface phrases for the current language from process-wide settings and two
 * dictionaries. The settings sit in one struct behind one mutex, and the public getters and
 * setters hold it just long enough to copy or replace a value. t() asks for the language, looks in
 * the matching dictionary and leaves placeholders to Text::substitute. The phrases with numbers do
 * not use the dictionaries: they branch on the language and pick the noun form from the count,
 * with arabicCounted covering the Arabic numbers that have no wording of their own.
 */
#include "core/text/L.h"

#include "core/text/LocalizedTable.h"
#include "core/text/Text.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace korvu {

namespace {

// These initial values are what callers see until the first setter runs. pasteKeys starts with a
// value, while nullopt stands for having no paste key.
struct Settings {
    std::string language = "en";
    std::string dictationKeys = "Alt + Space";
    bool dictationToggles = false;
    std::optional<std::string> pasteKeys = std::string("Ctrl + Alt + V");
};

// The settings are written by the settings refresh and read from other threads (the bar,
// dictation): one lock keeps every read a whole value.
std::mutex settingsMutex;
// Hands out a reference to the shared object, so the caller must hold settingsMutex for as long as
// it uses it. Building it on the first call is thread-safe in C++.
Settings& settings() {
    static Settings s;
    return s;
}

// The comparison is exact, so "AR" or "ar-SA" counts as not Arabic. It locks settingsMutex through
// language(), and since a std::mutex cannot be locked twice by one thread, it must not be called
// with that lock held.
bool arabicActive() {
    return L::language() == "ar";
}

// Gives plain decimal digits with a minus sign where needed, and no grouping; Arabic phrases use
// the same digits.
std::string number(std::int64_t n) {
    return std::to_string(n);
}

// Arabic nouns after a number: the plural for 3 to 10, the singular accusative otherwise.
std::string arabicCounted(std::int64_t n, const char* plural, const char* singular) {
    // 10 takes the plural and 11 the singular; 0 and negative numbers also fall to the singular.
    // The callers deal with 1 and 2 first, because those are phrases without a digit. The nouns
    // are passed with their leading space, as none is added here.
    return number(n) + (n >= 3 && n <= 10 ? plural : singular);
}

} // namespace

// The lambda fills the map once, even if several threads arrive together, and nothing changes it
// later, so lookups need no lock.
const L::Table& L::english() {
    static const Table table = [] {
        Table t;
        // emplace keeps the first entry when a key occurs twice, so a later duplicate would have
        // no effect.
        for (const auto& e : LocalizedTable::entries())
            t.emplace(e.key, e.english);
        return t;
    }();
    return table;
}

// Walks the same entries as english(), so both maps hold the same keys and differ just in the
// texts.
const L::Table& L::arabic() {
    static const Table table = [] {
        Table t;
        for (const auto& e : LocalizedTable::entries())
            t.emplace(e.key, e.arabic);
        return t;
    }();
    return table;
}

// The returned copy is made before the lock is released. Returning a reference instead would let a
// reader see the string while a setter replaces it.
std::string L::language() {
    std::lock_guard lock(settingsMutex);
    return settings().language;
}
// The argument is taken by value, so the copying happens before the lock and only a move is done
// under it.
void L::setLanguage(std::string language) {
    std::lock_guard lock(settingsMutex);
    settings().language = std::move(language);
}
std::string L::dictationKeys() {
    std::lock_guard lock(settingsMutex);
    return settings().dictationKeys;
}
void L::setDictationKeys(std::string keys) {
    std::lock_guard lock(settingsMutex);
    settings().dictationKeys = std::move(keys);
}
// Even a plain bool needs the lock, since an unsynchronised read during a write is a data race.
bool L::dictationToggles() {
    std::lock_guard lock(settingsMutex);
    return settings().dictationToggles;
}
void L::setDictationToggles(bool toggles) {
    std::lock_guard lock(settingsMutex);
    settings().dictationToggles = toggles;
}
// Copies the whole optional at once, so a caller can test it and use it without another thread
// changing it in between.
std::optional<std::string> L::pasteKeys() {
    std::lock_guard lock(settingsMutex);
    return settings().pasteKeys;
}
void L::setPasteKeys(std::optional<std::string> keys) {
    std::lock_guard lock(settingsMutex);
    settings().pasteKeys = std::move(keys);
}

// Any language other than "ar" goes straight to English. The maps compare with std::less<>, so
// find takes the string_view without building a string. The result is a copy that the caller owns.
std::string L::t(std::string_view key) {
    if (arabicActive()) {
        auto it = arabic().find(key);
        if (it != arabic().end())
            return it->second;
    }
    auto it = english().find(key);
    if (it != english().end())
        return it->second;
    // A key in neither map comes back as its own text, and the overloads with arguments then fill
    // any "%@" in it: "unknown %@ key" with "x" gives "unknown x key".
    return std::string(key);
}

std::string L::t(std::string_view key, std::string_view argument) {
    return Text::substitute(t(key), {argument});
}

// Arguments are matched by position, so a translation has to name them in the same order as the
// English text. If the text has one placeholder, the second argument is dropped.
std::string L::t(std::string_view key, std::string_view first, std::string_view second) {
    return Text::substitute(t(key), {first, second});
}

// The keys are copied once, so the empty check and the finished text use the same value. With no
// key to offer, the bare label is returned, because the longer texts would be left with a hole.
std::string L::dictateTooltip() {
    const std::string keys = dictationKeys();
    if (keys.empty())
        return t("bar.dictate.label");
    return t(dictationToggles() ? "bar.dictate.tooltip.toggle" : "bar.dictate.tooltip", keys);
}

// Works as dictateTooltip() does, with the hint pair of keys and the same bare label when no key
// is set.
std::string L::dictateHint() {
    const std::string keys = dictationKeys();
    if (keys.empty())
        return t("bar.dictate.label");
    return t(dictationToggles() ? "bar.dictate.hint.toggle" : "bar.dictate.hint", keys);
}

// Arabic writes one and two as words without a digit. English uses the singular for exactly 1, so
// 0 gives "0 words" and -1 gives "-1 words".
std::string L::wordCount(std::int64_t n) {
    if (arabicActive()) {
        if (n == 1)
            return "كلمة واحدة";
        // This dual has the ending it needs after the nouns that words() puts before it; slides()
        // stands alone and so uses the other dual form.
        if (n == 2)
            return "كلمتين";
        return arabicCounted(n, " كلمات", " كلمة");
    }
    return number(n) + (n == 1 ? " word" : " words");
}

// typed is tested first, so pasted has no effect when it is false: words(3, false, true) and
// words(3, false, false) give the same "Saved 3 words" sentence. The number and noun come ready
// from wordCount(), so the sentences around them stay the same for every count.
std::string L::words(std::int64_t n, bool typed, bool pasted) {
    const std::string w = wordCount(n);
    if (arabicActive()) {
        if (!typed)
            return "تم حفظ " + w + ". النص في الحافظة.";
        if (pasted)
            return "تمت كتابة " + w + ".";
        return "تم نسخ " + w +
               ". اضغط Ctrl + V للصق، أو فعّل إمكانية الوصول في إعدادات سطح المكتب "
               "ليلصق كورفو تلقائيًا.";
    }
    if (!typed)
        return "Saved " + w + ". The text is on your clipboard.";
    if (pasted)
        return "Typed " + w + ".";
    return "Copied " + w +
           ". Press Ctrl + V to paste, or turn on accessibility in your desktop's settings to let "
           "Korvu paste automatically.";
}

// Zero has its own phrase here, unlike in wordCount(). Negative counts reach the last line of each
// language, as in "-1 slides".
std::string L::slides(std::int64_t n) {
    if (arabicActive()) {
        if (n == 0)
            return "لا توجد شرائح";
        if (n == 1)
            return "شريحة واحدة";
        if (n == 2)
            return "شريحتان";
        return arabicCounted(n, " شرائح", " شريحة");
    }
    if (n == 0)
        return "no slides";
    if (n == 1)
        return "1 slide";
    return number(n) + " slides";
}

// The English "min" is the same for every number, so only Arabic needs cases. Zero has no special
// wording and reads "starts in 0 min".
std::string L::startsIn(std::int64_t n) {
    if (arabicActive()) {
        if (n == 1)
            return "يبدأ خلال دقيقة";
        if (n == 2)
            return "يبدأ خلال دقيقتين";
        return "يبدأ خلال " + arabicCounted(n, " دقائق", " دقيقة");
    }
    return "starts in " + number(n) + " min";
}

// Follows the same cases as startsIn(), so a change to the Arabic minute forms belongs in both,
// and in about().
std::string L::startedAgo(std::int64_t n) {
    if (arabicActive()) {
        if (n == 1)
            return "بدأ قبل دقيقة";
        if (n == 2)
            return "بدأ قبل دقيقتين";
        return "بدأ قبل " + arabicCounted(n, " دقائق", " دقيقة");
    }
    return "started " + number(n) + " min ago";
}

// NaN fails the >= test and becomes 0, as negative values do. Infinity is cut to 1e15, which still
// fits a 64-bit integer after the division by 60; without the cap, the cast of a huge double would
// be undefined.
std::string L::about(double seconds) {
    // Keeps the conversions below defined for any input.
    double s = seconds >= 0 ? std::min(seconds, 1e15) : 0.0;
    const bool ar = arabicActive();
    // Seconds are used below 50 and whole minutes from there on. At 50 the division gives 0.83,
    // which rounds to 1, so the minutes below are never 0.
    if (s < 50) {
        // Rounds up to the next ten: 11 gives ceil(1.1) = 2 and so 20, while 49.5 gives 50, the
        // largest value this branch can show.
        auto n = static_cast<std::int64_t>(std::ceil(s / 10.0)) * 10;
        // An input of 0 rounds up to 0, which would read as no time at all, so it is raised to 10.
        if (n <= 10)
            n = 10;
        return ar ? "نحو " + number(n) + " ثانية" : "about " + number(n) + " seconds";
    }
    // std::round rounds halves away from zero.
    auto m = static_cast<std::int64_t>(std::round(s / 60.0));
    if (ar) {
        if (m == 1)
            return "نحو دقيقة";
        if (m == 2)
            return "نحو دقيقتين";
        return "نحو " + arabicCounted(m, " دقائق", " دقيقة");
    }
    // Since m is at least 1 here, this is the case of exactly one minute; 90 seconds is 1.5,
    // rounds to 2 and takes the plural.
    if (m < 2)
        return "about 1 minute";
    return "about " + number(m) + " minutes";
}

} // namespace korvu
