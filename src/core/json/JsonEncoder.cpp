/*
 * Turns JSON values into compact text and checks or repairs UTF-8. Validation and repair walk the
 * text through the same `validSequence`, so they agree on what is well formed. Encoding does not
 * use that walk but leaves bad bytes to nlohmann's own replacement.
 */
#include "core/json/JsonEncoder.h"

namespace korvu::json {

namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace (at least 1).
std::size_t validSequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    std::size_t need;
    // Limits for the second byte only, narrowed below for some lead bytes; later bytes may be
    // anything from 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90; // overlong
        if (c == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size())
            break;
        unsigned char x = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h)
            break;
    }
    if (k > need)
        return need + 1;
    // Counts the lead byte and the continuations accepted so far. E2 82 followed by "x" stops at
    // 2, so both bytes become one replacement and "x" is read afresh.
    bad = k;
    return 0;
}

} // namespace

bool JsonEncoder::isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        std::size_t n = validSequence(text, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string JsonEncoder::sanitizeUtf8(std::string_view text) {
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        std::size_t n = validSequence(text, i, bad);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string JsonEncoder::encode(const nlohmann::json& value) {
    // -1 means no line breaks or indentation, and `false` keeps non-ASCII text unescaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace korvu::json
