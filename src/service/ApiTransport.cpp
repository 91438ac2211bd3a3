/*
 * Passes each request to the shared HTTP client through http::fetch and returns the response
 * without judging its status.
 */
#include "service/ApiTransport.h"

#include "core/http/Fetch.h"

namespace korvu::service {

HttpTransport::HttpTransport(std::shared_ptr<http::HttpClient> client)
    : client_(std::move(client)) {}

Task<http::Response> HttpTransport::send(http::Request request) {
    http::Response response = co_await http::fetch(*client_, std::move(request));
    co_return response;
}

} // namespace korvu::service
