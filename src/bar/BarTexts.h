#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvu::bar {

// The interface texts the bar shows, looked up in the current interface language. The
// application sets its localized texts at start; without them every key reads as itself.
struct BarTexts {
    std::function<std::string(std::string_view key)> text;
    std::function<std::string(std::string_view key, std::string_view argument)> format;
    std::function<std::string()> language;
    std::function<void(std::string)> setLanguage;
    std::function<std::string()> dictateTooltip;
    std::function<std::string()> dictateHint;
    std::function<std::string(std::int64_t)> slides;
    std::function<std::string(double seconds)> about;
    // "starts in N min" and "started N min ago".
    std::function<std::string(std::int64_t minutes)> startsIn;
    std::function<std::string(std::int64_t minutes)> startedAgo;
};

const BarTexts& barTexts();
void setBarTexts(BarTexts texts);

// Shorthands over barTexts().
std::string t(std::string_view key);
std::string t(std::string_view key, std::string_view argument);
std::string interfaceLanguage();

} // namespace korvu::bar
