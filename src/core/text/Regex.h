#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unicode/uversion.h>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace korvu {

// One match: its text and byte range in the searched UTF-8 text, and its capture groups
// (nullopt for a group that did not take part).
struct RegexMatch {
    std::string text;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups; // groups[0] is group 1
};

// A compiled ICU regular expression with Unicode semantics (\b around Arabic words, \d, \s,
// case-insensitive matching, look-behind). Searches look anywhere in the text, like the
// platform's string search. Immutable after construction and safe to share between threads
// (each call uses a matcher of its own).
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool dotMatchesLineSeparators = false;
        bool anchorsMatchLines = false;
    };

    // Throws `korvu::Error` (domain "KorvuRegex", code = ICU error code) on a bad pattern.
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    const std::string& pattern() const { return pattern_; }

    bool contains(std::string_view text) const;
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    // Every match replaced by `replacement`, taken literally ("$1" and "\" mean themselves).
    std::string replacingAll(std::string_view text, std::string_view replacement) const;

private:
    std::string pattern_;
    std::unique_ptr<icu::RegexPattern> compiled_;
};

} // namespace korvu
