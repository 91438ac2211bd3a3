#pragma once

#include "core/async/Task.h"
#include "core/async/ThreadPool.h"
#include "core/http/Request.h"
#include "core/json/JsonLinesReader.h"
#include "service/ApiTransport.h"
#include "service/FolderUploader.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvu::screen {

// Sends one recording's screen context from its folder: the lines of "screen-events.jsonl" in
// batches, then the pictures of "thumbs" and "candidates". Before sending it asks the service
// what it holds, so an upload cut short (failure, quit, crash) resumes where the service
// stopped, also with a new uploader for the same folder. An actor: every field lives on its
// strand; its running worker keeps it alive. Never gives up by itself: a failed pass is
// followed by a new one from the next enqueue or finish, no sooner than a second later.
class ScreenUploader final : public service::FolderUploader {
    struct Passkey {};

public:
    struct Request {
        std::string path; // under the API origin, beginning with "/"
        std::string method;
        std::optional<http::Bytes> body;
        std::map<std::string, std::string> headers; // besides "X-Korvu-Client"
    };
    // One request in, the reply body of a successful request out; throws otherwise.
    using Transport = std::function<Task<http::Bytes>(Request)>;
    struct Progress {
        std::int64_t events = 0;     // lines the service holds
        std::int64_t thumbnails = 0; // thumbnails the service holds
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    static constexpr std::size_t batchSize = 20;
    static constexpr std::chrono::seconds requestTimeout{15};
    // The message of finish's deadline error when no pass failed (domain "Korvu", code 3).
    static constexpr const char* resumeLaterMessage =
        "Screen context upload will resume from the recording saved on this computer.";

    // Requests to the API origin on the shared, cookie-bearing session: status 2xx gives the
    // body; 401 announces the rejected session, then fails like any other status with the
    // error of domain "Korvu", the status as code and "Korvu API refused the screen context
    // (HTTP <status>).". Transport failures pass unchanged.
    static Transport localTransport();
    // The same rules over another session (tests, the application's own transport).
    static Transport transportOver(service::ApiTransport& session);

    // `transport` defaults to localTransport, `executor` (under the uploader's strand) to the
    // background pool. Nothing is read or sent before the first enqueue or finish.
    static std::shared_ptr<ScreenUploader> make(std::string meetingId,
                                                std::filesystem::path directory,
                                                Transport transport = {},
                                                Executor& executor = ThreadPool::background());
    ScreenUploader(Passkey, std::string meetingId, std::filesystem::path directory,
                   Transport transport, Executor& executor);
    // finish() completes once everything on disk is held by the service; past 30 s it throws
    // the last pass's failure, else the code 3 error.
    Task<Progress> progress();

    // What the recovery of a recording does: enqueue, then finish.
    static Task<void> sendFromDisk(std::string meetingId, std::filesystem::path directory,
                                   Transport transport, Executor* executor);

private:
    using Line = json::SequencedLine;
    struct Folder {
        const char* name; // in the recording folder
        const char* kind; // in the request path
        std::set<std::string> ScreenUploader::*sent;
    };
    static const Folder folders[2];

    Task<void> pass() override;
    bool everythingSent() override;
    static Task<Progress> readProgress(std::shared_ptr<ScreenUploader> self);
    std::vector<Line> lines() const;
    std::vector<std::string> pictures(const char* folder);
    std::string meetingPath(const std::string& tail) const;

    const std::string meetingId_;
    const std::filesystem::path directory_;
    const Transport transport_;
    std::set<std::string> sentThumbnails_;
    std::set<std::string> sentCandidates_;
    std::set<std::string> refusedNames_; // picture names already logged as refused
};

} // namespace korvu::screen
