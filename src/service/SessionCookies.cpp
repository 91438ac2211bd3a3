/*
 * Moves one session cookie between a shared cookie jar, a web view's cookie store and a
 * secret-store item. To keep it, store turns the cookie into a Stored, then into JSON bytes filed
 * under the API host; load walks the same path back, and a failure at any step ends in no cookie.
 * install and removeApiCookies give a copy of the object to a static coroutine, because they wait
 * on the web view between steps. Hosts are compared after trimDots and without regard to case, so
 * the leading dot of a subdomain cookie does not hide a match.
 */
#include "service/SessionCookies.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/http/Response.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace korvu::service {

namespace {

// Built on first use, so a call made while other globals are still being set up finds a finished
// logger.
const Logger& logger() {
    static const Logger log("session");
    return log;
}

// The reference date of the kept expiry: 2001-01-01 00:00:00 UTC.
const std::chrono::system_clock::time_point referenceDate{std::chrono::seconds(978307200)};
// Expiries beyond about 250 years either side are refused: they would not fit the clock.
constexpr double expiryLimitSeconds = 8e9;

// The result points into the caller's characters and is valid only while they live. Text made of
// dots alone comes back empty.
std::string_view trimDots(std::string_view text) {
    while (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

// Changes A to Z only, whatever the locale; the bytes of non-ASCII text pass through.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The parameter must be unsigned: in a signed char, a byte of 0x80 or above would be negative and
// count as below 0x20.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// An equals sign is refused here but allowed in validValue, because a cookie pair splits at its
// first one: "a=b=c" is the name a with the value b=c.
bool validName(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (isControl(c) || c == ';' || c == '=' || c == ' ' || c == '\t')
            return false;
    return true;
}

// An empty value passes. The semicolon is refused because it ends the pair in a cookie header.
bool validValue(std::string_view value) {
    for (unsigned char c : value)
        if (isControl(c) || c == ';')
            return false;
    return true;
}

} // namespace

// ---- Stored ----

SessionCookies::Stored SessionCookies::Stored::from(const http::Cookie& cookie) {
    Stored stored;
    stored.name = cookie.name;
    stored.value = cookie.value;
    // The JSON has no key for hostOnly; the leading dot carries it, so korvu.test with hostOnly
    // false is kept as ".korvu.test".
    stored.domain = cookie.hostOnly ? cookie.domain : "." + cookie.domain;
    stored.path = cookie.path;
    stored.expires = cookie.expires;
    stored.secure = cookie.secure;
    return stored;
}

std::optional<http::Cookie> SessionCookies::Stored::cookie() const {
    const std::string_view bare = trimDots(domain);
    // decode checks types, not contents, so the texts are checked here: the name "bad;name"
    // decodes but gives no cookie.
    if (!validName(name) || !validValue(value) || bare.empty() || path.empty() ||
        path.front() != '/')
        return std::nullopt;
    http::Cookie cookie;
    cookie.name = name;
    cookie.value = value;
    cookie.domain = lowered(bare);
    // Must read the untrimmed domain, since bare has lost the dot that tells the two kinds apart.
    cookie.hostOnly = !domain.starts_with('.');
    cookie.path = path;
    cookie.secure = secure;
    cookie.expires = expires;
    return cookie;
}

std::string SessionCookies::Stored::json() const {
    // ordered_json keeps the order of insertion; the plain json type sorts its keys and would put
    // "domain" first.
    nlohmann::ordered_json object;
    object["name"] = name;
    object["value"] = value;
    object["domain"] = domain;
    object["path"] = path;
    if (expires)
        object["expires"] = std::chrono::duration<double>(*expires - referenceDate).count();
    object["secure"] = secure;
    // Cookie texts are ASCII by the cookie rules; anything else would throw, so it is replaced.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SessionCookies::Stored> SessionCookies::Stored::decode(std::string_view json) {
    // With exceptions turned off, broken text gives a discarded value instead of a throw.
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    // Null stands for both a missing key and a wrong type. The pointer leads into object, which
    // must outlive its use.
    auto text = [&](const char* key) -> const std::string* {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return nullptr;
        return found->get_ptr<const std::string*>();
    };
    const std::string* name = text("name");
    const std::string* value = text("value");
    const std::string* domain = text("domain");
    const std::string* path = text("path");
    auto secure = object.find("secure");
    if (!name || !value || !domain || !path || secure == object.end() || !secure->is_boolean())
        return std::nullopt;
    Stored stored;
    stored.name = *name;
    stored.value = *value;
    stored.domain = *domain;
    stored.path = *path;
    stored.secure = secure->get<bool>();
    auto expires = object.find("expires");
    // An explicit null counts as no expiry, the same as a missing key.
    if (expires != object.end() && !expires->is_null()) {
        if (!expires->is_number())
            return std::nullopt;
        const double seconds = expires->get<double>();
        // Must come before the cast, as converting a double too large for the clock's integer is
        // undefined; 1e300 stops here. A 64-bit nanosecond clock ends near 9.2e9 seconds, and 8e9
        // plus the reference date's 0.98e9 stays below that.
        if (!std::isfinite(seconds) || std::fabs(seconds) > expiryLimitSeconds)
            return std::nullopt;
        stored.expires =
            referenceDate + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(seconds));
    }
    return stored;
}

// ---- the cookie rules ----

SessionCookies::SessionCookies(OriginURL apiOrigin, OriginURL webOrigin,
                               std::shared_ptr<http::CookieJar> jar,
                               std::shared_ptr<platform::SecretStore> secrets, const Clock* clock)
    : api_(std::move(apiOrigin)), web_(std::move(webOrigin)), jar_(std::move(jar)),
      secrets_(std::move(secrets)), clock_(clock ? clock : &SystemClock::shared()) {}

// Whole hosts are compared, so neither sub.api.korvu.test nor korvu.test matches api.korvu.test.
bool SessionCookies::belongsToSession(const http::Cookie& cookie) const {
    const std::string_view domain = trimDots(cookie.domain);
    return (api_.host && http::equalsIgnoringCase(domain, *api_.host)) ||
           (web_.host && http::equalsIgnoringCase(domain, *web_.host));
}

std::optional<http::Cookie>
SessionCookies::sessionCookie(const std::vector<http::Cookie>& cookies) const {
    for (const http::Cookie& cookie : cookies)
        if (cookie.name.ends_with(sessionCookieSuffix) && belongsToSession(cookie))
            return cookie;
    return std::nullopt;
}

http::Cookie SessionCookies::copy(const http::Cookie& cookie, const OriginURL& url) {
    if (!url.host || url.host->empty())
        return cookie;
    // Returning early keeps fields that a move would reset, such as httpOnly and a hostOnly of
    // false.
    if (http::equalsIgnoringCase(trimDots(cookie.domain), *url.host))
        return cookie;
    http::Cookie moved;
    moved.name = cookie.name;
    moved.value = cookie.value;
    moved.path = cookie.path;
    moved.domain = lowered(*url.host);
    moved.hostOnly = true;
    moved.expires = cookie.expires;
    moved.secure = cookie.secure;
    return moved;
}

std::vector<http::Cookie> SessionCookies::apiCookies() const {
    auto url = http::Url::parse(api_.text);
    if (!url || !jar_)
        return {};
    return jar_->cookies(*url);
}

// The coroutine takes *this by value, so it does not depend on the caller's object living until
// the web view answers.
Task<void> SessionCookies::install(http::Cookie cookie,
                                   std::shared_ptr<platform::WebView> webView) const {
    return installTask(*this, std::move(cookie), std::move(webView));
}

Task<void> SessionCookies::installTask(SessionCookies self, http::Cookie cookie,
                                       std::shared_ptr<platform::WebView> webView) {
    const http::Cookie apiCopy = copy(cookie, self.api_);
    const http::Cookie webCopy = copy(cookie, self.web_);
    // A refusal is logged but does not stop the web view from getting its copies.
    if (self.jar_ && !self.jar_->store(apiCopy))
        logger().error("the shared cookie jar refused the session cookie");
    if (!webView)
        co_return;
    co_await webView->cookieStore().setCookie(apiCopy);
    const bool sameHost =
        http::equalsIgnoringCase(trimDots(webCopy.domain), trimDots(apiCopy.domain));
    if (!sameHost)
        co_await webView->cookieStore().setCookie(webCopy);
}

Task<void> SessionCookies::removeApiCookies(std::shared_ptr<platform::WebView> webView) const {
    return removeTask(*this, std::move(webView));
}

Task<void> SessionCookies::removeTask(SessionCookies self,
                                      std::shared_ptr<platform::WebView> webView) {
    // The loop runs over a returned vector, not the jar itself, so removing entries does not
    // disturb it.
    if (self.jar_)
        for (const http::Cookie& cookie : self.apiCookies())
            self.jar_->remove(cookie);
    if (!webView)
        co_return;
    std::vector<http::Cookie> all = co_await webView->cookieStore().allCookies();
    for (const http::Cookie& cookie : all) {
        if (self.belongsToSession(cookie))
            co_await webView->cookieStore().deleteCookie(cookie);
    }
}

// ---- the secret-store item ----

platform::SecretQuery SessionCookies::secretQuery() const {
    // store, load and clear all use this key, so changing the API host leads to a different item.
    const bool hasHost = api_.host && !api_.host->empty();
    return {std::string(keychainService), hasHost ? *api_.host : std::string("api")};
}

void SessionCookies::store(const http::Cookie& cookie) const {
    const std::string json = Stored::from(cookie).json();
    const platform::SecretStore::Bytes data(json.begin(), json.end());
    const platform::SecretQuery query = secretQuery();
    platform::SecretStore::Status status = secrets_->update(query, data);
    // Adding only when the update finds nothing makes a second store replace the item; any other
    // failure goes straight to the throw.
    if (status == platform::SecretStore::itemNotFound)
        status = secrets_->add(query, data);
    if (status != platform::SecretStore::success)
        throw Error(std::string(secretStoreErrorDomain), status,
                    "the secret store did not keep the session (status " + std::to_string(status) +
                        ")");
}

std::optional<http::Cookie> SessionCookies::load() const {
    std::optional<platform::SecretStore::Bytes> data;
    const platform::SecretStore::Status status = secrets_->copy(secretQuery(), data);
    if (status != platform::SecretStore::success || !data)
        return std::nullopt;
    const std::string json(data->begin(), data->end());
    std::optional<Stored> stored = Stored::decode(json);
    if (!stored) {
        logger().error("the kept session could not be read; it stays until the next sign-in");
        return std::nullopt;
    }
    // Strictly earlier, so a cookie expiring at this very moment still loads, as does one without
    // an expiry.
    if (stored->expires && *stored->expires < clock_->wallNow()) {
        clear();
        return std::nullopt;
    }
    // Can still give none, when the texts decode but make no valid cookie; the item then stays.
    return stored->cookie();
}

void SessionCookies::clear() const {
    secrets_->remove(secretQuery());
}

} // namespace korvu::service
