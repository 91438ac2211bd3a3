/*
 * Brings the service level with a recording folder. A pass first learns what the service holds,
 * then sends the missing lines in batches and after them the missing pictures, noting each
 * delivery only once its reply is in. A failed request throws out of the pass, and the next pass
 * goes on from what was noted. everythingSent compares the disk with the same notes, and
 * sendFromDisk drives the whole for a recovery.
 */
#include "screen/ScreenUploader.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/async/Await.h"
#include "core/files/FileDescriptor.h"
#include "core/files/Files.h"
#include "core/http/HttpError.h"
#include "core/http/Response.h"
#include "core/json/JsonEncoder.h"
#include "core/json/JsonLinesReader.h"
#include "core/json/JsonReader.h"
#include "screen/ScreenEvent.h"
#include "screen/ScreenEventStore.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvu::screen {

namespace {

const Logger& uploadLog() {
    static const Logger log("screen");
    return log;
}

Error refusal(int status) {
    return Error(std::string(service::LocalAPI::errorDomain), status,
                 "Korvu API refused the screen context (HTTP " + std::to_string(status) + ").");
}

// The request is taken by value because the coroutine's frame has to own it across the awaits. The
// session is only pointed to and must outlive the task.
Task<http::Bytes> sendOver(service::ApiTransport* session, ScreenUploader::Request r) {
    // Checked before anything is built, so an unusable path fails without a request going out.
    service::LocalAPI::requireUsablePath(r.path);
    http::Request request;
    request.method = r.method;
    request.url = service::Origins::api().text + r.path;
    request.timeout = ScreenUploader::requestTimeout;
    // Each request is placed by its sequence or picture id: sending it twice does no harm.
    request.idempotent = true;
    request.headers.push_back({"X-Korvu-Client", "local"});
    for (const auto& [name, value] : r.headers) {
        // A caller's header replaces one of the same name, whatever its case, so no name is sent
        // twice. That holds for X-Korvu-Client too.
        auto same = std::find_if(
            request.headers.begin(), request.headers.end(),
            [&](const http::Header& h) { return http::equalsIgnoringCase(h.name, name); });
        if (same != request.headers.end())
            same->value = value;
        else
            request.headers.push_back({name, value});
    }
    if (r.body)
        request.body = std::move(*r.body);
    http::Response response = co_await session->send(std::move(request));
    const int status = response.status;
    if (status >= 200 && status <= 299)
        co_return std::move(response.body);
    // The announcement has to come before the throw; the caller still gets the refusal with code
    // 401.
    if (status == 401)
        co_await service::LocalAPI::announceRejectedSession();
    throw refusal(status);
}

// A reply that must be a JSON object.
nlohmann::json replyObject(const http::Bytes& body) {
    nlohmann::json document = json::JsonReader::parse(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    json::JsonReader(document).requireObject();
    return document;
}

std::vector<std::string> stringArray(const json::JsonReader& reader, std::string_view key) {
    std::vector<std::string> out;
    for (const json::JsonReader& item : reader.array(key))
        out.push_back(item.asString());
    return out;
}

} // namespace

// The member pointer ties each folder to its set of sent ids, so pass and everythingSent can share
// one loop. The order here is the order of sending, and "thumbs" on disk is "thumbnails" in the
// request path.
const ScreenUploader::Folder ScreenUploader::folders[2] = {
    {"thumbs", "thumbnails", &ScreenUploader::sentThumbnails_},
    {"candidates", "candidates", &ScreenUploader::sentCandidates_},
};

ScreenUploader::Transport ScreenUploader::transportOver(service::ApiTransport& session) {
    // The returned function keeps this bare pointer, so the session must outlive the transport and
    // its running requests.
    service::ApiTransport* over = &session;
    return [over](Request request) { return sendOver(over, std::move(request)); };
}

ScreenUploader::Transport ScreenUploader::localTransport() {
    return transportOver(service::LocalAPI::sharedSession());
}

std::shared_ptr<ScreenUploader> ScreenUploader::make(std::string meetingId,
                                                     std::filesystem::path directory,
                                                     Transport transport, Executor& executor) {
    // The object has to be owned by a shared_ptr, because progress takes a shared hold on it.
    // make_shared needs a public constructor, hence the Passkey parameter.
    return std::make_shared<ScreenUploader>(Passkey{}, std::move(meetingId), std::move(directory),
                                            std::move(transport), executor);
}

ScreenUploader::ScreenUploader(Passkey, std::string meetingId, std::filesystem::path directory,
                               Transport transport, Executor& executor)
    : FolderUploader(executor,
                     Error(std::string(service::LocalAPI::errorDomain), 3, resumeLaterMessage)),
      meetingId_(std::move(meetingId)), directory_(std::move(directory)),
      transport_(transport ? std::move(transport) : localTransport()) {}

// Only the meeting id is escaped here. The tail goes in as it is, so it must be a fixed word or an
// id that pictures has checked.
std::string ScreenUploader::meetingPath(const std::string& tail) const {
    return "/meetings/" + service::LocalAPI::pathSegment(meetingId_) + "/screen/" + tail;
}

Task<void> ScreenUploader::pass() {
    // Asked until one reply has been read in full, then not again by this uploader: the flag is
    // set last, so a failure before it makes the next pass ask anew.
    if (!synchronized_) {
        Request query{meetingPath("upload-state"), "GET", std::nullopt, {}};
        const http::Bytes reply = co_await transport_(std::move(query));
        const nlohmann::json document = replyObject(reply);
        const json::JsonReader state(document);
        // All three values are read before any field changes, so a reply that fails halfway leaves
        // the old state whole.
        const std::optional<std::int64_t> last = state.optionalInteger("lastSequence");
        const std::vector<std::string> thumbnails = stringArray(state, "thumbnails");
        const std::vector<std::string> candidates = stringArray(state, "candidates");
        // With -1 for a service that holds nothing, sequence 0 already counts as unsent.
        sentSequence_ = last.value_or(-1);
        sentThumbnails_ = std::set<std::string>(thumbnails.begin(), thumbnails.end());
        sentCandidates_ = std::set<std::string>(candidates.begin(), candidates.end());
        synchronized_ = true;
    }

    std::vector<Line> pending;
    // The file is read again on every pass, which picks up lines added since the last one. The
    // code below takes a batch's first and last line as its lowest and highest sequence, so the
    // lines must come in ascending order.
    std::vector<Line> all = lines();
    for (Line& line : all)
        if (line.sequence > sentSequence_)
            pending.push_back(std::move(line));
    std::size_t at = 0;
    while (at < pending.size() && !cancelled_) {
        // 45 pending lines go out as batches of 20, 20 and 5.
        const std::size_t end = std::min(pending.size(), at + batchSize);
        std::string body;
        for (std::size_t i = at; i < end; ++i) {
            // Line breaks go between lines only; the body does not end with one.
            if (i > at)
                body += '\n';
            body += pending[i].text;
        }
        Request batch{meetingPath("events"),
                      "POST",
                      http::Bytes(body.begin(), body.end()),
                      {{"Content-Type", "application/x-ndjson"},
                       {"X-Screen-Sequence", std::to_string(pending[at].sequence)}}};
        const http::Bytes reply = co_await transport_(std::move(batch));
        const nlohmann::json document = replyObject(reply);
        const std::optional<std::int64_t> last =
            json::JsonReader(document).optionalInteger("lastSequence");
        // The batch counts as delivered even when the service reports less.
        sentSequence_ = std::max(pending[end - 1].sequence, last.value_or(-1));
        at = end;
    }

    for (const Folder& folder : folders) {
        const std::vector<std::string> ids = pictures(folder.name);
        std::set<std::string>& sent = this->*folder.sent;
        for (const std::string& id : ids) {
            // Skips what the service reported at the start as well as what this uploader has sent
            // since.
            if (sent.contains(id))
                continue;
            if (cancelled_)
                co_return;
            const std::string bytes =
                Files::readRegularFile(directory_ / folder.name / (id + ".jpg"));
            Request put{meetingPath(std::string(folder.kind) + "/" + id),
                        "PUT",
                        http::Bytes(bytes.begin(), bytes.end()),
                        {{"Content-Type", "image/jpeg"}}};
            co_await transport_(std::move(put));
            // Noted only after the reply, so a picture whose request threw is tried again by the
            // next pass.
            sent.insert(id);
        }
    }
}

std::vector<ScreenUploader::Line> ScreenUploader::lines() const {
    const std::filesystem::path file = directory_ / std::string(ScreenEventStore::eventsFileName);
    // A recording without a log has no lines to send and counts as fully sent in that respect.
    if (!Files::exists(file))
        return {};
    // Read as the call log is: a bounded file, each line bounded and costing only itself.
    return json::JsonLinesReader::readSequencedLines(file, "the screen log");
}

std::vector<std::string> ScreenUploader::pictures(const char* folder) {
    const std::filesystem::path path = directory_ / folder;
    if (!Files::exists(path))
        return {};
    // The folder itself is never reached through a link, nor is any entry.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Error::posix(errno, "open the picture folder " + std::string(folder));
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        // fdopendir owns the descriptor only when it succeeds, so it is closed here. errno is
        // saved first because close may change it.
        const int error = errno;
        ::close(fd);
        throw Error::posix(error, "list the picture folder " + std::string(folder));
    }
    std::vector<std::string> ids;
    int error = 0;
    for (;;) {
        // errno is read right after readdir: a log line in the loop may set it.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        // A bare ".jpg" has four characters and would leave an empty id.
        if (name.size() <= 4 || !name.ends_with(".jpg"))
            continue;
        struct stat st {};
        // Looks the entry up in the opened folder instead of by path. A link is seen as a link and
        // skipped like any other entry that is no regular file, as is one that has vanished
        // meanwhile.
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        std::string id = name.substr(0, name.size() - 4);
        // Only the ids the store writes may reach a request path.
        if (!ScreenEvent::isValidId(id)) {
            // The folder is listed again by each pass and each everythingSent, so the set keeps
            // the message to one per name. The skipped name is not returned, so finish does not
            // wait for it.
            if (refusedNames_.insert(name).second)
                uploadLog().error("a picture that no screen event names is not sent: " +
                                  Logger::privateValue(name));
            continue;
        }
        ids.push_back(std::move(id));
    }
    ::closedir(listing);
    // A listing that broke off is thrown away whole; returned as it is, it could make
    // everythingSent true too early.
    if (error != 0)
        throw Error::posix(error, "list the picture folder " + std::string(folder));
    // readdir promises no order; sorting makes the order of sending repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Reads the disk afresh, so lines or pictures added after the last pass make it false.
bool ScreenUploader::everythingSent() {
    for (const Line& line : lines())
        if (line.sequence > sentSequence_)
            return false;
    for (const Folder& folder : folders) {
        const std::set<std::string>& sent = this->*folder.sent;
        for (const std::string& id : pictures(folder.name))
            if (!sent.contains(id))
                return false;
    }
    return true;
}

Task<ScreenUploader::Progress> ScreenUploader::progress() {
    // Passing a shared pointer to a static coroutine keeps the uploader alive until the answer is
    // read, even if the caller lets go of it.
    return readProgress(sharedAs<ScreenUploader>());
}

Task<ScreenUploader::Progress> ScreenUploader::readProgress(std::shared_ptr<ScreenUploader> self) {
    // The fields may be read only on the strand, where a pass changes them.
    co_await switchTo(self->strand());
    // Sequences count from 0, so a last sequence of 4 means 5 lines, and -1 means none.
    co_return Progress{self->sentSequence_ + 1,
                       static_cast<std::int64_t>(self->sentThumbnails_.size())};
}

Task<void> ScreenUploader::sendFromDisk(std::string meetingId, std::filesystem::path directory,
                                        Transport transport, Executor* executor) {
    const std::shared_ptr<ScreenUploader> uploader =
        make(std::move(meetingId), std::move(directory), std::move(transport),
             executor ? *executor : static_cast<Executor&>(ThreadPool::background()));
    uploader->enqueue();
    std::exception_ptr failure;
    // finish can throw while the worker is still sending. The worker keeps the uploader alive, so
    // dropping the pointer here would not stop it; the failure is kept until cancel has been
    // called.
    try {
        Task<void> finished = uploader->finish();
        co_await finished;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing more goes out once the recovery stops waiting.
        uploader->cancel();
        std::rethrow_exception(failure);
    }
}

} // namespace korvu::screen
