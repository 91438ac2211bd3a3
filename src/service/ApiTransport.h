#pragma once

#include "core/async/Task.h"
#include "core/http/HttpClient.h"
#include "core/http/Request.h"
#include "core/http/Response.h"

#include <memory>

namespace korvu::service {

// Where service requests go: one request in, its final reply out, whatever the status. A
// transport failure is thrown as the HTTP client's korvu::Error (domain "HTTP"); a cancelled
// task ends with korvu::Cancelled. The seam lets tests answer requests in-process, on virtual
// time; the application uses HttpTransport.
class ApiTransport {
public:
    virtual ~ApiTransport() = default;
    // The transport must outlive the returned task.
    virtual Task<http::Response> send(http::Request request) = 0;
};

// Sends over an HttpClient; the awaiting task resumes on its own executor.
class HttpTransport final : public ApiTransport {
public:
    explicit HttpTransport(std::shared_ptr<http::HttpClient> client);
    Task<http::Response> send(http::Request request) override;
    const std::shared_ptr<http::HttpClient>& client() const { return client_; }

private:
    std::shared_ptr<http::HttpClient> client_;
};

} // namespace korvu::service
