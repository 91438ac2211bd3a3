#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// A 128-bit UUID compared by value: its text's case never decides identity.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4) UUID.
    static Uuid random();

    // Strict parse of "8-4-4-4-12" hexadecimal digits in either case; anything else (braces,
    // blanks, missing dashes, other lengths) gives nullopt.
    static std::optional<Uuid> parse(std::string_view text);
    static bool isValid(std::string_view text) { return parse(text).has_value(); }

    // Whether two texts are valid UUIDs of the same value ("ABC..." equals "abc...").
    static bool sameValue(std::string_view a, std::string_view b);

    std::string lowercased() const; // 36 characters, lower-case hexadecimal
    std::string uppercased() const; // 36 characters, upper-case hexadecimal

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

} // namespace korvu

template <> struct std::hash<korvu::Uuid> {
    std::size_t operator()(const korvu::Uuid& u) const noexcept {
        std::uint64_t h = 1469598103934665603ull;
        for (auto b : u.bytes)
            h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
