#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/http/CookieJar.h"
#include "platform/secrets/SecretStore.h"
#include "platform/web/WebView.h"
#include "service/Origins.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::service {

// The service's session cookie and the three places it is kept: the process's shared cookie
// jar, the workspace web view's cookie store and one secret-store item, so that the session
// survives a restart. A small value: copies share the jar and the store. Main thread only.
class SessionCookies {
public:
    // The kept copy of the cookie, as the secret-store item's JSON.
    struct Stored {
        std::string name;
        std::string value;
        std::string domain; // as the cookie has it: a leading "." for a cookie of subdomains too
        std::string path;
        std::optional<std::chrono::system_clock::time_point> expires;
        bool secure = false;

        bool operator==(const Stored&) const = default;

        static Stored from(const http::Cookie& cookie);
        // The cookie; none when a cookie cannot be made of these values.
        std::optional<http::Cookie> cookie() const;

        // One JSON object, keys in field order, "expires" left out when there is none, written
        // as seconds since 2001-01-01 00:00:00 UTC.
        std::string json() const;
        // None unless the five required keys hold their types; unknown keys are ignored.
        static std::optional<Stored> decode(std::string_view json);
    };

    static constexpr std::string_view keychainService = "example.korvu.session";
    static constexpr std::string_view sessionCookieSuffix = "session_token";
    // The thrown error of a secret store that refused to keep the cookie; code: its status.
    static constexpr std::string_view secretStoreErrorDomain = "KorvuSecretStore";

    SessionCookies(OriginURL apiOrigin, OriginURL webOrigin, std::shared_ptr<http::CookieJar> jar,
                   std::shared_ptr<platform::SecretStore> secrets,
                   const Clock* clock = &SystemClock::shared());

    // Whether the cookie's domain, without leading and trailing dots, is the API or the web
    // host (compared without regard to case, as host names are).
    bool belongsToSession(const http::Cookie& cookie) const;
    // The first cookie whose name ends with "session_token" and that belongs to the session.
    std::optional<http::Cookie> sessionCookie(const std::vector<http::Cookie>& cookies) const;
    // The cookie moved to the URL's host (only name, value, path, expiry and secure carried);
    // unchanged when the URL has no host or the cookie is there already.
    static http::Cookie copy(const http::Cookie& cookie, const OriginURL& url);

    // The cookies the shared jar sends to the API origin.
    std::vector<http::Cookie> apiCookies() const;

    // Sets the API host's copy in the jar and the web view, and the web host's copy in the web
    // view too when the hosts differ. Without a web view only the jar gets it.
    Task<void> install(http::Cookie cookie, std::shared_ptr<platform::WebView> webView) const;
    // Deletes every cookie the jar sends to the API origin, and every cookie of the service's
    // hosts in the web view, whatever their names.
    Task<void> removeApiCookies(std::shared_ptr<platform::WebView> webView) const;

    // Writes the secret-store item; throws korvu::Error (`secretStoreErrorDomain`, status).
    void store(const http::Cookie& cookie) const;
    // The kept cookie; none when the item is missing, unreadable, undecodable (left in place)
    // or expired (deleted).
    std::optional<http::Cookie> load() const;
    // Deletes the item.
    void clear() const;

    platform::SecretQuery secretQuery() const;
    const OriginURL& apiOrigin() const { return api_; }
    const OriginURL& webOrigin() const { return web_; }
    const std::shared_ptr<http::CookieJar>& jar() const { return jar_; }

private:
    static Task<void> installTask(SessionCookies self, http::Cookie cookie,
                                  std::shared_ptr<platform::WebView> webView);
    static Task<void> removeTask(SessionCookies self, std::shared_ptr<platform::WebView> webView);

    OriginURL api_;
    OriginURL web_;
    std::shared_ptr<http::CookieJar> jar_;
    std::shared_ptr<platform::SecretStore> secrets_;
    const Clock* clock_;
};

} // namespace korvu::service
