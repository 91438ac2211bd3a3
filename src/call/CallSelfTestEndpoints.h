#pragma once

#include "call/CallUploader.h"
#include "core/async/Strand.h"
#include "core/async/Task.h"
#include "core/http/Request.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// The call self-test's stand-in for the service that fails the first upload-state request and
// loses the acknowledgement of the first events request (keeping its lines). It checks every
// request against the upload protocol and ends the process on any break. An actor: its fields
// live on its own strand.
class LostCallAcknowledgmentServer
    : public std::enable_shared_from_this<LostCallAcknowledgmentServer> {
public:
    LostCallAcknowledgmentServer();
    static Task<http::Bytes> request(std::shared_ptr<LostCallAcknowledgmentServer> self,
                                     std::string path, std::string method,
                                     std::optional<http::Bytes> body,
                                     CallUploader::Headers headers);
    // Its final state: lines 0 to expected − 1, two batches headed 0 and 20, several reads.
    static Task<void> verify(std::shared_ptr<LostCallAcknowledgmentServer> self,
                             std::int64_t expected);
    CallUploader::Transport transport();

private:
    std::map<std::int64_t, std::string> stored_;
    std::int64_t reads_ = 0;
    std::int64_t batches_ = 0;
    std::vector<std::int64_t> headers_;
    Strand strand_;
};

// The stand-in that already holds the first `held` lines.
class ResumingCallServer : public std::enable_shared_from_this<ResumingCallServer> {
public:
    explicit ResumingCallServer(std::int64_t held);
    static Task<http::Bytes> request(std::shared_ptr<ResumingCallServer> self, std::string path,
                                     std::string method, std::optional<http::Bytes> body,
                                     CallUploader::Headers headers);
    static Task<void> verify(std::shared_ptr<ResumingCallServer> self,
                             std::vector<std::int64_t> expected);
    CallUploader::Transport transport();

private:
    const std::int64_t held_;
    std::vector<std::int64_t> received_;
    Strand strand_;
};

// The batch lines of an events body with their sequences; a line that is not an object with
// an integer "sequence" ends the process.
std::vector<std::pair<std::int64_t, std::string>>
batchLines(const std::optional<http::Bytes>& body);

} // namespace korvu::call
