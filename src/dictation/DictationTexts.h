#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::dictation {

// The interface texts dictation shows, in the current interface language. The application
// installs its localized texts at start; without them a key reads as itself.
struct DictationTexts {
    std::function<std::string(std::string_view key)> text;
    std::function<std::string(std::string_view key, std::string_view first)> format;
    std::function<std::string(std::string_view key, std::string_view first,
                              std::string_view second)>
        format2;
    // "1 word", "3 words".
    std::function<std::string(std::int64_t count)> wordCount;
    // The closing message for `count` words, by whether they were typed and pasted.
    std::function<std::string(std::int64_t count, bool typed, bool pasted)> words;
    std::function<std::string(double seconds)> about;
    // Words of the paste hot key; none when there is none.
    std::function<std::optional<std::string>()> pasteKeys;
    std::function<std::string()> language;
    std::function<void(std::string)> setLanguage;
};

const DictationTexts& dictationTexts();
void setDictationTexts(DictationTexts texts);

} // namespace korvu::dictation
