/*
 * Turns Set-Cookie values into stored cookies and stored cookies into a Cookie header. A reply
 * goes through parse without a lock, then under mutex_ through the Secure overlay check into
 * storeLocked, which replaces, deletes or adds and then evicts. A request goes through
 * chosenLocked, which filters, sorts and marks the entries as used, and that mark later decides
 * what evictLocked drops. Methods ending in Locked expect the caller to hold mutex_. Observers
 * have a mutex of their own and are called by changed() once mutex_ is released.
 */
#include "core/http/CookieJar.h"

#include "core/http/Response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <libpsl.h>
#include <limits>

namespace korvu::http {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Strips spaces and tabs only. Other control characters stay, so that validName and validValue
// still see and refuse them. The result views the caller's buffer.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// ASCII only and independent of the locale, so bytes above 0x7f pass unchanged.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isControl(char c) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and would count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A cookie that is to be written into a header line must not be able to break it.
bool validName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return isControl(c) || c == ';' || c == '=' || c == ',' || c == ' ' || c == '\t';
    });
}

// An empty value passes, and so do "=", spaces and commas. Paths are checked with this as well.
bool validValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return isControl(c) || c == ';'; });
}

// A coarse test: a leading "[" means an IPv6 literal, and digits and dots alone mean IPv4, so
// "0.0.1" counts as an address too. It keeps suffix rules, which make sense for names only, away
// from addresses.
bool isIpAddress(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        return true;
    }
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Compares bytes, so both names must already be in the same case. The character before the suffix
// must be a dot: for "evilkorvu.test" and "korvu.test" it is host[14 - 10 - 1], an "l", and the
// match fails. The size check keeps that index from wrapping below zero.
bool domainMatches(std::string_view host, std::string_view domain) {
    if (host == domain) {
        return true;
    }
    return !isIpAddress(host) && host.size() > domain.size() && endsWith(host, domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// The public-suffix list of this machine, else the one built into libpsl; none without either.
const psl_ctx_t* suffixList() {
    // Loaded once, on first use, even when several threads arrive together, and kept for the life
    // of the process.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

bool isPublicSuffix(const std::string& domain) {
    if (const psl_ctx_t* list = suffixList()) {
        return psl_is_public_suffix(list, domain.c_str()) != 0;
    }
    // Without a list "com" is still refused as a suffix, but "co.uk" is not recognised.
    return domain.find('.') == std::string::npos; // at least no top-level domain
}

// The name a site owns ("korvu.example" for "api.korvu.example"); the name itself for addresses,
// single labels and public suffixes.
std::string registrableDomain(const std::string& domain) {
    const psl_ctx_t* list = suffixList();
    if (list == nullptr || isIpAddress(domain)) {
        return domain;
    }
    // The result points into the string passed in and is null when there is no registrable domain,
    // hence the copy and the fallback to the name itself.
    const char* base = psl_registrable_domain(list, domain.c_str());
    return base != nullptr ? std::string(base) : domain;
}

// https, or plain http to this computer (as browsers treat it).
bool isSecureOrigin(const Url& url) {
    return url.scheme == "https" || isLoopbackHost(url.host);
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lowered(s.substr(0, prefix.size())) == lowered(prefix);
}

// The "__Secure-" and "__Host-" prefixes promise how the cookie was set.
bool keepsPrefixPromise(const Cookie& cookie, bool domainGiven) {
    if (startsWithIgnoringCase(cookie.name, "__Secure-")) {
        return cookie.secure;
    }
    if (startsWithIgnoringCase(cookie.name, "__Host-")) {
        // domainGiven is needed beside hostOnly: a Domain that is a public suffix and equals the
        // host gives a host-only cookie, yet the attribute was there and breaks the promise.
        return cookie.secure && !domainGiven && cookie.hostOnly && cookie.path == "/";
    }
    return true;
}

// The "=" between name and value does not count, nor do the attributes.
bool withinSize(const Cookie& cookie) {
    return cookie.name.size() + cookie.value.size() <= CookieJar::maximumCookieBytes;
}

// The cookie's path must end at a segment border. "/docs" covers "/docs/a", where the character at
// index 5 is "/", but not "/docsx". cookiePath must not be empty because back() is called on it;
// parse and store see to that.
bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath == cookiePath) {
        return true;
    }
    if (requestPath.size() > cookiePath.size() &&
        requestPath.substr(0, cookiePath.size()) == cookiePath) {
        return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
    }
    return false;
}

// Cuts the request path before its last slash: "/a/b/c" gives "/a/b", while "/a" and anything not
// starting with a slash give "/". The result is never empty.
std::string defaultPath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') {
        return "/";
    }
    const auto last = requestPath.rfind('/');
    if (last == 0) {
        return "/";
    }
    return std::string(requestPath.substr(0, last));
}

// Digits and ":" are left out, so "07:28:00" stays one token, while "-" is included, so
// "21-Oct-15" falls into three.
bool isDelimiter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2f) || (u >= 0x3b && u <= 0x40) ||
           (u >= 0x5b && u <= 0x60) || (u >= 0x7b && u <= 0x7e);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading 1 to `most` digits of `token` (at least `least`), with no digit after them.
std::optional<int> leadingNumber(std::string_view token, std::size_t least, std::size_t most,
                                 std::size_t& used) {
    std::size_t n = 0;
    while (n < token.size() && isDigit(token[n])) {
        ++n;
    }
    if (n < least || n > most) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        value = value * 10 + (token[i] - '0');
    }
    used = n;
    return value;
}

struct Time {
    int hour, minute, second;
};

// Reads three numbers of one or two digits with ":" between them and ignores what follows the
// third. Ranges are not checked here: "25:28:00" is taken as the time and makes parseCookieDate
// refuse the whole date later.
std::optional<Time> parseTime(std::string_view token) {
    std::array<int, 3> parts{};
    for (int i = 0; i < 3; ++i) {
        std::size_t used = 0;
        auto v = leadingNumber(token, 1, 2, used);
        if (!v) {
            return std::nullopt;
        }
        parts[static_cast<std::size_t>(i)] = *v;
        token.remove_prefix(used);
        if (i < 2) {
            if (token.empty() || token.front() != ':') {
                return std::nullopt;
            }
            token.remove_prefix(1);
        }
    }
    return Time{parts[0], parts[1], parts[2]};
}

} // namespace

// Splits the text at delimiters and gives each token to the first open slot it fits, tried in the
// order time, day, month, year. In "Wed, 21-Oct-15 07:28:00" the "Wed" fits nothing and is
// skipped, 21 becomes the day, "Oct" month 10, and 15 the year because the day is already taken.
// The order of the tries matters: a two-digit year would otherwise be read as the day.
std::optional<TimePoint> parseCookieDate(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<Time> time;
    std::optional<int> day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(text[i])) {
            ++i;
        }
        const auto start = i;
        while (i < text.size() && !isDelimiter(text[i])) {
            ++i;
        }
        const auto token = text.substr(start, i - start);
        // Happens when the text ends in delimiters; i is then at the end and the loop stops.
        if (token.empty()) {
            continue;
        }
        std::size_t used = 0;
        if (!time) {
            if (auto t = parseTime(token)) {
                time = t;
                continue;
            }
        }
        if (!day) {
            if (auto d = leadingNumber(token, 1, 2, used)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            const auto prefix = lowered(token.substr(0, 3));
            const auto it = std::find(months.begin(), months.end(), prefix);
            if (it != months.end()) {
                month = static_cast<int>(it - months.begin()) + 1;
                continue;
            }
        }
        if (!year) {
            if (auto y = leadingNumber(token, 2, 4, used)) {
                year = y;
                continue;
            }
        }
    }
    if (!time || !day || !month || !year) {
        return std::nullopt;
    }
    int y = *year;
    // Two-digit years: 94 becomes 1994 and 15 becomes 2015. Three-digit years stay as they are and
    // fail the check against 1601.
    if (y >= 70 && y <= 99) {
        y += 1900;
    } else if (y >= 0 && y <= 69) {
        y += 2000;
    }
    if (y < 1601 || time->hour > 23 || time->minute > 59 || time->second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{y},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Catches days the month does not have, such as 31 February, and day 0.
    if (!date.ok()) {
        return std::nullopt;
    }
    // The clock counts nanoseconds and spans only 1678 to 2262, yet "9999" is a common
    // "never": later dates are kept as 2200 (well inside what a kept session cookie may hold),
    // those before 1678 as the clock's first instant.
    const std::chrono::sys_seconds seconds =
        std::chrono::sys_days(date) + std::chrono::hours(time->hour) +
        std::chrono::minutes(time->minute) + std::chrono::seconds(time->second);
    const std::chrono::sys_seconds latest = std::chrono::sys_days(std::chrono::year{2200} / 1 / 1);
    // Both limits are compared in whole seconds, before the conversion to the clock's finer unit,
    // which could overflow.
    if (seconds >= latest) {
        return TimePoint(latest);
    }
    if (seconds < std::chrono::sys_days(std::chrono::year{1678} / 1 / 1)) {
        return TimePoint::min();
    }
    return TimePoint(seconds);
}

CookieJar::CookieJar(Now now) : now_(std::move(now)) {}

// Reads the name and value, then the attributes, then judges the cookie as a whole against the
// URL. It touches no stored entry, so it needs no lock. For api.korvu.test, "s=1;
// Domain=.Korvu.Test" gives domain "korvu.test" with hostOnly false.
std::optional<Cookie> CookieJar::parse(const Url& url, std::string_view setCookie) const {
    const auto semicolon = setCookie.find(';');
    const auto pair = setCookie.substr(0, semicolon);
    // The first "=" splits the pair, so "a=b=c" is name "a" with value "b=c". In "=1" the name is
    // empty and validName refuses it.
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    Cookie cookie;
    cookie.name = std::string(trim(pair.substr(0, equals)));
    cookie.value = std::string(trim(pair.substr(equals + 1)));
    if (!validName(cookie.name) || !validValue(cookie.value) || !withinSize(cookie)) {
        return std::nullopt;
    }

    std::optional<TimePoint> expires;
    std::optional<TimePoint> maxAge;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    auto rest =
        semicolon == std::string_view::npos ? std::string_view{} : setCookie.substr(semicolon + 1);
    // Of repeated attributes the last usable one wins; one that cannot be used leaves the earlier
    // one standing. `rest` moves on before any `continue`, so skipping an attribute cannot stall
    // the loop.
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const auto attribute = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto eq = attribute.find('=');
        // Without "=" the whole attribute is the key, as in "Secure". A value after "Secure" or
        // "HttpOnly" makes no difference.
        const auto key = lowered(trim(attribute.substr(0, eq)));
        const auto value =
            eq == std::string_view::npos ? std::string_view{} : trim(attribute.substr(eq + 1));
        if (value.size() > 1024) {
            continue; // an attribute this long is ignored, as browsers do
        }
        if (key == "expires") {
            // An unreadable date is ignored, so the cookie is kept without an expiry.
            if (auto date = parseCookieDate(value)) {
                expires = date;
            }
        } else if (key == "max-age") {
            auto digits = value;
            const bool negative = !digits.empty() && digits.front() == '-';
            if (negative) {
                digits.remove_prefix(1);
            }
            // A lone "-" or a value like "+5" is skipped, leaving any Expires in force.
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
                continue;
            }
            // Saturate instead of overflowing; ten years is forever for a session.
            constexpr std::int64_t longest = 10LL * 366 * 24 * 3600;
            std::int64_t seconds = 0;
            // The running value stays at or below 316,224,000, so the next step of times ten plus
            // a digit is far from the 64-bit limit.
            for (char c : digits) {
                seconds = std::min<std::int64_t>(longest, seconds * 10 + (c - '0'));
            }
            if (negative || seconds == 0) {
                // The clock's first instant has passed whatever the time is, so storeLocked treats
                // the cookie as a deletion.
                maxAge = TimePoint::min();
            } else {
                maxAge = now_() + std::chrono::seconds(seconds);
            }
        } else if (key == "domain") {
            auto d = value;
            if (!d.empty() && d.front() == '.') {
                d.remove_prefix(1);
            }
            if (!d.empty()) {
                domain = lowered(d);
            }
        } else if (key == "path") {
            if (!value.empty() && value.front() == '/') {
                path = std::string(value);
            }
        } else if (key == "secure") {
            cookie.secure = true;
        } else if (key == "httponly") {
            cookie.httpOnly = true;
        }
    }

    if (cookie.secure && !isSecureOrigin(url)) {
        return std::nullopt;
    }
    // Max-Age wins over Expires, whichever comes first in the header.
    cookie.expires = maxAge ? maxAge : expires;
    // Noted before the reset below, so that keepsPrefixPromise still learns that a Domain
    // attribute was given.
    const bool domainGiven = domain.has_value();
    if (domain && !isIpAddress(url.host) && isPublicSuffix(*domain)) {
        // "Domain=com" would hand the cookie to every site under it.
        if (*domain != url.host) {
            return std::nullopt;
        }
        domain.reset();
    }
    // Three outcomes: a Domain above the host must cover it and makes a domain cookie; one equal
    // to the host name also makes a domain cookie, sent to subdomains too; no Domain, a reset one,
    // or an address naming itself leaves a host-only cookie.
    if (domain && *domain != url.host) {
        if (!domainMatches(url.host, *domain)) {
            return std::nullopt;
        }
        cookie.domain = *domain;
        cookie.hostOnly = false;
    } else if (domain && !isIpAddress(url.host)) {
        cookie.domain = *domain;
        cookie.hostOnly = false;
    } else {
        cookie.domain = url.host;
        cookie.hostOnly = true;
    }
    cookie.path = path ? *path : defaultPath(url.path);
    if (!validValue(cookie.path) || !keepsPrefixPromise(cookie, domainGiven)) {
        return std::nullopt;
    }
    return cookie;
}

// Parsing happens before the lock is taken, which keeps it short. Observers run once for the whole
// reply, not per cookie, and not at all when nothing could be parsed.
void CookieJar::setCookies(const Url& url, const std::vector<std::string>& setCookieValues) {
    std::vector<Cookie> parsed;
    for (const auto& value : setCookieValues) {
        if (auto cookie = parse(url, value)) {
            parsed.push_back(std::move(*cookie));
        }
    }
    if (parsed.empty()) {
        return;
    }
    const auto now = now_();
    const bool secureOrigin = isSecureOrigin(url);
    {
        std::lock_guard lock(mutex_);
        // Expired entries go first, so that an expired Secure cookie does not block a new one in
        // the overlay check.
        dropExpiredLocked(now);
        for (auto& cookie : parsed) {
            // Checked before storeLocked, because a cookie that is already expired would delete
            // the Secure one there.
            if (!secureOrigin && overlaysSecureLocked(cookie)) {
                continue;
            }
            storeLocked(std::move(cookie), now);
        }
    }
    changed();
}

bool CookieJar::overlaysSecureLocked(const Cookie& cookie) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.cookie.secure && e.cookie.name == cookie.name &&
               (domainMatches(e.cookie.domain, cookie.domain) ||
                domainMatches(cookie.domain, e.cookie.domain)) &&
               pathMatches(cookie.path, e.cookie.path);
    });
}

// Brings domain and path into the form the lookups compare, then stores. The Secure overlay check
// is not applied here. A cookie that has already expired is accepted as well: it deletes its
// stored counterpart, and the result is still true.
bool CookieJar::store(Cookie cookie) {
    if (!validName(cookie.name) || !validValue(cookie.value) || !validValue(cookie.path) ||
        cookie.domain.empty()) {
        return false;
    }
    cookie.domain = lowered(cookie.domain);
    if (cookie.domain.front() == '.') {
        cookie.domain.erase(0, 1);
    }
    if (cookie.path.empty() || cookie.path.front() != '/') {
        cookie.path = "/";
    }
    // The name prefixes are a reply's promise; the application's own copies (from the page,
    // from the secret store) are taken as they are.
    if (!withinSize(cookie) ||
        (!cookie.hostOnly && !isIpAddress(cookie.domain) && isPublicSuffix(cookie.domain))) {
        return false;
    }
    const auto now = now_();
    {
        std::lock_guard lock(mutex_);
        storeLocked(std::move(cookie), now);
    }
    changed();
    return true;
}

// A cookie expiring exactly at `now` is gone; storeLocked, matches and all() draw the line at the
// same point.
void CookieJar::dropExpiredLocked(TimePoint now) {
    std::erase_if(entries_,
                  [&](const Entry& e) { return e.cookie.expires && *e.cookie.expires <= now; });
}

// Name, domain and path identify a cookie. hostOnly does not, so a host-only cookie and a domain
// cookie with the same three replace each other.
void CookieJar::storeLocked(Cookie cookie, TimePoint now) {
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.cookie.name == cookie.name && e.cookie.domain == cookie.domain &&
               e.cookie.path == cookie.path;
    });
    const bool expired = cookie.expires && *cookie.expires <= now;
    if (same != entries_.end()) {
        if (expired) {
            entries_.erase(same);
        } else {
            same->cookie = std::move(cookie); // keeps its creation order, as browsers do
            same->used = ++useClock_;
        }
        return;
    }
    if (!expired) {
        // Worked out before the cookie is moved into the entry. evictLocked gets this local string
        // and not the entry's, since erasing entries would move or destroy that one.
        std::string base = registrableDomain(cookie.domain);
        entries_.push_back(Entry{std::move(cookie), nextOrder_++, base, ++useClock_});
        evictLocked(now, base);
    }
}

void CookieJar::evictLocked(TimePoint now, const std::string& base) {
    const auto ofBase = [&](const Entry& e) { return e.base == base; };
    const auto leastUsed = [](const Entry& a, const Entry& b) { return a.used < b.used; };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), ofBase)) >
        maximumCookiesPerDomain) {
        dropExpiredLocked(now);
        while (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), ofBase)) >
               maximumCookiesPerDomain) {
            // The count is above the limit here, so at least one entry belongs to the base and
            // erase does not receive end().
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (ofBase(*it) && (oldest == entries_.end() || leastUsed(*it, *oldest))) {
                    oldest = it;
                }
            }
            entries_.erase(oldest);
        }
    }
    if (entries_.size() > maximumCookies) {
        dropExpiredLocked(now);
        while (entries_.size() > maximumCookies) {
            entries_.erase(std::min_element(entries_.begin(), entries_.end(), leastUsed));
        }
    }
}

// Only the domain is lowered; name and path must match exactly, and the domain must come without a
// leading dot. Observers run only when something was removed.
bool CookieJar::remove(const Cookie& cookie) {
    const auto domain = lowered(cookie.domain);
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        const auto before = entries_.size();
        std::erase_if(entries_, [&](const Entry& e) {
            return e.cookie.name == cookie.name && e.cookie.domain == domain &&
                   e.cookie.path == cookie.path;
        });
        removed = entries_.size() != before;
    }
    if (removed) {
        changed();
    }
    return removed;
}

void CookieJar::clear() {
    {
        std::lock_guard lock(mutex_);
        // The order and use counters run on, so later entries still sort after earlier ones.
        entries_.clear();
    }
    changed();
}

std::uint64_t CookieJar::addObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    // Tokens start at 1 and count up, so removing an observer does not free its token for another.
    const std::uint64_t token = nextObserver_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void CookieJar::removeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

// Calls copies of the observers with observersMutex_ released, so an observer may add or remove
// observers. The caller must not hold mutex_ either, or an observer reading the jar would
// deadlock. An observer that changes the jar starts another round of calls from within its own.
void CookieJar::changed() const {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& entry : observers_) {
            observers.push_back(entry.second);
        }
    }
    for (const auto& observer : observers) {
        observer();
    }
}

bool CookieJar::matches(const Cookie& cookie, const Url& url, TimePoint now) const {
    if (cookie.expires && *cookie.expires <= now) {
        return false;
    }
    // A host-only cookie needs the exact host; a domain cookie also goes to subdomains. The port
    // plays no part.
    if (cookie.hostOnly ? url.host != cookie.domain : !domainMatches(url.host, cookie.domain)) {
        return false;
    }
    if (cookie.secure && !isSecureOrigin(url)) {
        return false;
    }
    return pathMatches(url.path, cookie.path);
}

// The pointers lead into entries_, so they hold only while mutex_ is held and no entry is added or
// removed.
std::vector<const CookieJar::Entry*> CookieJar::chosenLocked(const Url& url) const {
    // Called with mutex_ held, so the clock function must not use the jar.
    const auto now = now_();
    std::vector<const Entry*> chosen;
    for (const auto& e : entries_) {
        if (matches(e.cookie, url, now)) {
            chosen.push_back(&e);
        }
    }
    // Longer paths come first; equal lengths go by creation, which replacing a value does not
    // change.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Entry* a, const Entry* b) {
        if (a->cookie.path.size() != b->cookie.path.size()) {
            return a->cookie.path.size() > b->cookie.path.size();
        }
        return a->order < b->order;
    });
    for (const auto* e : chosen) {
        // Numbered along the header, so among cookies sent together the first one counts as the
        // least recently used.
        e->used = ++useClock_;
    }
    return chosen;
}

// Returns copies, which stay valid after the lock is gone. Asking here counts as sending for the
// eviction, just as cookieHeader does.
std::vector<Cookie> CookieJar::cookies(const Url& url) const {
    std::vector<Cookie> result;
    std::lock_guard lock(mutex_);
    const auto chosen = chosenLocked(url);
    result.reserve(chosen.size());
    for (const auto* e : chosen) {
        result.push_back(e->cookie);
    }
    return result;
}

std::vector<Cookie> CookieJar::all() const {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    std::vector<Cookie> result;
    for (const auto& e : entries_) {
        // Expired entries are only passed over, not erased, and `used` stays as it was: listing
        // the jar does not affect eviction.
        if (!e.cookie.expires || *e.cookie.expires > now) {
            result.push_back(e.cookie);
        }
    }
    return result;
}

std::optional<std::string> CookieJar::cookieHeader(const Url& url) const {
    std::string header;
    if (!cookieHeader(url, header, {})) {
        return std::nullopt;
    }
    return header;
}

bool CookieJar::cookieHeader(const Url& url, std::string& out, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    // Most requests meet an empty jar: no clock read, no selection.
    if (entries_.empty()) {
        return false;
    }
    const auto chosen = chosenLocked(url);
    if (chosen.empty()) {
        return false;
    }
    // Reached only when a cookie applies, which is what leaves `out` untouched on false. The old
    // content is replaced, not appended to.
    out.assign(prefix);
    for (const auto* e : chosen) {
        // Each entry appears once in `chosen`, so comparing pointers finds the first one and puts
        // "; " before the others only.
        if (e != chosen.front()) {
            out += "; ";
        }
        out += e->cookie.name;
        out += '=';
        out += e->cookie.value;
    }
    return true;
}

} // namespace korvu::http
