/*
 * Runs a real HTTP server on loopback that plays the meeting service in memory, so that client
 * code can be tested against uploads, repeats and failures. A request is logged, offered to the
 * fault hook and then either failed or dispatched, first to the routes a test registered and then
 * to the built-in ones. The built-in routes keep audio, levels and call lines per meeting and note
 * breaks of the protocol as violations, which a test reads afterwards. One mutex guards that
 * state; the built-in routes run with it held, the fault hook and registered handlers without it.
 */
#include "service/testing/FakeService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/socket.h>
#include <thread>

namespace korvu::service {

namespace {

// Bytes of one block in one track. A block of the two-track layout is therefore 6400 bytes in a
// request body.
constexpr std::int64_t trackBlockBytes = 3200;

// The sizes are compared first because this form of std::equal takes b to be at least as long as
// a. The casts are needed because tolower is undefined for negative char values.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string jsonText(const nlohmann::json& j) {
    return j.dump();
}

// names[i] belongs to capture group i + 1 of the pattern; group 0 is the whole match.
struct Route {
    std::string method;
    std::regex pattern;
    std::vector<std::string> names;
    FakeService::Handler handler;
};

// Turns a path with placeholders into an anchored regex: "/meetings/{id}/audio" becomes
// "^/meetings/([^/]+)/audio$" with names holding "id". A placeholder matches exactly one non-empty
// path segment.
Route compile(std::string method, const std::string& pattern, FakeService::Handler handler) {
    Route route{std::move(method), {}, {}, std::move(handler)};
    std::string regex = "^";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '{') {
            const auto end = pattern.find('}', i);
            route.names.push_back(pattern.substr(i + 1, end - i - 1));
            regex += "([^/]+)";
            // The loop's own increment then steps past the closing brace.
            i = end;
        } else if (std::string_view("\\^$.|?*+()[]").find(c) != std::string_view::npos) {
            // Escaped so that a dot in a path, for example, matches only a dot.
            regex += '\\';
            regex += c;
        } else {
            regex += c;
        }
    }
    route.pattern = std::regex(regex + "$");
    return route;
}

// Closes the server side of the connection between the two ports, so that the client sees
// the connection end without a reply. httplib keeps the socket to itself, so it is found among
// the process's descriptors by its addresses.
void dropConnection(int serverPort, int clientPort) {
    // This listing exists on Linux. If it cannot be opened nothing is cut, and the client gets the
    // status 500 that the caller sets.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which hold no digits.
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // Descriptors that are not connected sockets drop out here: a plain file fails the first
        // call, the listening socket the second, as it has no peer.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local),
                          &localLength) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) !=
                0) {
            continue;
        }
        // A client in the same process has a descriptor with the two ports the other way round,
        // which does not match. The socket is shut down rather than closed because httplib still
        // owns the descriptor and closes it itself; closing it here could let the number be reused
        // under httplib's hands.
        if (local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
            ntohs(peer.sin_port) == clientPort) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        }
    }
    ::closedir(dir);
}

// The state moves on by a fixed step and the result is mixed from a copy of it, so the sequence of
// numbers depends on the seed alone.
std::uint64_t splitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 15 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(*text);
}

// Reads two digits a byte: "1f" gives 1 * 16 + 15 = 31. An empty text gives an empty vector, not
// nullopt, so the caller has to check the length itself.
std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            if (c >= '0' && c <= '9') {
                value = value * 16 + (c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value = value * 16 + (c - 'a' + 10);
            } else {
                return std::nullopt; // lower-case digits only
            }
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

} // namespace

// The name is compared without regard to case; of repeated headers the first one wins.
std::optional<std::string> FakeService::Request::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (sameText(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

FakeService::Reply FakeService::Reply::json(int status, const std::string& jsonText) {
    return Reply{status, {{"Content-Type", "application/json"}}, jsonText};
}

// The length of one track, not the sum of both. The first track can stand for the other because
// the audio route appends equally long pieces to each.
std::int64_t FakeService::Meeting::trackBytes() const {
    return tracks.empty() ? 0 : static_cast<std::int64_t>(tracks.front().size());
}

// Rounds down, so a partial last block counts as still to come: 8000 stored bytes give 2, the
// block that starts at byte 6400.
std::int64_t FakeService::Meeting::nextSequence() const {
    return trackBytes() / trackBlockBytes;
}

// Worked out anew on each call, so it can turn true after the stop, when late audio fills the
// track up to the expected length. The expected bytes are those of one track.
bool FakeService::Meeting::complete() const {
    return stopped && expectedBytes && *expectedBytes == trackBytes();
}

// Puts two tracks back into the order of the request bodies, block by block. With 4800 bytes a
// track, the result is 3200 bytes of the first, 3200 of the second, then 1600 of each. A single
// track is returned as it is.
std::vector<std::uint8_t> FakeService::Meeting::audio() const {
    if (tracks.size() != 2) {
        return tracks.empty() ? std::vector<std::uint8_t>{} : tracks.front();
    }
    std::vector<std::uint8_t> out;
    out.reserve(tracks[0].size() * 2);
    for (std::size_t at = 0; at < tracks[0].size(); at += trackBlockBytes) {
        const auto n = std::min<std::size_t>(trackBlockBytes, tracks[0].size() - at);
        for (const auto& track : tracks) {
            out.insert(out.end(), track.begin() + static_cast<std::ptrdiff_t>(at),
                       track.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
    }
    return out;
}

struct FakeService::Impl {
    httplib::Server server;
    std::thread thread;
    // Set before the server thread starts and not changed after, so it is read without the mutex.
    int port = 0;

    // Guards the fields below it.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<Route> routes;
    FaultHook faults;
    std::vector<Request> requests;
    std::vector<std::string> violations;
    std::map<std::string, Meeting> meetings;
    int maxBatchBlocks = 10;
    StoredHook stored;

    // Runs with the mutex held, so the hook sees the meeting just as the request left it. The
    // mutex is not recursive: a hook that calls a locking method of the fake would block forever.
    // The meeting must exist, as at() throws otherwise.
    void tell(const std::string& id, const Stored& added) {
        if (stored)
            stored(id, meetings.at(id), added);
    }

    void serve(const httplib::Request& raw, httplib::Response& res);
    Reply dispatch(Request& request);
    // Needs the mutex held. The reply counts only if handled comes back true.
    Reply builtIn(Request& request, bool& handled);
    Reply audio(const std::string& id, const Request& request);
    Reply callLog(const std::string& id, const std::string& action, Request& request);
    // Takes no lock itself; its callers already hold the mutex.
    void violation(std::string text) { violations.push_back(std::move(text)); }

    // Waiting on the condition releases the mutex, so other requests are served during the delay.
    // The destructor ends the wait early through stopping.
    void sleepUnlessStopped(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, d, [this] { return stopping; });
    }
};

void FakeService::Impl::serve(const httplib::Request& raw, httplib::Response& res) {
    Request request;
    request.method = raw.method;
    // Split from the raw target, so path and query stay percent-encoded as the client sent them.
    // Without a question mark substr takes the whole target as the path.
    const auto question = raw.target.find('?');
    request.path = raw.target.substr(0, question);
    request.query = question == std::string::npos ? "" : raw.target.substr(question + 1);
    for (const auto& [name, value] : raw.headers) {
        request.headers.emplace_back(name, value);
    }
    request.body = raw.body;

    FaultHook hook;
    {
        std::lock_guard lock(mutex);
        // Logged before the fault is chosen, so dropped and refused requests show up in requests()
        // too. The copy is made before routing, so its params are still unfilled.
        requests.push_back(request);
        hook = faults;
    }
    // Called on a copy and outside the mutex, so the hook may call back into the fake. Server
    // threads can run it at the same time, so a hook with state of its own needs its own lock.
    const Fault fault = hook ? hook(request) : Fault{};
    using Kind = Fault::Kind;
    Reply reply;
    switch (fault.kind) {
    // The request never reaches dispatch, so nothing is stored. The status is only for httplib to
    // finish with; the client's connection is already cut.
    case Kind::dropBeforeStore:
        dropConnection(port, raw.remote_port);
        res.status = 500;
        return;
    case Kind::serverError:
        reply = Reply::json(fault.status, R"({"code":"internal_error"})");
        break;
    case Kind::instanceDraining:
        reply = Reply::json(503, R"({"code":"instance_draining"})");
        break;
    // Refuses the request without storing it. The sequence to resume at is the fault's own if it
    // names one, otherwise the one the stored audio leads to; for other paths and unknown meetings
    // it is left out.
    case Kind::sessionRotate: {
        nlohmann::json body = {{"code", "session_rotate"}, {"retryAfterMs", fault.retryAfterMs}};
        if (!fault.omitNextSequence) {
            if (fault.nextSequence) {
                body["nextSequence"] = *fault.nextSequence;
            } else {
                static const std::regex audioPath("^/meetings/([^/]+)/audio$");
                std::smatch m;
                // No lock is held at this point, because dispatch does not run for this kind of
                // fault.
                std::lock_guard lock(mutex);
                if (std::regex_match(request.path, m, audioPath)) {
                    const auto it = meetings.find(m[1].str());
                    if (it != meetings.end()) {
                        body["nextSequence"] = it->second.nextSequence();
                    }
                }
            }
        }
        reply = Reply::json(409, jsonText(body));
        break;
    }
    case Kind::delay:
        // The delay comes before the store, so a request on another connection can overtake this
        // one.
        sleepUnlessStopped(fault.delay);
        reply = dispatch(request);
        break;
    case Kind::none:
    case Kind::dropAfterStore:
        reply = dispatch(request);
        break;
    }
    // The request has been carried out in full and only its reply is lost. To the client this
    // looks the same as a drop before the store; the upload state tells the two apart.
    if (fault.kind == Kind::dropAfterStore) {
        dropConnection(port, raw.remote_port);
        res.status = 500;
        return;
    }
    res.status = reply.status;
    std::string contentType;
    for (const auto& [name, value] : reply.headers) {
        // Kept out of the header list because set_content sets the content type itself.
        if (sameText(name, "Content-Type")) {
            contentType = value;
        } else {
            res.set_header(name, value);
        }
    }
    res.set_content(reply.body, contentType.empty() ? "text/plain" : contentType);
}

FakeService::Reply FakeService::Impl::dispatch(Request& request) {
    std::unique_lock lock(mutex);
    // Searched from the newest, so a later route replaces an earlier one for the same path, and a
    // registered route goes before a built-in one.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        std::smatch m;
        if (it->method == request.method && std::regex_match(request.path, m, it->pattern)) {
            for (std::size_t i = 0; i < it->names.size(); ++i) {
                request.params[it->names[i]] = m[i + 1].str();
            }
            // Copied because the lock is released before the call, and a route added meanwhile may
            // move the vector's elements.
            auto handler = it->handler;
            lock.unlock(); // a handler may call back into the fake
            return handler(request);
        }
    }
    bool handled = false;
    // The lock is still held here, which the built-in routes rely on.
    auto reply = builtIn(request, handled);
    if (handled) {
        return reply;
    }
    return Reply::json(404, R"({"code":"not_found"})");
}

// Leaves handled false for an unknown path and also for a known path with the wrong method;
// dispatch then answers 404 to both.
FakeService::Reply FakeService::Impl::builtIn(Request& request, bool& handled) {
    static const std::regex meetingPath("^/meetings/([^/]+)/(start|upload-state|audio|stop)$");
    static const std::regex callPath("^/meetings/([^/]+)/call/(upload-state|events)$");
    std::smatch m;
    if (std::regex_match(request.path, m, callPath)) {
        const std::string action = m[2].str();
        if (request.method != (action == "events" ? "POST" : "GET"))
            return {};
        handled = true;
        return callLog(m[1].str(), action, request);
    }
    if (!std::regex_match(request.path, m, meetingPath)) {
        return {};
    }
    const std::string id = m[1].str();
    const std::string action = m[2].str();
    const std::string method = action == "upload-state" ? "GET" : "POST";
    if (request.method != method) {
        return {};
    }
    handled = true;
    request.params["id"] = id;
    // A missing or different header is noted, but the request is still served, so a test can see
    // the break without the upload stopping.
    if (request.header("X-Korvu-Client") != "local") {
        violation(request.method + " " + request.path + " without X-Korvu-Client local");
    }

    if (action == "start") {
        // Creates the meeting if it is new. The other built-in routes answer 404 for an unknown
        // id.
        auto& meeting = meetings[id];
        bool tracks = false;
        if (!request.body.empty()) {
            // With exceptions turned off, broken JSON gives a value that is not an object, and the
            // layout falls back to mixed.
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            tracks = body.is_object() && body.value("audioLayout", "") == "tracks";
        }
        // The layout is fixed once, by the first start or by addMeeting. A repeated start gets the
        // same answer whatever it asks for.
        if (!meeting.layout) {
            meeting.layout = tracks && meeting.acceptsTracks ? "tracks" : "mixed";
        }
        return Reply::json(200, *meeting.layout == "tracks" ? R"({"tracks":{}})" : "{}");
    }
    const auto it = meetings.find(id);
    if (it == meetings.end()) {
        return Reply::json(404, R"({"code":"meeting_not_found"})");
    }
    auto& meeting = it->second;
    if (action == "upload-state") {
        // Bytes are counted per track, in both layouts.
        nlohmann::json body = {{"bytes", meeting.trackBytes()}, {"complete", meeting.complete()}};
        if (meeting.layout) {
            body["audioLayout"] = *meeting.layout;
        }
        return Reply::json(200, jsonText(body));
    }
    if (action == "stop") {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("expectedBytes") ||
            !body["expectedBytes"].is_number_integer()) {
            violation("stop of " + id + " without an integer expectedBytes");
            return Reply::json(400, R"({"code":"invalid_stop"})");
        }
        // A stop is accepted even if the stored audio is shorter or longer than this; the
        // difference shows only in the complete flag of the upload state.
        meeting.expectedBytes = body["expectedBytes"].get<std::int64_t>();
        if (body.contains("expectedCallSequence") &&
            body["expectedCallSequence"].is_number_integer()) {
            meeting.expectedCallSequence = body["expectedCallSequence"].get<std::int64_t>();
        }
        meeting.stopHealth = request.header("X-Audio-Health");
        meeting.stopped = true;
        // Nothing was added, but the hook still learns that the meeting has stopped.
        tell(id, {});
        return Reply::json(200, "{}");
    }
    return audio(id, request);
}

// The call log routes, with the mutex held: lines are kept by sequence; a batch must be headed
// by its first line's sequence, leave no gap and repeat no line.
FakeService::Reply FakeService::Impl::callLog(const std::string& id, const std::string& action,
                                              Request& request) {
    request.params["id"] = id;
    if (request.header("X-Korvu-Client") != "local") {
        violation(request.method + " " + request.path + " without X-Korvu-Client local");
    }
    const auto it = meetings.find(id);
    if (it == meetings.end()) {
        return Reply::json(404, R"({"code":"meeting_not_found"})");
    }
    auto& lines = it->second.callLines;
    // Reads the lines at the moment it is called, so the reply after a store already names the new
    // last sequence. It is null while there are no lines.
    const auto state = [&] {
        nlohmann::json body = {{"lastSequence", nullptr}};
        if (!lines.empty()) {
            body["lastSequence"] = lines.rbegin()->first;
        }
        return body;
    };
    if (action == "upload-state") {
        return Reply::json(200, jsonText(state()));
    }
    const std::string where = "call events of " + id;
    if (request.header("Content-Type") != "application/x-ndjson") {
        violation(where + " without the content type application/x-ndjson");
    }
    // The whole body is parsed before the first line is stored, so one bad line leaves the log as
    // it was.
    std::vector<std::pair<std::int64_t, std::string>> batch;
    std::size_t start = 0;
    while (start < request.body.size()) {
        auto end = request.body.find('\n', start);
        // The newline after the last line is optional. If it is there, start lands on the end of
        // the body and no empty line is read.
        if (end == std::string::npos) {
            end = request.body.size();
        }
        const std::string text = request.body.substr(start, end - start);
        const auto line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_object() || !line.contains("sequence") ||
            !line["sequence"].is_number_integer()) {
            violation(where + ": a line without an integer sequence");
            return Reply::json(400, R"({"code":"invalid_call_line"})");
        }
        batch.emplace_back(line["sequence"].get<std::int64_t>(), text);
        start = end + 1;
    }
    const std::int64_t next = lines.empty() ? 0 : lines.rbegin()->first + 1;
    if (batch.empty() || batch.size() > 20) {
        violation(where + ": a batch of " + std::to_string(batch.size()) + " lines");
        return Reply::json(400, R"({"code":"invalid_call_batch"})");
    }
    // Only noted; the batch is still judged by the sequences inside its lines.
    if (request.header("X-Call-Sequence") != std::to_string(batch.front().first)) {
        violation(where + ": X-Call-Sequence is not the first line's sequence");
    }
    if (batch.front().first > next) {
        violation(where + ": gap, next expected line is " + std::to_string(next));
        return Reply::json(409, R"({"code":"call_sequence_gap"})");
    }
    Stored added;
    for (auto& [sequence, text] : batch) {
        if (lines.count(sequence) != 0) {
            violation(where + ": line " + std::to_string(sequence) + " sent again");
        } else {
            // Copied before the text is moved into the log below. Repeated lines are left out, so
            // the hook hears only of new ones, though a repeat still overwrites the stored text.
            added.callLines.push_back(text);
        }
        lines[sequence] = std::move(text);
    }
    tell(id, added);
    nlohmann::json body = state();
    // Counts the whole batch, repeats included.
    body["accepted"] = batch.size();
    return Reply::json(200, jsonText(body));
}

// The audio route, with the mutex held.
FakeService::Reply FakeService::Impl::audio(const std::string& id, const Request& request) {
    auto& meeting = meetings.at(id);
    const auto where = "audio of " + id + " at " + request.header("X-Audio-Sequence").value_or("?");
    // For refusals that are the client's fault: notes the violation and builds the error reply.
    // Refusals that a well-behaved client may meet return their reply directly instead.
    const auto refuse = [&](int status, const std::string& code, const std::string& why) {
        violation(where + ": " + why);
        return Reply::json(status, jsonText({{"code", code}}));
    };
    if (request.header("Content-Type") != "application/octet-stream") {
        return refuse(400, "invalid_content_type", "content type is not application/octet-stream");
    }
    const auto sequence = decimal(request.header("X-Audio-Sequence"));
    if (!sequence) {
        return refuse(400, "invalid_sequence", "no decimal X-Audio-Sequence");
    }
    const auto layoutHeader = request.header("X-Audio-Layout");
    if (layoutHeader && *layoutHeader != "tracks") {
        return refuse(400, "invalid_audio_layout", "X-Audio-Layout " + *layoutHeader);
    }
    const bool tracks = layoutHeader.has_value();
    // A meeting whose layout is not yet fixed counts as mixed.
    if (tracks != (meeting.layout.value_or("mixed") == "tracks")) {
        // The client learns the layout through the upload state; not a break of the protocol.
        return Reply::json(400, R"({"code":"audio_layout_mismatch"})");
    }
    const std::size_t trackCount = tracks ? 2 : 1;
    const std::size_t blockBytes = trackBlockBytes * trackCount;
    const auto& body = request.body;
    if (body.empty()) {
        return refuse(400, "empty_audio", "empty body");
    }
    // Rounds up, so a partial last block counts: 8000 bytes of two tracks are 2 blocks, with a
    // tail of 1600.
    const std::size_t blocks = (body.size() + blockBytes - 1) / blockBytes;
    const std::size_t tail = body.size() % blockBytes;
    // A sample is 2 bytes, so the tail must divide by 4 with two tracks and by 2 with one. This
    // also makes the split of the tail below exact.
    if (tail % (2 * trackCount) != 0) {
        return refuse(400, "invalid_audio", "a partial block that is not whole samples per track");
    }
    // Not noted as a violation, so a client can meet the limit and send smaller batches.
    if (static_cast<int>(blocks) > maxBatchBlocks) {
        return Reply::json(413, R"({"code":"batch_too_large"})");
    }
    const auto levelsHeader = request.header("X-Audio-Levels");
    std::optional<std::vector<std::uint8_t>> levels;
    if (levelsHeader) {
        levels = hexBytes(*levelsHeader);
        // Two bytes, so four digits, for each block, a partial one included: 10 blocks need 40
        // digits. The header may also be missing altogether.
        if (!levels || levels->size() != blocks * 2) {
            return refuse(400, "invalid_levels", "X-Audio-Levels does not hold 4 digits a block");
        }
    }

    // Split the body into its tracks.
    std::vector<std::vector<std::uint8_t>> incoming(trackCount);
    // Each body block holds the first track's piece and then the second's. A whole block of 6400
    // bytes gives 3200 to each, a tail of 1600 gives 800.
    for (std::size_t at = 0; at < body.size(); at += blockBytes) {
        const auto piece = std::min(blockBytes, body.size() - at) / trackCount;
        for (std::size_t t = 0; t < trackCount; ++t) {
            const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data() + at + t * piece);
            incoming[t].insert(incoming[t].end(), begin, begin + piece);
        }
    }
    // The first audio settles the number of tracks; it can change only while nothing is stored.
    if (meeting.tracks.size() != trackCount) {
        if (meeting.trackBytes() != 0) {
            return refuse(409, "audio_conflict", "layout changed after audio was stored");
        }
        meeting.tracks.assign(trackCount, {});
    }

    // The offset within one track: sequence 3 starts at byte 9600.
    const auto start = *sequence * trackBlockBytes;
    const auto have = meeting.trackBytes();
    // Nothing is stored after a gap, and the reply names the block to resume with. Past this check
    // start is at most have, which keeps the overlap below from going negative.
    if (start > have) {
        violation(where + ": gap, next expected block is " +
                  std::to_string(meeting.nextSequence()));
        return Reply::json(409, jsonText({{"code", "audio_sequence_gap"},
                                          {"nextSequence", meeting.nextSequence()}}));
    }
    // With 8000 bytes stored, 8000 - 1600 = 6400, so a request that reaches further must start
    // with block 2. One that stays within the stored bytes passes as a plain repeat.
    if (have % trackBlockBytes != 0 &&
        start + static_cast<std::int64_t>(incoming[0].size()) > have) {
        // The stored audio ends inside a block: nothing may follow it but that block again.
        if (start != have - have % trackBlockBytes) {
            return refuse(409, "audio_conflict", "audio after a partial last block");
        }
    }
    // The part already stored. With 9600 bytes held, a request at 6400 bringing 9600 overlaps by
    // 3200: those are compared and the other 6400 appended.
    const auto overlap =
        std::min<std::int64_t>(have - start, static_cast<std::int64_t>(incoming[0].size()));
    // Both tracks are compared before either grows, so a conflict leaves the stored audio
    // untouched and the tracks equally long.
    for (std::size_t t = 0; t < trackCount; ++t) {
        if (!std::equal(incoming[t].begin(), incoming[t].begin() + overlap,
                        meeting.tracks[t].begin() + start)) {
            return refuse(409, "audio_conflict", "blocks sent again with other bytes");
        }
    }
    // Rounds up, so a partly repeated block counts as one: an overlap of 1600 gives 4799 / 3200 =
    // 1, no overlap gives 0.
    meeting.duplicateBlocks += (overlap + trackBlockBytes - 1) / trackBlockBytes;
    Stored added;
    for (std::size_t t = 0; t < trackCount; ++t) {
        meeting.tracks[t].insert(meeting.tracks[t].end(), incoming[t].begin() + overlap,
                                 incoming[t].end());
        // One entry per track with only the new bytes; for a pure repeat the entries are empty.
        added.audio.emplace_back(incoming[t].begin() + overlap, incoming[t].end());
    }
    // Only ever grows, so a repeat of early blocks does not cut off later ones. Blocks sent
    // without levels leave their entries as they were.
    if (meeting.levels.size() < static_cast<std::size_t>(*sequence) + blocks) {
        meeting.levels.resize(static_cast<std::size_t>(*sequence) + blocks);
    }
    if (levels) {
        for (std::size_t b = 0; b < blocks; ++b) {
            meeting.levels[static_cast<std::size_t>(*sequence) + b] =
                std::array<std::uint8_t, 2>{(*levels)[2 * b], (*levels)[2 * b + 1]};
        }
    }
    // Added for a repeated request as well, so the same record can stand here twice in a row.
    if (auto health = request.header("X-Audio-Health")) {
        meeting.health.push_back(*health);
    }
    if (auto microphone = request.header("X-Audio-Microphone")) {
        meeting.microphones.push_back(*microphone);
    }
    tell(id, added);
    return Reply::json(200, "{}");
}

FakeService::FaultHook FakeService::seededFaults(std::uint64_t seed, FaultMix mix,
                                                 std::function<bool(const Request&)> applies) {
    struct State {
        std::mutex mutex;
        std::uint64_t state;
    };
    // Shared because std::function copies its target, and serve copies the hook for each request.
    // With a state per copy, each request would draw the same first number.
    auto shared = std::make_shared<State>();
    shared->state = seed;
    return [shared, mix, applies = std::move(applies)](const Request& request) {
        // Left out before the draw, so requests that do not apply do not shift the sequence for
        // the others.
        if (applies && !applies(request)) {
            return Fault{};
        }
        double roll = 0;
        {
            std::lock_guard lock(shared->mutex);
            // The top 53 bits, as many as a double holds exactly, scaled to a value from 0 up to
            // but not including 1.
            roll = static_cast<double>(splitMix64(shared->state) >> 11) * 0x1.0p-53;
        }
        using Kind = Fault::Kind;
        const std::pair<double, Kind> table[] = {
            {mix.dropBeforeStore, Kind::dropBeforeStore},
            {mix.dropAfterStore, Kind::dropAfterStore},
            {mix.delay, Kind::delay},
            {mix.serverError, Kind::serverError},
            {mix.sessionRotate, Kind::sessionRotate},
            {mix.instanceDraining, Kind::instanceDraining},
        };
        Fault fault;
        // Walks the chances as adjoining ranges. With 0.04 for each of the first two, a roll of
        // 0.06 misses the first, becomes 0.02 and picks dropAfterStore. A roll beyond the sum of
        // the chances keeps the default kind.
        for (const auto& [chance, kind] : table) {
            if (roll < chance) {
                fault.kind = kind;
                break;
            }
            roll -= chance;
        }
        // Set whatever the kind; serve reads each value only for the kind that uses it.
        fault.delay = mix.delayTime;
        fault.retryAfterMs = mix.retryAfterMs;
        return fault;
    };
}

FakeService::FakeService(int port) : impl_(std::make_unique<Impl>()) {
    // A dropped connection must not end the test process when httplib writes to it.
    std::signal(SIGPIPE, SIG_IGN);
    auto& server = impl_->server;
    // A worker stays with its connection while that is kept alive, so several are needed for
    // delayed requests and parallel clients to make progress.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // httplib closes a connection after a set number of requests; the high limit keeps that from
    // looking like a dropped connection in a long test.
    server.set_keep_alive_max_count(1000000);
    server.set_tcp_nodelay(true);
    const auto any = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res);
    };
    server.Get(".*", any);
    server.Post(".*", any);
    server.Put(".*", any);
    server.Patch(".*", any);
    server.Delete(".*", any);
    server.Options(".*", any);
    // A port of 0 or less lets the system choose a free one. Both branches give -1 on failure,
    // which the check below turns into an exception.
    port_ = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                     : server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the fake service cannot listen on 127.0.0.1");
    }
    // Must come before the thread starts, since serve reads it without the lock.
    impl_->port = port_;
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
    // The server's stop() does nothing before its listen loop runs, which would leave the
    // destructor joining a thread blocked in accept().
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
    {
        // The flag is set under the mutex so that a delayed request cannot miss the wake-up
        // between its check and its wait. Without the wake-up, the join below would last until the
        // delay ran out.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

std::string FakeService::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::route(std::string method, std::string pathPattern, Reply reply) {
    route(std::move(method), std::move(pathPattern), [reply](const Request&) { return reply; });
}

void FakeService::route(std::string method, std::string pathPattern, Handler handler) {
    // Compiled before the lock is taken, as it touches no shared state.
    auto compiled = compile(std::move(method), pathPattern, std::move(handler));
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(std::move(compiled));
}

void FakeService::setFaults(FaultHook hook) {
    std::lock_guard lock(impl_->mutex);
    // Takes effect with the next request; one already past the copy in serve keeps the old hook.
    impl_->faults = std::move(hook);
}

void FakeService::addMeeting(const std::string& id, std::optional<std::string> layout) {
    std::lock_guard lock(impl_->mutex);
    // Creates the meeting, or changes only the layout of an existing one. With no layout given,
    // the first start chooses it.
    impl_->meetings[id].layout = std::move(layout);
}

void FakeService::setAcceptsTracks(const std::string& id, bool accepts) {
    std::lock_guard lock(impl_->mutex);
    // Has an effect only while the layout is still open, as start looks at it only then.
    impl_->meetings[id].acceptsTracks = accepts;
}

std::optional<FakeService::Meeting> FakeService::meeting(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->meetings.find(id);
    if (it == impl_->meetings.end()) {
        return std::nullopt;
    }
    // A copy taken under the lock: consistent in itself, but it does not follow later requests.
    return it->second;
}

void FakeService::setMaxBatchBlocks(int blocks) {
    std::lock_guard lock(impl_->mutex);
    impl_->maxBatchBlocks = blocks;
}

void FakeService::onStored(StoredHook hook) {
    std::lock_guard lock(impl_->mutex);
    // Waits for a running call of the old hook to end, since the hook is called with this mutex
    // held.
    impl_->stored = std::move(hook);
}

std::vector<FakeService::Request> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void FakeService::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    // Clears the log alone; meetings and violations stay.
    impl_->requests.clear();
}

std::vector<std::string> FakeService::violations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->violations;
}

} // namespace korvu::service
