#pragma once

#include "core/Error.h"
#include "core/http/CookieJar.h"
#include "core/http/HttpError.h"
#include "core/http/Request.h"
#include "core/http/Response.h"

#include <functional>
#include <memory>
#include <variant>

namespace korvu::http {

// What a request ends in: the final reply, whatever its status, or a transport error of
// domain "HTTP" (see HttpError.h).
using Outcome = std::variant<Response, Error>;
using Completion = std::function<void(Outcome)>;

class HttpClient;

namespace detail {
struct Transfer;
struct Engine;
} // namespace detail

// Cancels one request from any thread. Copyable; an empty handle does nothing.
class RequestHandle {
public:
    RequestHandle() = default;
    // The request ends with ErrorCode::cancelled unless its completion has already run (or is
    // running); cancelling twice, or after the end, does nothing.
    void cancel() const;
    explicit operator bool() const { return static_cast<bool>(transfer_); }

private:
    friend class HttpClient;
    RequestHandle(std::shared_ptr<detail::Transfer> transfer, std::weak_ptr<detail::Engine> engine)
        : transfer_(std::move(transfer)), engine_(std::move(engine)) {}
    std::shared_ptr<detail::Transfer> transfer_;
    std::weak_ptr<detail::Engine> engine_;
};

// An HTTP/1.1 client over libcurl's multi interface, with one network thread per client
// (started by the constructor, joined by the destructor). Thread-safe.
//
// - Every start() ends in exactly one call of its completion, on the network thread, never
//   inside start() itself: a reply, a transport error, a cancellation. Completions run one at
//   a time; a slow completion holds up the other requests of this client, so hand the work on.
// - Destroying the client cancels what is still running: those completions run (with
//   ErrorCode::cancelled) before the destructor returns. Do not call start() concurrently with
//   the destructor.
// - Time-outs: Request::timeout bounds the whole exchange, not the idle time between bytes, so
//   a 3-second request is over after 3 seconds whatever the link does. ErrorCode::timedOut.
// - Redirects are never followed: a 3xx reply is handed back as it is. The service sends none,
//   a followed redirect would restart the time-out's meaning, and the cookie must not travel to
//   wherever a Location header points.
// - Cookies: with a jar, each request carries the jar's Cookie header for its URL (unless the
//   request sets "Cookie" itself) and the Set-Cookie headers of every reply go into the jar.
// - At most 6 connections per host, kept alive and reused; more requests queue for them. A
//   request that is not idempotent (Request::idempotent) takes a fresh connection, since
//   libcurl silently resends a request whose reused connection died before the reply.
// - Only http and https; no proxy settings beyond libcurl's defaults (the *_proxy variables).
// - Log lines name the method, host and path of failed requests, never query, headers or body.
class HttpClient {
public:
    explicit HttpClient(std::shared_ptr<CookieJar> cookies = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    RequestHandle start(Request request, Completion completion);

    // Ends the client early, as its destructor does: what is still running is cancelled (those
    // completions run first) and the network thread is joined. A request started afterwards
    // ends as cancelled on a blocking worker. Idempotent; not from a completion.
    void shutdown();
    // shutdown() of every client alive in the process: the application's orderly end.
    static void shutdownAll();

    const std::shared_ptr<CookieJar>& cookies() const { return cookies_; }

private:
    std::shared_ptr<CookieJar> cookies_;
    std::shared_ptr<detail::Engine> engine_;
};

} // namespace korvu::http
