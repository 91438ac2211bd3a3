#pragma once

#include "core/async/Task.h"
#include "core/async/ThreadPool.h"
#include "core/http/Request.h"
#include "service/FolderUploader.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvu::service {
class ApiTransport;
}

namespace korvu::call {

// Sends one recording's call log to the service from the file alone: after every start and
// every failure it asks the service how far it has got and sends only the whole lines beyond
// that, in batches headed by their first sequence. So one kind of object serves the running
// recording and the recovery of an unfinished one. An actor: every field lives on its own
// strand. Owned by shared_ptr (make); a running pass keeps it, and what it calls, alive.
class CallUploader final : public service::FolderUploader {
    struct Passkey {};

public:
    using Headers = std::map<std::string, std::string>;
    // One request (path after the API origin, method, body, headers of its own) in, the reply
    // body out; throws on a refusal or a transport failure.
    using Transport = std::function<Task<http::Bytes>(
        std::string path, std::string method, std::optional<http::Bytes> body, Headers headers)>;

    static constexpr int batchSize = 20;
    static constexpr std::chrono::milliseconds requestTimeout{15000};
    // The message of finish's deadline error (domain "Korvu", code 4).
    static constexpr const char* resumeLaterMessage =
        "The call log will be sent again from the recording saved on this computer.";

    // Nothing is read or sent before the first enqueue or finish. `transport` defaults to
    // localTransport(); `executor` (under the uploader's strand) must outlive the uploader.
    static std::shared_ptr<CallUploader> make(std::string meetingId,
                                              std::filesystem::path directory,
                                              Transport transport = {},
                                              Executor& executor = ThreadPool::background());
    CallUploader(Passkey, std::string meetingId, std::filesystem::path directory,
                 Transport transport, Executor& executor);
    // finish() needs one successful upload-state request even for an empty log; past 30 s it
    // throws the last failure or the "Korvu" code 4 error.

    // The number of lines the service holds, counted from sequence 0.
    Task<std::int64_t> progress();

    // The application's transport: the API origin, "X-Korvu-Client: local", 15 s, the shared
    // session (or `session`, which must outlive every request). A 2xx reply gives its body; a
    // 401 first announces the rejected session; any other status fails in the domain "Korvu"
    // with the status as code; a transport failure is passed on unchanged.
    static Transport localTransport(service::ApiTransport* session = nullptr);
    // The refusal of a status.
    static Error refusal(int status);

    const std::string& meetingId() const { return meetingId_; }
    const std::filesystem::path& directory() const { return directory_; }

private:
    Task<void> pass() override;
    bool everythingSent() override;
    static Task<std::int64_t> readProgress(std::shared_ptr<CallUploader> self);
    std::string path(const char* action) const;

    const std::string meetingId_;
    const std::filesystem::path directory_;
    const Transport transport_;
};

} // namespace korvu::call
