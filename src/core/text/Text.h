#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvu {

// Unicode text rules shared by every subsystem, on UTF-8 strings (ICU underneath). Invalid
// UTF-8 never crashes: trims keep bad bytes as they are, the other functions read them as
// U+FFFD.
struct Text {
    // Leading and trailing white space and line breaks removed: space, line and paragraph
    // separators (Zs, Zl, Zp), tab, U+000A to U+000D and U+0085.
    static std::string trimmingWhitespaceAndNewlines(std::string_view text);
    // Leading and trailing space separators (Zs) and tab removed; line breaks stay.
    static std::string trimmingWhitespace(std::string_view text);

    // Full Unicode lower-casing, no locale ("İ" becomes "i̇", "ΣΑ" becomes "σα").
    static std::string lowercased(std::string_view text);
    // The first character upper-cased, the rest as it is; a text that does not start with
    // valid UTF-8 comes back unchanged.
    static std::string withUpperFirst(std::string_view text);

    // Number of user-perceived characters (extended grapheme clusters).
    static std::size_t characterCount(std::string_view text);
    // The first `count` user-perceived characters (the whole text when it has no more).
    static std::string prefix(std::string_view text, std::size_t count);

    // NFC form, and comparison under canonical equivalence ("é" precomposed equals "e" + U+0301);
    // the order is that of the NFC forms' code points.
    static std::string nfc(std::string_view text);
    static bool canonicallyEqual(std::string_view a, std::string_view b);
    static std::strong_ordering canonicalCompare(std::string_view a, std::string_view b);

    // Every "%@" replaced, in order, by the next argument; a "%@" without an argument becomes
    // empty, extra arguments are ignored. Literal: nothing else in the format (or in the
    // arguments) is interpreted, and inserted arguments are never scanned again.
    static std::string substitute(std::string_view format,
                                  std::initializer_list<std::string_view> arguments);
    static std::string substitute(std::string_view format,
                                  const std::vector<std::string_view>& arguments);
    static std::size_t placeholderCount(std::string_view format);

    // For HTML text and attribute values: "&", "<", ">", '"' and "'" as character references.
    static std::string htmlEscaped(std::string_view text);

    // Another application's text as shown to the user: the bidirectional embeddings,
    // overrides and isolates (U+202A to U+202E, U+2066 to U+2069) removed, so that it cannot
    // reorder itself ("Bank\u202e gnp.exe" showing as "Bankexe.png") or what follows it.
    static std::string withoutBidiControls(std::string_view text);
    // At most `maxBytes` of UTF-8 text, cut at a character boundary (never inside a sequence).
    static std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);
    // ISO 8859-1 bytes as UTF-8.
    static std::string fromLatin1(std::string_view bytes);
};

// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace korvu
