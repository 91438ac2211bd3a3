#pragma once

#include "core/http/Request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::http {

// The final reply of a request. Interim 1xx replies are not kept; a 3xx reply is a final reply
// (the client follows no redirects).
struct Response {
    int status = 0;
    Headers headers; // in the order received
    Bytes body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order (Set-Cookie comes several times).
    std::vector<std::string> headerValues(std::string_view name) const;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace korvu::http
