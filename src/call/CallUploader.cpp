/*
 * Sends the lines of a call event file to the service in batches, going on from the last sequence
 * the service reports. A pass asks for that mark if it is not synchronized, reads the file, drops
 * the lines up to the mark and posts the rest in order, moving the mark after each accepted batch.
 * Requests go through a transport function that can be replaced; the default one sends them over
 * an API session and turns any status outside 2xx into an error.
 */
#include "call/CallUploader.h"

#include "call/CallEventStore.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/json/JsonReader.h"
#include "service/ApiTransport.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"

#include <algorithm>
#include <vector>

namespace korvu::call {

namespace {

// The "lastSequence" of a reply: −1 for null or absent. Anything but such an object throws.
std::int64_t lastSequence(const http::Bytes& reply) {
    const nlohmann::json document = json::JsonReader::parse(
        std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    const json::JsonReader object(document);
    object.requireObject();
    // With −1 the line of sequence 0 still counts as unsent in pass(), and progress() gives 0.
    return object.optionalInteger("lastSequence").value_or(-1);
}

http::Bytes bytesOf(const std::string& text) {
    return http::Bytes(text.begin(), text.end());
}

} // namespace

std::shared_ptr<CallUploader> CallUploader::make(std::string meetingId,
                                                 std::filesystem::path directory,
                                                 Transport transport, Executor& executor) {
    return std::make_shared<CallUploader>(Passkey{}, std::move(meetingId), std::move(directory),
                                          std::move(transport), executor);
}

CallUploader::CallUploader(Passkey, std::string meetingId, std::filesystem::path directory,
                           Transport transport, Executor& executor)
    : FolderUploader(executor,
                     Error(std::string(service::LocalAPI::errorDomain), 4, resumeLaterMessage)),
      meetingId_(std::move(meetingId)), directory_(std::move(directory)),
      transport_(transport ? std::move(transport) : localTransport()) {}

std::string CallUploader::path(const char* action) const {
    return "/meetings/" + service::LocalAPI::pathSegment(meetingId_) + "/call/" + action;
}

Task<void> CallUploader::pass() {
    // The flag is set only once the reply has been parsed, so a failed request or a malformed
    // reply leaves the question to be asked again.
    if (!synchronized_) {
        Task<http::Bytes> asking = transport_(path("upload-state"), "GET", std::nullopt, {});
        const http::Bytes reply = co_await asking;
        sentSequence_ = lastSequence(reply);
        synchronized_ = true;
    }
    // The file is read afresh in each pass; lines added while the batches go out wait for another
    // one. The lines must be in rising sequence, as the last of a batch becomes the new mark.
    std::vector<CallEventStore::Line> pending;
    for (auto& line :
         CallEventStore::wholeLines(directory_ / std::string(CallEventStore::fileName)))
        if (line.sequence > sentSequence_)
            pending.push_back(std::move(line));
    std::size_t next = 0;
    // Cancelling takes effect between batches; this loop does not break off a request under way.
    while (next < pending.size() && !cancelled_) {
        // 45 pending lines starting at sequence 0 make batches of 20, 20 and 5, headed 0, 20 and
        // 40.
        const std::size_t end = std::min(pending.size(), next + std::size_t{batchSize});
        std::string body;
        for (std::size_t i = next; i < end; ++i) {
            // The newline only separates lines: none is added after the last.
            if (i > next)
                body.push_back('\n');
            body += pending[i].text;
        }
        Headers headers{{"Content-Type", "application/x-ndjson"},
                        {"X-Call-Sequence", std::to_string(pending[next].sequence)}};
        Task<http::Bytes> sending =
            transport_(path("events"), "POST", bytesOf(body), std::move(headers));
        const http::Bytes reply = co_await sending;
        // An accepted batch is held even when the reply says less; a reply that says more
        // (the service held later lines already) moves the mark on.
        sentSequence_ = std::max(lastSequence(reply), pending[end - 1].sequence);
        next = end;
    }
}

// Reads the file again, so lines written since the last pass count as unsent. With no whole lines
// the answer is true.
bool CallUploader::everythingSent() {
    const auto lines =
        CallEventStore::wholeLines(directory_ / std::string(CallEventStore::fileName));
    return std::all_of(lines.begin(), lines.end(),
                       [&](const CallEventStore::Line& l) { return l.sequence <= sentSequence_; });
}

Task<std::int64_t> CallUploader::progress() {
    return readProgress(sharedAs<CallUploader>());
}

// The shared_ptr parameter lives in the coroutine's frame and keeps the uploader alive across the
// switch, even if the caller lets go of it. The mark may be read only on the strand, where passes
// change it.
Task<std::int64_t> CallUploader::readProgress(std::shared_ptr<CallUploader> self) {
    co_await switchTo(self->strand());
    co_return self->sentSequence_ + 1;
}

// The status is stored twice, as the error's code and in its info under statusKey.
Error CallUploader::refusal(int status) {
    std::map<std::string, ErrorValue> info;
    info.emplace(std::string(service::LocalAPI::statusKey), static_cast<std::int64_t>(status));
    return Error(std::string(service::LocalAPI::errorDomain), status,
                 "Korvu API refused the call log (HTTP " + std::to_string(status) + ").",
                 std::move(info));
}

namespace {

// A coroutine of its own, not a capturing lambda: its frame must not refer to a closure.
Task<http::Bytes> sendLocal(service::ApiTransport* session, std::string path, std::string method,
                            std::optional<http::Bytes> body, CallUploader::Headers headers) {
    service::LocalAPI::requireUsablePath(path);
    http::Request request;
    request.method = std::move(method);
    request.url = service::Origins::api().text + path;
    request.timeout = CallUploader::requestTimeout;
    // A batch is placed by its first sequence: sending it twice does no harm.
    request.idempotent = true;
    request.headers.push_back({"X-Korvu-Client", "local"});
    for (auto& [name, value] : headers)
        request.headers.push_back({name, std::move(value)});
    if (body)
        request.body = std::move(*body);
    // Without a session of its own, the shared one is looked up at each request, not when the
    // transport is made.
    service::ApiTransport& via = session ? *session : service::LocalAPI::sharedSession();
    http::Response response = co_await via.send(std::move(request));
    if (response.status >= 200 && response.status <= 299)
        co_return std::move(response.body);
    // The announcement is awaited before the throw, so it comes ahead of the failure; the 401 then
    // fails like any other refusal.
    if (response.status == 401)
        co_await service::LocalAPI::announceRejectedSession();
    throw CallUploader::refusal(response.status);
}

} // namespace

CallUploader::Transport CallUploader::localTransport(service::ApiTransport* session) {
    return [session](std::string path, std::string method, std::optional<http::Bytes> body,
                     Headers headers) {
        return sendLocal(session, std::move(path), std::move(method), std::move(body),
                         std::move(headers));
    };
}

} // namespace korvu::call
