/*
 * Converts UUIDs to text and back, and draws random ones from libuuid. Both letter cases share one
 * formatter and differ only in the digit table handed to it. Texts are compared by their parsed
 * bytes, so a text that does not parse equals nothing, not even itself.
 */
#include "core/uuid/Uuid.h"

#include "core/text/Text.h"

#include <uuid/uuid.h>

namespace korvu {

namespace {

std::string format(const Uuid& u, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[u.bytes[i] >> 4]);
        out.push_back(digits[u.bytes[i] & 0xF]);
    }
    return out;
}

} // namespace

Uuid Uuid::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i)
        u.bytes[i] = raw[i];
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    Uuid u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        // Reading i + 1 stays in bounds and inside the group: groups start at 0, 9, 14, 19 and 24
        // with even lengths, so the last pair is 34 and 35.
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

bool Uuid::sameValue(std::string_view a, std::string_view b) {
    auto x = parse(a);
    auto y = parse(b);
    return x && y && *x == *y;
}

std::string Uuid::lowercased() const {
    return format(*this, "0123456789abcdef");
}
std::string Uuid::uppercased() const {
    return format(*this, "0123456789ABCDEF");
}

} // namespace korvu
