#pragma once

#include "core/http/Url.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvu::http {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;   // lower case, without a leading "."
    bool hostOnly = true; // sent to `domain` alone; else to it and its subdomains
    std::string path = "/";
    bool secure = false;   // sent over https only
    bool httpOnly = false; // kept for the web view's copy; the client sends it regardless
    std::optional<std::chrono::system_clock::time_point> expires{}; // none: until the process ends

    bool operator==(const Cookie&) const = default;
};

// The process's cookies, shared by every HttpClient given it. Thread-safe.
//
// Host matching is by name, case-insensitive; ports do not separate cookies. A cookie set
// without a Domain attribute goes back to that host only; with one it also goes to the
// subdomains of that domain, and the attribute must cover the host that set it and must not be
// a public suffix (the public-suffix list libcurl uses: "com", "co.uk", "github.io"); a Domain
// that is a public suffix and the host itself makes a host-only cookie.
//
// As current browsers keep them: a reply over plain http (other than to this computer) neither
// sets a Secure cookie nor replaces or deletes one of that name whose domain and path overlap;
// a "__Secure-" name needs Secure, a "__Host-" name needs Secure, no Domain and Path "/"; a
// cookie's name and value together hold at most maximumCookieBytes. At most
// maximumCookiesPerDomain cookies are kept for one registrable domain ("korvu.example" for
// "api.korvu.example") and maximumCookies in all: a new one beyond them pushes out the one
// least recently sent or set, so no reply can grow later requests' Cookie header without bound.
class CookieJar {
public:
    static constexpr std::size_t maximumCookieBytes = 4096;
    static constexpr std::size_t maximumCookiesPerDomain = 180;
    static constexpr std::size_t maximumCookies = 3000;

    using Now = std::function<std::chrono::system_clock::time_point()>;

    explicit CookieJar(Now now = [] { return std::chrono::system_clock::now(); });

    // Takes the Set-Cookie header values of a reply to `url`. Malformed cookies and cookies
    // for other hosts are ignored; an expired one deletes the stored cookie it replaces.
    void setCookies(const Url& url, const std::vector<std::string>& setCookieValues);

    // Stores (or replaces, by name, domain and path) one cookie; refused when its name or value
    // holds a control character, ";" or, for the name, "=" or white space, when it is too large
    // or is a domain cookie of a public suffix.
    bool store(Cookie cookie);
    // Removes the cookie of that name, domain and path; true when there was one.
    bool remove(const Cookie& cookie);
    void clear();

    // The unexpired cookies a request to `url` carries, longest path first.
    std::vector<Cookie> cookies(const Url& url) const;
    // Every unexpired cookie.
    std::vector<Cookie> all() const;
    // The Cookie header value for `url`, none when no cookie applies.
    std::optional<std::string> cookieHeader(const Url& url) const;
    // The same written into `out` after `prefix` (a request's whole header line); false, and
    // `out` untouched, when no cookie applies.
    bool cookieHeader(const Url& url, std::string& out, std::string_view prefix) const;

    // One Set-Cookie value read against the URL that set it; none when it must be ignored.
    std::optional<Cookie> parse(const Url& url, std::string_view setCookie) const;

    // `observer` runs after every change of the jar (a reply's cookies taken, a cookie stored or
    // removed, the jar cleared), on the thread that made it, outside the jar's lock: it may
    // read the jar. A token for removeObserver; an observer removed while it runs may still
    // finish that run.
    using Observer = std::function<void()>;
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

private:
    struct Entry {
        Cookie cookie;
        std::uint64_t order;            // creation order, for ties of the header's order
        std::string base;               // registrable domain, what the per-domain limit counts
        mutable std::uint64_t used = 0; // when last set or sent, for the eviction
    };

    // The unexpired cookies for `url` in the header's order, marked as sent.
    std::vector<const Entry*> chosenLocked(const Url& url) const;
    bool matches(const Cookie& cookie, const Url& url,
                 std::chrono::system_clock::time_point now) const;
    void storeLocked(Cookie cookie, std::chrono::system_clock::time_point now);
    void dropExpiredLocked(std::chrono::system_clock::time_point now);
    // Whether a cookie from a plain http reply would replace a Secure one.
    bool overlaysSecureLocked(const Cookie& cookie) const;
    void evictLocked(std::chrono::system_clock::time_point now, const std::string& base);
    void changed() const;

    Now now_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
    mutable std::uint64_t useClock_ = 0;

    mutable std::mutex observersMutex_;
    std::vector<std::pair<std::uint64_t, Observer>> observers_;
    std::uint64_t nextObserver_ = 1;
};

// Parses a cookie date (RFC 6265, section 5.1.1); none when it is not one.
std::optional<std::chrono::system_clock::time_point> parseCookieDate(std::string_view text);

} // namespace korvu::http
