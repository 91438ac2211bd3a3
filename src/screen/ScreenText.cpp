/*
 * Cleans, compares, redacts and filters single lines of text, with Unicode work done on code
 * points and replacements on byte ranges of the UTF-8 text. redact runs its four patterns one
 * after the other over the same text, so each pass sees the markers the earlier ones left. The
 * patterns are compiled on first use into function statics, whose initialisation C++ makes safe
 * across threads.
 */
#include "screen/ScreenText.h"

#include "core/text/Regex.h"
#include "core/text/Text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vector>

namespace korvu::screen::ScreenText {
namespace {

// The no-break space is listed by itself, so it counts whether or not the engine's \s covers it.
const Regex& whitespace() {
    static const Regex r("[\\s\u00A0]+");
    return r;
}
// Two capitals, two digits and 11 to 30 more characters: 15 to 34 in all. Only the form is tested,
// not the check digits.
const Regex& iban() {
    static const Regex r("\\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\\b");
    return r;
}
// 12 to 18 digits, each with an optional separator, and a last one make 13 to 19. The match ends
// on a digit, so a space after the number stays, and the lookarounds keep it from taking part of a
// longer run.
const Regex& card() {
    static const Regex r("(?<![0-9])(?:[0-9][ -]?){12,18}[0-9](?![0-9])");
    return r;
}
const Regex& nationalId() {
    static const Regex r("(?<![0-9])[12][0-9]{9}(?![0-9])");
    return r;
}
// Three groups: label, separator and secret. The separator may be plain white space, and the
// secret runs to the next white space, punctuation included.
const Regex& secret() {
    static const Regex r("(password|passcode|pass code|pin code|كلمة المرور|كلمة السر|رمز "
                         "المرور|رمز الدخول|رمز التحقق)(\\s*[:：=-]?\\s*)(\\S+)",
                         Regex::Options{.caseInsensitive = true});
    return r;
}
const std::vector<Regex>& stoplistPatterns() {
    static const std::vector<Regex> compiled = [] {
        std::vector<Regex> out;
        for (const std::string& p : ScreenConfig::stoplistPatterns())
            out.emplace_back(p);
        return out;
    }();
    return compiled;
}

// The code points of UTF-8 text (bad bytes read as U+FFFD).
std::vector<UChar32> scalars(std::string_view text) {
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    std::vector<UChar32> out;
    // Steps by code point, so a character stored as a surrogate pair comes out once.
    for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        out.push_back(u.char32At(i));
    return out;
}

std::string utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// `text` with each match's range (from `range`) replaced by the marker, from the last match to
// the first so that earlier ranges stay valid; counts into `count`.
template <typename Range>
std::string replaceBackwards(std::string text, const std::vector<RegexMatch>& matches,
                             std::int64_t& count, Range range) {
    for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
        const std::optional<std::pair<std::size_t, std::size_t>> r = range(*m);
        // An empty range means the caller declined this match: it stays as it is and is not
        // counted. The bounds tests keep the length below from wrapping and replace from throwing.
        if (!r || r->first > r->second || r->second > text.size())
            continue;
        text.replace(r->first, r->second - r->first, redactedMarker);
        ++count;
    }
    return text;
}

} // namespace

std::string normalise(std::string_view text) {
    icu::UnicodeString mapped;
    for (UChar32 c : scalars(text)) {
        if (c == 0x00AB || c == 0x00BB || c == 0x201C || c == 0x201D)
            mapped.append(UChar32('"'));
        else if (c == 0x2018 || c == 0x2019)
            mapped.append(UChar32('\''));
        else if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212)
            mapped.append(UChar32('-'));
        else if (c == 0x0640)
            continue; // tatweel
        else if (c >= 0x0660 && c <= 0x0669)
            mapped.append(UChar32('0' + (c - 0x0660)));
        else if (c >= 0x06F0 && c <= 0x06F9)
            mapped.append(UChar32('0' + (c - 0x06F0)));
        else if (c == 0x066B)
            mapped.append(UChar32('.'));
        else if (c == 0x066C)
            mapped.append(UChar32(','));
        else
            mapped.append(c);
    }
    // White space is collapsed after the mapping, since a dropped tatweel can leave two spaces
    // side by side.
    return Text::trimmingWhitespace(whitespace().replacingAll(utf8(mapped), " "));
}

std::string dedupeKey(std::string_view text) {
    return Text::lowercased(text);
}

Redaction redact(std::string_view input) {
    Redaction out{std::string(input), 0};
    using Range = std::optional<std::pair<std::size_t, std::size_t>>;
    const auto whole = [](const RegexMatch& m) -> Range { return std::pair(m.begin, m.end); };

    // Account numbers go first: the 14 digits that end GB82WEST12345698765432 have a card number's
    // length. Each pass matches again on the text the last one left, because a marker shifts the
    // byte offsets behind it.
    out.text = replaceBackwards(out.text, iban().allMatches(out.text), out.count, whole);
    out.text = replaceBackwards(
        out.text, card().allMatches(out.text), out.count, [](const RegexMatch& m) -> Range {
            std::string digits;
            for (UChar32 c : scalars(m.text))
                if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                    u_charType(c) == U_OTHER_NUMBER)
                    digits += utf8(icu::UnicodeString(c));
            const std::size_t n = scalars(digits).size();
            // A run of the right length that fails the Luhn check stays in the text and adds
            // nothing to the count.
            if (n < 13 || n > 19 || !luhnValid(digits))
                return std::nullopt;
            return std::pair(m.begin, m.end);
        });
    out.text = replaceBackwards(out.text, nationalId().allMatches(out.text), out.count, whole);
    // The label and separator stay; the secret is the match's last group, which ends it.
    out.text = replaceBackwards(
        out.text, secret().allMatches(out.text), out.count, [](const RegexMatch& m) -> Range {
            if (m.groups.size() < 3 || !m.groups[2] || m.groups[2]->size() > m.end - m.begin)
                return std::nullopt;
            // In "Password: Wombat7?" the match covers bytes 0 to 18 and the secret has 8, so
            // bytes 10 to 18 are replaced.
            return std::pair(m.end - m.groups[2]->size(), m.end);
        });
    return out;
}

bool luhnValid(std::string_view digits) {
    const std::vector<UChar32> cs = scalars(digits);
    std::int64_t sum = 0;
    std::size_t position = 0;
    for (auto c = cs.rbegin(); c != cs.rend(); ++c) {
        ++position;
        const double value = u_getNumericValue(*c);
        // A character without a whole, non-negative value, such as a letter or a fraction, fails
        // the text. Digits of other scripts count by their value.
        if (value == U_NO_NUMERIC_VALUE || value < 0 || value != double(std::int64_t(value)))
            return false;
        std::int64_t v = std::int64_t(value);
        // Every second digit from the right is doubled, and 9 is taken off a result above 9: 7
        // gives 14, then 5. For 79927398713 the sum is 70, which passes.
        if (position % 2 == 0) {
            v *= 2;
            if (v > 9)
                v -= 9;
        }
        sum += v;
    }
    return sum % 10 == 0;
}

bool isChrome(std::string_view line, const ScreenConfig& config) {
    if (Text::characterCount(line) < 2)
        return true;
    // The whole lowercased line must equal an entry, so an entry with a capital in it would never
    // match.
    if (config.stoplist.contains(Text::lowercased(line)))
        return true;
    for (const Regex& pattern : stoplistPatterns())
        if (pattern.contains(line))
            return true;
    return false;
}

} // namespace korvu::screen::ScreenText
