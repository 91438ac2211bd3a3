/*
 * Builds the HTTP client's transport errors and recognises them again by domain and code together.
 */
#include "core/http/HttpError.h"

namespace korvu::http {

Error makeError(ErrorCode code, std::string message, std::int64_t curlCode) {
    std::map<std::string, ErrorValue> info;
    // Zero is libcurl's success code, so such an error carries no key.
    if (curlCode != 0) {
        info.emplace(std::string(curlCodeKey), curlCode);
    }
    return Error(std::string(errorDomain), static_cast<std::int64_t>(code), std::move(message),
                 std::move(info));
}

bool isError(const Error& error, ErrorCode code) {
    return error.domain() == errorDomain && error.code() == static_cast<std::int64_t>(code);
}

} // namespace korvu::http
