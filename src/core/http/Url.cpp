/*
 * Splits absolute http and https URLs into parts with libcurl's URL parser, recognises loopback
 * hosts and reads single query items. Url::parse copies each part out of the libcurl handle and
 * lower-cases scheme and host. queryValue works on the raw text instead, without checking that it
 * is a valid URL.
 */
#include "core/http/Url.h"

#include "core/text/Text.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>

namespace korvu::http {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies libcurl's string before freeing it, so the result outlives the handle; a part that is
// absent gives none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string result(value);
    curl_free(value);
    return result;
}

std::string lowered(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) {
        return std::nullopt;
    }
    // libcurl needs a terminated string, which a string_view does not promise.
    const std::string owned(text);
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(u.get(), CURLUPART_SCHEME, 0);
    auto host = part(u.get(), CURLUPART_HOST, 0);
    // The flag fills in the scheme's port when the URL names none: 443 for https.
    auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = part(u.get(), CURLUPART_PATH, 0);
    if (!scheme || !host || host->empty() || !port) {
        return std::nullopt;
    }
    Url url;
    url.scheme = lowered(*scheme);
    if (url.scheme != "http" && url.scheme != "https") {
        return std::nullopt;
    }
    url.host = lowered(*host);
    try {
        url.port = std::stoi(*port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    url.path = (path && !path->empty()) ? *path : "/";
    return url;
}

bool isLoopbackHost(std::string_view host) {
    const std::string name = lowered(std::string(host));
    if (name == "localhost" || name == "[::1]") {
        return true;
    }
    if (!name.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t at = 0;
    // The bound includes the end so that a trailing dot yields an empty part and is refused:
    // "127.0.0.1." has 10 characters, and `at` is 10 after the fourth part.
    while (at <= name.size()) {
        const std::size_t dot = std::min(name.find('.', at), name.size());
        const std::string_view part = std::string_view(name).substr(at, dot - at);
        // Length and digits are checked first, so std::stoi sees one to three digits and cannot
        // throw.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

namespace {

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 =
        // 65, "A". A "+" stays a plus.
        if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
            hexDigitValue(text[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
        i += 2;
    }
    return out;
}

} // namespace

std::optional<std::string> queryValue(std::string_view url, std::string_view name) {
    // The fragment ends the URL: a "?" inside it starts no query.
    url = url.substr(0, url.find('#'));
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = url.substr(question + 1);
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const std::size_t equals = item.find('=');
        // Names are compared decoded, so "%61=1" matches "a". A malformed name ends the search
        // even if a later item would match.
        std::optional<std::string> itemName = percentDecoded(item.substr(0, equals));
        if (!itemName)
            return std::nullopt;
        if (*itemName == name) {
            // "a" alone gives none, but "a=" gives an empty string.
            if (equals == std::string_view::npos)
                return std::nullopt;
            return percentDecoded(item.substr(equals + 1));
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

} // namespace korvu::http
