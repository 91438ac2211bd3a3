/*
 * Builds requests to the service, sends them and sorts the replies into bodies and errors. call()
 * passes its options through request(), awaits the transport and hands the response to
 * replyBody(), which returns the body of a 2xx reply and throws for the rest. code() and refusal()
 * read back from such an error the entries that refusalError() stored in it. The two sessions are
 * separate clients that share one cookie jar.
 */
#include "service/LocalAPI.h"

#include "core/NotificationCenter.h"
#include "core/async/Await.h"
#include "core/http/HttpClient.h"
#include "core/http/HttpError.h"
#include "core/json/JsonReader.h"
#include "service/Origins.h"

#include <nlohmann/json.hpp>

namespace korvu::service::LocalAPI {

namespace {

bool holdsLineBreak(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void add(http::Headers& headers, std::string_view name, std::string value) {
    // A line break inside a value would end the header there and turn the rest into further header
    // lines, so the value is refused rather than trimmed.
    if (holdsLineBreak(value))
        throw http::makeError(http::ErrorCode::invalidRequest,
                              "the value of " + std::string(name) + " holds a line break");
    headers.push_back({std::string(name), std::move(value)});
}

// Applies `read` to the exception held by `error`; none for no error or a non-exception.
template <typename F>
auto readException(const std::exception_ptr& error, F read) -> decltype(read(std::exception())) {
    if (!error)
        return std::nullopt;
    try {
        // An exception_ptr cannot be inspected directly, so its content is thrown again and caught
        // by type.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return read(e);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

void requireUsablePath(const std::string& path) {
    bool usable = path.starts_with('/');
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // fall under the <= 0x20 test. As written, they pass.
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7f)
            usable = false;
    if (!usable)
        throw http::makeError(http::ErrorCode::invalidRequest,
                              "the request path must begin with \"/\" and hold no white space");
}

Task<void> announceRejectedSession() {
    // Kept so that the last step can return to the executor the coroutine started on.
    Executor& here = co_await currentExecutor();
    Executor& main = mainExecutor();
    co_await switchTo(main);
    NotificationCenter::defaultCenter().post(std::string(sessionRejectedNotification));
    // The centre delivers by posting to the main executor; one more turn there lets the
    // observers run before the error reaches the caller.
    co_await switchTo(main);
    co_await switchTo(here);
}

http::Request request(const std::string& path, const std::string& method, CallOptions options) {
    // Checked first, so a bad path throws before a request exists; call() then sends nothing.
    requireUsablePath(path);
    http::Request request;
    request.method = method;
    request.url = Origins::api().text + path;
    request.timeout = options.timeout;
    request.idempotent = options.idempotent;
    http::Headers& h = request.headers;
    h.reserve(8); // an audio batch's usual count, in one allocation
    add(h, "X-Korvu-Client", "local");
    // A sequence or an offset marks the body as raw bytes. Without either it is declared as JSON,
    // even when there is no body.
    add(h, "Content-Type",
        (!options.sequence && !options.offset) ? "application/json" : "application/octet-stream");
    if (options.sequence)
        add(h, "X-Audio-Sequence", std::to_string(*options.sequence));
    if (options.offset)
        add(h, "X-Audio-Offset", std::to_string(*options.offset));
    if (options.levels)
        add(h, "X-Audio-Levels", *options.levels);
    if (options.lagMs)
        add(h, "X-Audio-Lag-Ms", std::to_string(*options.lagMs));
    if (options.microphone)
        add(h, "X-Audio-Microphone", *options.microphone);
    if (options.health)
        add(h, "X-Audio-Health", *options.health);
    if (options.audioLayout)
        add(h, "X-Audio-Layout", std::string(audio::rawValue(*options.audioLayout)));
    if (options.replay)
        add(h, "X-Korvu-Replay", "1");
    if (options.dictationId)
        add(h, "X-Korvu-Dictation-Id", *options.dictationId);
    if (options.body)
        request.body = std::move(*options.body);
    return request;
}

// Makes the error for a refused request. A body that is no JSON object, or has no string "code",
// still gives an error with the status; only the code entry is left out and the message says "no
// code".
Error refusalError(int status, const http::Bytes& body) {
    std::optional<std::string> serviceCode;
    const nlohmann::json json = korvu::json::parseOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!json.is_discarded() && json.is_object()) {
        auto it = json.find("code");
        if (it != json.end() && it->is_string())
            serviceCode = it->get<std::string>();
    }
    std::string message = "Korvu API request failed (" + serviceCode.value_or("no code") +
                          ", HTTP " + std::to_string(status) + ").";
    std::map<std::string, ErrorValue> info;
    // Stored as an int64 because refusal() reads it back through intInfo(), which yields that
    // type.
    info.emplace(std::string(statusKey), static_cast<std::int64_t>(status));
    if (serviceCode)
        info.emplace(std::string(codeKey), *serviceCode);
    return Error(std::string(errorDomain), status, std::move(message), std::move(info));
}

Task<http::Bytes> replyBody(http::Response response) {
    const int status = response.status;
    if (status >= 200 && status <= 299)
        co_return std::move(response.body);
    // A 401 is announced first and thrown afterwards, without being tried as a hand-over.
    if (status == 401) {
        co_await announceRejectedSession();
        throw refusalError(status, response.body);
    }
    // Tried before the general refusal; otherwise a hand-over would become a plain Error, and
    // callers could not tell that it is meant to be retried.
    if (auto handover = HandoverError::parse(status, response.body))
        throw std::move(*handover);
    throw refusalError(status, response.body);
}

Task<http::Bytes> call(std::string path, std::string method, CallOptions options) {
    // Read before `options` is moved from below. Only a reference is kept, so a session passed by
    // the caller must live until the reply has arrived.
    ApiTransport& session = options.session ? *options.session : sharedSession();
    // The body moves into the request rather than being copied there.
    http::Response response = co_await session.send(request(path, method, std::move(options)));
    http::Bytes body = co_await replyBody(std::move(response));
    co_return body;
}

std::optional<std::string> code(const std::exception& error) {
    // Other exceptions, HandoverError among them, are no korvu::Error and so have no code here.
    const auto* korvu = dynamic_cast<const Error*>(&error);
    if (!korvu)
        return std::nullopt;
    if (const std::string* value = korvu->stringInfo(std::string(codeKey)))
        return *value;
    return std::nullopt;
}

std::optional<std::string> code(const std::exception_ptr& error) {
    return readException(error, [](const std::exception& e) { return code(e); });
}

std::optional<Refusal> refusal(const std::exception& error) {
    const auto* korvu = dynamic_cast<const Error*>(&error);
    if (!korvu)
        return std::nullopt;
    // The status entry decides: an Error without it, such as one that did not come from a reply,
    // is no refusal. The code inside the result may still be empty.
    const std::int64_t* status = korvu->intInfo(std::string(statusKey));
    if (!status)
        return std::nullopt;
    return Refusal{*status, code(error)};
}

std::optional<Refusal> refusal(const std::exception_ptr& error) {
    return readException(error, [](const std::exception& e) { return refusal(e); });
}

// Percent-encodes an id byte by byte so that it stays a single path segment: "a/b" becomes "a%2Fb"
// and a space "%20". A character of several UTF-8 bytes gives one escape per byte, so "é" becomes
// "%C3%A9".
std::string pathSegment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: '/' is 0x2F, which gives '2' and then 'F'.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    // "." and ".." are path steps, not names.
    if (out == "." || out == "..") {
        // The loop above leaves dots as they are, so these two results are rewritten whole: ".."
        // becomes "%2E%2E".
        std::string encoded;
        for (std::size_t i = 0; i < out.size(); ++i)
            encoded += "%2E";
        return encoded;
    }
    return out;
}

const std::shared_ptr<http::CookieJar>& cookies() {
    // Both sessions hold this jar, so a cookie set by a reply on one also serves requests on the
    // other.
    static const std::shared_ptr<http::CookieJar> jar = std::make_shared<http::CookieJar>();
    return jar;
}

// Both sessions live until the process ends and are never destroyed: destroying a client at
// exit would run completions into executors that may be gone already.
ApiTransport& sharedSession() {
    // A local static is initialised once even when several threads make the first call together,
    // so they all get the same client.
    static ApiTransport* session = new HttpTransport(std::make_shared<http::HttpClient>(cookies()));
    return *session;
}

ApiTransport& audioSession() {
    static ApiTransport* session = new HttpTransport(std::make_shared<http::HttpClient>(cookies()));
    return *session;
}

} // namespace korvu::service::LocalAPI
