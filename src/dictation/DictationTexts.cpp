/*
 * Holds the one set of text functions that dictation shares, starting with defaults that return
 * the key or a bare number. Each member is set, so callers can invoke any of them before the
 * application installs its own.
 */
#include "dictation/DictationTexts.h"

namespace korvu::dictation {

namespace {

DictationTexts plain() {
    DictationTexts t;
    t.text = [](std::string_view key) { return std::string(key); };
    t.format = [](std::string_view key, std::string_view) { return std::string(key); };
    t.format2 = [](std::string_view key, std::string_view, std::string_view) {
        return std::string(key);
    };
    t.wordCount = [](std::int64_t n) { return std::to_string(n); };
    t.words = [](std::int64_t n, bool, bool) { return std::to_string(n); };
    t.about = [](double s) { return std::to_string(static_cast<std::int64_t>(s)); };
    t.pasteKeys = [] { return std::optional<std::string>(); };
    t.language = [] { return std::string("en"); };
    t.setLanguage = [](std::string) {};
    return t;
}

DictationTexts& installed() {
    // Built on first use, so the defaults are ready even for calls made during static
    // initialisation.
    static DictationTexts texts = plain();
    return texts;
}

} // namespace

const DictationTexts& dictationTexts() {
    return installed();
}

void setDictationTexts(DictationTexts texts) {
    // Installed once at start, before any dictation runs.
    installed() = std::move(texts);
}

} // namespace korvu::dictation
