#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvu::http {

// The parts of an absolute http or https URL that requests and cookies need.
struct Url {
    std::string scheme; // lower case
    std::string host;   // lower case; IPv6 addresses in brackets
    int port = 0;       // explicit or the scheme's default
    std::string path;   // at least "/"; without the query

    // None for anything that is not an absolute http or https URL with a host.
    static std::optional<Url> parse(std::string_view text);
};

// "localhost", 127.0.0.0/8 as four decimal parts and [::1], in any case: this computer, which
// plain http may reach without crossing a network.
bool isLoopbackHost(std::string_view host);

// The value of the first query item called `name` in a URL's query (before any fragment),
// percent-decoded; none when there is no such item, it has no value, or the query does not
// decode.
std::optional<std::string> queryValue(std::string_view url, std::string_view name);

} // namespace korvu::http
