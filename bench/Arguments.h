#pragma once

#include <cmath>
#include <cstdlib>
#include <optional>

namespace korvu::bench {

// A benchmark's numeric argument: the whole text a finite number, else none.
inline std::optional<double> numberArgument(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace korvu::bench
