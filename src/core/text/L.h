#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// The interface texts in English and Arabic, looked up by key in the current interface
// language (English as the fallback, the key itself when neither language has it), and the
// process-wide settings that texts depend on. Settings may be written and read from any
// thread; every call reads them afresh, so a change applies to the next call.
struct L {
    using Table = std::map<std::string, std::string, std::less<>>;

    // The dictionaries, built once on first use, then read-only.
    static const Table& english();
    static const Table& arabic();

    // "en" at start; the Arabic texts are used exactly when it equals "ar".
    static std::string language();
    static void setLanguage(std::string language);
    // Words of the dictation hot key, "Alt + Space" at start; empty while the system refuses the
    // key (nothing offers it then).
    static std::string dictationKeys();
    static void setDictationKeys(std::string keys);
    // Whether the dictation key toggles instead of hold-to-talk; false at start.
    static bool dictationToggles();
    static void setDictationToggles(bool toggles);
    // Words of the paste hot key, "Ctrl + Alt + V" at start; nullopt when it is off or refused.
    static std::optional<std::string> pasteKeys();
    static void setPasteKeys(std::optional<std::string> keys);

    // The text of a key; with arguments, its "%@" placeholders filled in order (literally;
    // a placeholder without an argument becomes empty).
    static std::string t(std::string_view key);
    static std::string t(std::string_view key, std::string_view argument);
    static std::string t(std::string_view key, std::string_view first, std::string_view second);

    // The dictate button's texts, with the dictation key when there is one to offer.
    static std::string dictateTooltip();
    static std::string dictateHint();

    static std::string wordCount(std::int64_t count);
    static std::string words(std::int64_t count, bool typed, bool pasted);
    static std::string slides(std::int64_t count);
    static std::string startsIn(std::int64_t minutes);
    static std::string startedAgo(std::int64_t minutes);
    // NaN and negative durations read as 0; very long ones are capped.
    static std::string about(double seconds);
};

} // namespace korvu
