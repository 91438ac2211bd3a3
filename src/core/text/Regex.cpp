/*
 * Compiles a pattern once with ICU and searches the caller's UTF-8 bytes directly, so match
 * offsets need no conversion. Each public search builds a short-lived Search, steps it with next()
 * and reads the current match through match() or range(). The matcher's position lives in that
 * local object and the compiled pattern is only read, which lets several threads search with one
 * Regex.
 */
#include "core/text/Regex.h"

#include "core/Error.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace korvu {

namespace {

Error regexError(UErrorCode status, const std::string& what) {
    return Error("KorvuRegex", static_cast<std::int64_t>(status),
                 what + ": " + u_errorName(status));
}

// A matcher over UTF-8 text, so that match positions are byte offsets of that text.
class Search {
public:
    // Keeps views of the caller's bytes instead of a copy, so both the text and the pattern must
    // outlive this object.
    Search(const icu::RegexPattern& pattern, std::string_view text) : text_(text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status))
            throw regexError(status, "open text");
        matcher_.reset(pattern.matcher(status));
        if (U_FAILURE(status))
            throw regexError(status, "create matcher");
        matcher_->reset(utext_);
    }
    ~Search() {
        // The matcher works on the opened text, so it goes first; left to the member's own
        // destruction, it would go only after utext_close.
        matcher_.reset();
        utext_close(utext_);
    }
    // A copy would close the same UText a second time.
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Each call continues after the previous match, and ICU moves on after an empty one, so loops
    // over next() end.
    bool next() {
        UErrorCode status = U_ZERO_ERROR;
        bool found = matcher_->find(status);
        if (U_FAILURE(status))
            throw regexError(status, "search");
        return found;
    }

    // Call only after next() has returned true; the positions belong to that match.
    RegexMatch match() const {
        UErrorCode status = U_ZERO_ERROR;
        RegexMatch m;
        m.begin = static_cast<std::size_t>(matcher_->start64(status));
        m.end = static_cast<std::size_t>(matcher_->end64(status));
        m.text = std::string(text_.substr(m.begin, m.end - m.begin));
        int32_t count = matcher_->groupCount();
        // Group 0 is the whole match, already stored in text, so group g lands at groups[g - 1].
        for (int32_t g = 1; g <= count; ++g) {
            int64_t s = matcher_->start64(g, status);
            int64_t e = matcher_->end64(g, status);
            // ICU reports -1 for a group that took no part. An empty group has s == e and becomes
            // an empty string instead of nullopt.
            if (U_FAILURE(status) || s < 0 || e < s) {
                m.groups.emplace_back(std::nullopt);
                // ICU calls do nothing when handed a failed status, so it is cleared before the
                // next group is read.
                status = U_ZERO_ERROR;
            } else {
                m.groups.emplace_back(std::string(
                    text_.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s))));
            }
        }
        if (U_FAILURE(status))
            throw regexError(status, "read a match");
        return m;
    }

    // Gives the position alone, sparing replacingAll the copies of text and groups that match()
    // makes.
    std::pair<std::size_t, std::size_t> range() const {
        UErrorCode status = U_ZERO_ERROR;
        auto s = static_cast<std::size_t>(matcher_->start64(status));
        auto e = static_cast<std::size_t>(matcher_->end64(status));
        if (U_FAILURE(status))
            throw regexError(status, "read a match");
        return {s, e};
    }

private:
    std::string_view text_;
    UText* utext_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

} // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern) {
    uint32_t flags = 0;
    if (options.caseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options.dotMatchesLineSeparators)
        flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines)
        flags |= UREGEX_MULTILINE;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(pattern_);
    compiled_.reset(icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status)) {
        compiled_.reset();
        // The offset is ICU's and counts characters, not the UTF-8 bytes of the pattern.
        throw regexError(status, "invalid regular expression at offset " +
                                     std::to_string(parseError.offset));
    }
}

// Defined here because the header only forward-declares RegexPattern, and unique_ptr needs the
// complete type to delete it.
Regex::~Regex() = default;
// A moved-from Regex has no compiled pattern, and searches dereference it unchecked, so assign a
// new one before searching again.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::contains(std::string_view text) const {
    Search s(*compiled_, text);
    return s.next();
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    Search s(*compiled_, text);
    if (!s.next())
        return std::nullopt;
    return s.match();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    Search s(*compiled_, text);
    std::vector<RegexMatch> out;
    while (s.next())
        out.push_back(s.match());
    return out;
}

std::string Regex::replacingAll(std::string_view text, std::string_view replacement) const {
    Search s(*compiled_, text);
    std::string out;
    std::size_t copied = 0;
    while (s.next()) {
        auto [b, e] = s.range();
        // Copies the gap since the last match. Replacing \d+ by "#" in "1a22" finds bytes 0 to 1
        // and 2 to 4, giving "#", then "a#".
        out.append(text.substr(copied, b - copied));
        out.append(replacement);
        copied = e;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace korvu
