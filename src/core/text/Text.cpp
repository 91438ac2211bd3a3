/*
 * Provides Unicode-aware operations on UTF-8 strings: trimming, case mapping, cutting by
 * characters or bytes, normalized comparison, placeholder filling, escaping and Latin-1
 * conversion. ICU supplies character properties, character breaks and normalization, and its
 * failures in the last two are thrown as Error with the domain "KorvuText". Functions that look
 * for ASCII marks scan plain bytes, which works because an ASCII byte never occurs inside a
 * multibyte UTF-8 character. The one object kept here between calls is a break iterator for each
 * thread.
 */
#include "core/text/Text.h"

#include "core/Error.h"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace korvu {

namespace {

// Tab is a control character by category, so it is tested separately. The space category includes
// the no-break space U+00A0; line breaks are not accepted here.
bool isSpaceOrTab(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

// The listed controls run from line feed to carriage return, plus next line (0x85). U+2028 and
// U+2029 have categories of their own, while the zero-width space U+200B is in none of these and
// stays.
bool isSpaceOrNewline(UChar32 c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85)
        return true;
    auto t = u_charType(c);
    return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

// Moves inward from both ends by whole code points and leaves the middle alone: "  a b " ends with
// begin 2 and end 5, giving "a b". A malformed sequence stops the walk and is kept.
template <typename Pred> std::string trim(std::string_view text, Pred trimmed) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !trimmed(c))
            break;
        // U8_NEXT has already moved i past the character, so begin follows only once that
        // character is accepted.
        begin = i;
    }
    int32_t end = length;
    // Text made only of trimmed characters has begin at its end already, so this loop is skipped
    // and the result is empty.
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s, begin, i, c);
        if (c < 0 || !trimmed(c))
            break;
        end = i;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Character break iterators are not thread-safe; each thread keeps its own.
icu::BreakIterator& characterIterator() {
    // Created on a thread's first call. If creation throws, the variable stays uninitialized and
    // the next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !bi) {
            throw Error("KorvuText", status, "no character break iterator");
        }
        return bi;
    }();
    return *it;
}

// Byte offset in `text` after `count` user-perceived characters, or nullopt-like npos when the
// text has fewer; `counted` gets the number of characters seen.
std::size_t characterBoundary(std::string_view text, std::size_t count, std::size_t& counted) {
    // Boundaries are byte offsets because the iterator reads a UTF-8 UText. For "e", U+0301 and
    // "x", a count of 1 gives 3: the letter and its two-byte accent are one character.
    counted = 0;
    if (count == 0)
        return 0;
    if (text.empty())
        return std::string_view::npos;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status))
        throw Error("KorvuText", status, "open text");
    auto& bi = characterIterator();
    bi.setText(ut, status);
    std::size_t result = std::string_view::npos;
    if (U_SUCCESS(status)) {
        for (int32_t b = bi.next(); b != icu::BreakIterator::DONE; b = bi.next()) {
            ++counted;
            // The walk stops here, so counted is the text's full length only when it runs out
            // first. A count equal to that length gives text.size(), not npos.
            if (counted == count) {
                result = static_cast<std::size_t>(b);
                break;
            }
        }
    }
    // Leave no pointer to this text behind in the thread's iterator.
    UErrorCode ignored = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &ignored);
    bi.setText(empty, ignored);
    utext_close(ut);
    utext_close(empty);
    // Checked only now, so that the iterator is reset and both UTexts are closed before the throw.
    if (U_FAILURE(status))
        throw Error("KorvuText", status, "character breaks");
    return result;
}

// The instance belongs to ICU and must not be deleted, hence the reference.
const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr)
        throw Error("KorvuText", status, "no NFC normalizer");
    return *n;
}

} // namespace

std::string Text::trimmingWhitespaceAndNewlines(std::string_view text) {
    return trim(text, isSpaceOrNewline);
}

std::string Text::trimmingWhitespace(std::string_view text) {
    return trim(text, isSpaceOrTab);
}

std::string Text::lowercased(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // The root locale keeps the result the same for all users; Turkish rules would turn "I" into a
    // dotless "ı".
    s.toLower(icu::Locale::getRoot());
    return toUtf8(s);
}

// Changes the first code point only and copies the remaining bytes as they are. The result can be
// longer: "ßa" becomes "SSa". Text that starts with a malformed sequence comes back unchanged.
std::string Text::withUpperFirst(std::string_view text) {
    if (text.empty())
        return {};
    std::int32_t end = 0;
    UChar32 first = 0;
    U8_NEXT(text.data(), end, static_cast<std::int32_t>(text.size()), first);
    if (first < 0)
        return std::string(text);
    std::string upper;
    icu::UnicodeString(first).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper.append(text.substr(static_cast<std::size_t>(end)));
}

std::size_t Text::characterCount(std::string_view text) {
    std::size_t counted = 0;
    // Asks for more characters than a text can hold, so the walk reaches the end and counted is
    // the total; the npos result is not needed.
    characterBoundary(text, static_cast<std::size_t>(-1), counted);
    return counted;
}

std::string Text::prefix(std::string_view text, std::size_t count) {
    std::size_t counted = 0;
    std::size_t end = characterBoundary(text, count, counted);
    // The text has fewer than count characters, so all of it is the prefix.
    if (end == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(0, end));
}

// Goes through UTF-16, so malformed bytes come back as U+FFFD. A letter followed by a combining
// accent becomes the single composed character where one exists.
std::string Text::nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    auto n = nfcNormalizer().normalize(s, status);
    if (U_FAILURE(status))
        throw Error("KorvuText", status, "normalize");
    return toUtf8(n);
}

bool Text::canonicallyEqual(std::string_view a, std::string_view b) {
    // Identical bytes need no normalization. Otherwise "é" as one code point equals "e" followed
    // by U+0301, since both normalize to C3 A9.
    if (a == b)
        return true;
    return nfc(a) == nfc(b);
}

// Returns equal exactly when canonicallyEqual is true. The order is not a dictionary's: "Z" comes
// before "a".
std::strong_ordering Text::canonicalCompare(std::string_view a, std::string_view b) {
    if (a == b)
        return std::strong_ordering::equal;
    // UTF-8 byte order is code point order.
    int c = nfc(a).compare(nfc(b));
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::string Text::substitute(std::string_view format,
                             std::initializer_list<std::string_view> arguments) {
    return substitute(format, std::vector<std::string_view>(arguments));
}

// Fills each %@ from left to right. Missing arguments leave nothing and surplus ones are ignored:
// "%@ of %@" with only "3" gives "3 of ".
std::string Text::substitute(std::string_view format,
                             const std::vector<std::string_view>& arguments) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t p = format.find("%@", pos);
        if (p == std::string_view::npos)
            break;
        out.append(format.substr(pos, p - pos));
        if (next < arguments.size())
            out.append(arguments[next]);
        ++next;
        // Continues in the format, not in the output, so a %@ inside an argument is never filled.
        pos = p + 2;
    }
    out.append(format.substr(pos));
    return out;
}

std::size_t Text::placeholderCount(std::string_view format) {
    std::size_t n = 0;
    // Steps over both bytes as substitute does, so the count equals the places it fills.
    for (std::size_t p = format.find("%@"); p != std::string_view::npos;
         p = format.find("%@", p + 2)) {
        ++n;
    }
    return n;
}

// Looks at each input byte once, so the "&" of an added entity is not escaped again. Input that is
// already escaped does change: "&amp;" becomes "&amp;amp;".
std::string Text::htmlEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string Text::withoutBidiControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
        if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2) {
            // The casts matter where char is signed: bytes from 0x80 up would be negative and fail
            // these comparisons.
            const auto second = static_cast<unsigned char>(text[at + 1]);
            const auto third = static_cast<unsigned char>(text[at + 2]);
            if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
                (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
                // Two here and one from the loop skip the three-byte character. The marks U+200E
                // and U+200F are outside both ranges and stay.
                at += 2;
                continue;
            }
        }
        out += text[at];
    }
    return out;
}

std::string_view Text::utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // The text is longer than maxBytes, so text[end] is readable. For "aé" and 2 bytes, text[2]
    // continues the "é", so end drops to 1 and "a" is left.
    std::size_t end = maxBytes;
    // Back over continuation bytes to the start of the cut sequence, which is left out.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string Text::fromLatin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out += byte;
        } else {
            // Latin-1 values are the first 256 code points, so two bytes are enough: 0xE9 gives
            // 0xC3 and 0xA9, which is "é".
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace korvu
