#pragma once

#include "core/Error.h"
#include "core/http/HttpClient.h"
#include "service/ApiTransport.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace korvu::service {

// An in-process transport for tests: answers from a script, records every request with the
// time it was sent on the sender's executor clock (virtual time on a ManualLoop). Thread-safe.
//
// Each request takes the next scripted answer; when the script is empty the handler answers;
// without a handler the reply is 404 with an empty body. An answer that is an Error is thrown
// as the transport failure. A positive `latency` is slept (cancellably) before answering.
class FakeApiTransport final : public ApiTransport {
public:
    using Handler = std::function<http::Outcome(const http::Request&)>;

    struct Sent {
        http::Request request;
        std::chrono::steady_clock::time_point at;
    };

    void answer(http::Outcome outcome);
    // A reply of that status with a JSON (or any) text body.
    void answer(int status, const std::string& body = {});
    void setHandler(Handler handler);
    void setLatency(std::chrono::milliseconds latency);
    // Forgets the script, the handler, the latency and what was sent.
    void reset();

    std::vector<Sent> sent() const;
    std::size_t sentCount() const;

    Task<http::Response> send(http::Request request) override;

    static http::Response reply(int status, const std::string& body = {});

private:
    http::Outcome next(const http::Request& request);

    mutable std::mutex mutex_;
    std::deque<http::Outcome> script_;
    Handler handler_;
    std::chrono::milliseconds latency_{0};
    std::vector<Sent> sent_;
};

} // namespace korvu::service
