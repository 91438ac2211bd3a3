/*
 * Runs a test service on loopback that keeps what a client sends as files in one folder, on top of
 * an in-memory fake that handles meeting audio and the call log. The constructor registers the
 * further routes: meetings, settings, screen log, dictations and sign-in. Their handlers and the
 * stored hook share one State, whose mutex covers both its maps and the files they write. Locks
 * are taken in one order, the fake's first and the State's second, so no handler calls into the
 * fake while it holds that mutex. The destructor writes the fake's list of protocol breaks beside
 * the data.
 */
#include "service/testing/LoopbackService.h"

#include "core/files/Files.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

namespace korvu::service {

namespace {

using Request = FakeService::Request;
using Reply = FakeService::Reply;
using json = nlohmann::json;

// Setting, reading and clearing the session must agree on this name.
constexpr const char* sessionCookie = "korvu_session_token";

Reply reply(int status, const json& body) {
    return Reply::json(status, body.dump());
}

// The body shared by plain refusals: refused(404, "not_found") sends {"code":"not_found"}.
Reply refused(int status, const std::string& code) {
    return reply(status, {{"code", code}});
}

// The last argument of parse turns exceptions off, so malformed text gives a discarded value.
// That, an array, a number and an empty body come back as null, and callers test for null instead
// of catching.
json object(const std::string& body) {
    json value = json::parse(body, nullptr, false);
    return value.is_object() ? value : json();
}

// A name that may become one path segment of the folder: ids and picture names only.
bool plainName(const std::string& text) {
    // Refusing a leading dot rules out "." and ".." as well as hidden names. The loop below
    // refuses "/", so "shot-12.a" passes while "../x" and "a/b" do not.
    if (text.empty() || text.size() > 128 || text[0] == '.')
        return false;
    // isalnum needs a value in the range of unsigned char, and a char above 127 is negative where
    // char is signed, hence the cast.
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// Adds data at the end of the file, creating it when absent. O_NOFOLLOW makes the open fail if the
// last component is a symbolic link. Errors are thrown, so callers can update their counts after
// the call without testing a result.
void append(const std::filesystem::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          Files::privateFileMode);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    // No object owns the descriptor, so it has to be closed by hand on the throwing path too.
    try {
        Files::writeAll(fd, data);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// Splits the header at ";" and matches the name together with its "=", so a longer name with the
// same beginning does not match. In "a=1; korvu_session_token=xyz" the second piece loses its
// leading space, and the 20 characters of name and "=" are cut off, leaving "xyz". A missing
// cookie and an empty one both give an empty string.
std::string cookieValue(const Request& request, const std::string& name) {
    const std::string header = request.header("Cookie").value_or("");
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string piece = header.substr(at, end - at);
        // For a blank piece the search gives npos, and erase(0, npos) then empties it.
        piece.erase(0, piece.find_first_not_of(' '));
        if (piece.starts_with(name + "="))
            return piece.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

} // namespace

struct LoopbackService::State {
    std::filesystem::path folder;
    // Guards the maps, sets and settings below. The member functions do not lock, so their callers
    // must hold it. It is not recursive: a handler that holds it must not call issueToken(), which
    // takes it again.
    std::mutex mutex;
    json settings = {{"barEdge", "right"}};

    // What the service knows of a meeting beyond the fake's own record under the same id; audio,
    // call lines and the stop stay in the fake.
    struct Meeting {
        json created;      // the create's body
        json registration; // "/native"'s body
        bool discarded = false;
        // The screen log: lines by sequence, pictures by kind.
        std::map<std::int64_t, std::string> screenLines;
        std::map<std::string, std::set<std::string>> pictures;
    };
    std::map<std::string, Meeting> meetings;

    struct Dictation {
        std::string status = "listening";
        // Bytes stored so far, which is also the offset at which the next new byte belongs.
        std::int64_t bytes = 0;
        std::string text;
    };
    std::map<std::string, Dictation> dictations;
    std::map<std::string, std::string> dictationKeys; // the client's own id -> ours

    std::set<std::string> tokens;   // one-time tokens not yet used
    std::set<std::string> sessions; // session cookie values signed in

    std::filesystem::path meetingFolder(const std::string& id) const {
        return folder / "meetings" / id;
    }

    // meeting.json: what the requests said and the audio's state, with the fake's view of it
    // when there is one.
    void writeMeeting(const std::string& id, const FakeService::Meeting* audio) {
        // operator[] makes an entry when the stored hook reports a meeting that did not come
        // through the create route; "created" and "registration" are then written as null.
        const Meeting& m = meetings[id];
        json doc = {{"id", id},
                    {"created", m.created},
                    {"registration", m.registration},
                    {"discarded", m.discarded}};
        const std::filesystem::path path = meetingFolder(id) / "meeting.json";
        // The plain routes pass null because they hold the mutex, under which the fake may not be
        // asked. The old file must be read before the write below, or a discard after the stop
        // would drop the audio's figures. An absent file becomes null through object(), and
        // contains() is false on null.
        if (!audio) {
            // Keep the audio's part of an earlier write.
            const json old = object(Files::readRegularFileIfPresent(path).value_or(""));
            if (old.contains("audio"))
                doc["audio"] = old["audio"];
        } else {
            // The expected size comes with the stop, so a write made for call lines before it has
            // null there.
            doc["audio"] = {{"layout", audio->layout.value_or("mixed")},
                            {"trackBytes", audio->trackBytes()},
                            {"blocks", audio->nextSequence()},
                            {"duplicateBlocks", audio->duplicateBlocks},
                            {"expectedBytes",
                             audio->expectedBytes ? json(*audio->expectedBytes) : json(nullptr)},
                            {"callLines", audio->callLines.size()},
                            {"stopped", audio->stopped},
                            {"complete", audio->complete()}};
        }
        Files::createPrivateDirectory(meetingFolder(id));
        Files::writeAtomically(path, doc.dump(2) + "\n");
    }

    // Runs at creation and at the stop, not for each piece of audio, so the file's "bytes" is 0
    // until the stop writes the final count.
    void writeDictation(const std::string& id) {
        const Dictation& d = dictations[id];
        Files::writeAtomically(
            folder / "dictations" / (id + ".json"),
            json({{"id", id}, {"status", d.status}, {"bytes", d.bytes}, {"text", d.text}}).dump(2) +
                "\n");
    }

    // A request without the cookie looks up the empty string, which is not among the sessions,
    // since those are UUIDs.
    bool signedIn(const Request& request) const {
        return sessions.contains(cookieValue(request, sessionCookie));
    }
};

// The handlers hold State by shared pointer, but some also capture this or a reference to fake_,
// so the object must stay at its address once built.
LoopbackService::LoopbackService(std::filesystem::path folder, int port)
    : folder_(std::move(folder)), state_(std::make_shared<State>()), fake_(port) {
    // The parent comes first, then the two folders that later writes expect to find.
    Files::createPrivateDirectory(folder_);
    Files::createPrivateDirectory(folder_ / "meetings");
    Files::createPrivateDirectory(folder_ / "dictations");
    state_->folder = folder_;
    std::shared_ptr<State> s = state_;
    FakeService& f = fake_;

    // The fake's audio and call log routes store in memory; their new bytes also go here.
    f.onStored([s](const std::string& id, const FakeService::Meeting& meeting,
                   const FakeService::Stored& added) {
        std::lock_guard lock(s->mutex);
        // The meeting may be new to this folder, since the fake can create one by its own start
        // route; the appends below need the directory.
        const std::filesystem::path dir = s->meetingFolder(id);
        Files::createPrivateDirectory(dir);
        if (!added.audio.empty()) {
            const char* names[] = {"microphone.pcm", "call.pcm"};
            for (std::size_t t = 0; t < added.audio.size(); ++t) {
                // Two tracks mean microphone then call, in the fake's order; a single one goes to
                // mixed.pcm. The bytes are just the newly stored ones, so a block sent twice is
                // not appended twice.
                const auto& bytes = added.audio[t];
                append(dir / (added.audio.size() == 2 ? names[t] : "mixed.pcm"),
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            }
        }
        for (const std::string& line : added.callLines)
            append(dir / "call-events.ndjson", line + "\n");
        // Ordinary audio requests before the stop only append, which spares rewriting meeting.json
        // for each batch. Call lines and the stop do rewrite it, and so does audio that arrives
        // after the stop, because it can still make the meeting complete.
        if (meeting.stopped || added.audio.empty())
            s->writeMeeting(id, &meeting);
    });

    f.route("GET", "/health", reply(200, {{"status", "ok"}, {"auth", "none"}}));

    // ---- meetings
    f.route("POST", "/meetings", [s, &f](const Request& r) {
        const json body = object(r.body);
        // value() gives null for a missing title, so a missing one and one of another type are
        // refused alike.
        if (body.is_null() || !body.value("title", json()).is_string())
            return refused(400, "invalid_meeting");
        const std::string id = Uuid::random().lowercased();
        // The fake must know the id before the client gets it, or its upload routes would answer
        // 404. This runs before the mutex is taken, to keep the lock order.
        f.addMeeting(id, std::nullopt);
        std::lock_guard lock(s->mutex);
        s->meetings[id].created = body;
        s->writeMeeting(id, nullptr);
        return reply(200, {{"id", id}, {"title", body["title"]}, {"status", "recording"}});
    });
    f.route("POST", "/meetings/{id}/native", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(r.params.at("id"));
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        // A later registration replaces the earlier one, and a body that is no JSON object leaves
        // it null.
        it->second.registration = object(r.body);
        s->writeMeeting(it->first, nullptr);
        return reply(200, json::object());
    });
    f.route("GET", "/meetings/{id}", [s, &f](const Request& r) {
        const std::string id = r.params.at("id");
        // Takes a copy from the fake before locking; the status below is worked out from that
        // copy.
        const std::optional<FakeService::Meeting> audio = f.meeting(id);
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(id);
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        const bool complete = audio && audio->complete();
        // The first match wins: a discarded meeting is "deleted" even when its audio is complete,
        // and complete audio is "ready". Stopped with audio still missing is "processing", and the
        // rest, including a meeting the fake does not know, is "recording".
        const std::string status = it->second.discarded      ? "deleted"
                                   : complete                ? "ready"
                                   : audio && audio->stopped ? "processing"
                                                             : "recording";
        return reply(200, {{"id", id},
                           {"title", it->second.created.value("title", "")},
                           {"status", status},
                           {"audio", {{"complete", complete}}}});
    });
    f.route("POST", "/meetings/{id}/discard", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(r.params.at("id"));
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        // A discard sets a flag and removes no files; what was received stays in the folder.
        it->second.discarded = true;
        s->writeMeeting(it->first, nullptr);
        return reply(200, json::object());
    });
    // Orders come from removals in the service's own workspace, which this one does not offer
    // (a discard is the device's own doing): there are none to list.
    f.route("GET", "/devices/{device}/deletions", reply(200, json::array()));
    // Checks that the meeting exists and records nothing.
    f.route("POST", "/meetings/{id}/deletion-ack", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(r.params.at("id"));
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        return reply(200, json::object());
    });
    // Nothing connects a calendar here: the day has no events.
    f.route("GET", "/calendar/events", reply(200, {{"events", json::array()}}));

    // ---- settings: a JSON merge of each change into one document
    f.route("GET", "/settings", [s](const Request&) {
        std::lock_guard lock(s->mutex);
        return reply(200, s->settings);
    });
    f.route("PATCH", "/settings", [s](const Request& r) {
        // The change must be an object, because a merge patch of another type would replace the
        // whole settings document instead of changing members.
        const json change = object(r.body);
        if (change.is_null())
            return refused(400, "invalid_settings");
        std::lock_guard lock(s->mutex);
        // Objects merge member by member, null removes a member and arrays are replaced whole:
        // {"barEdge":null} turns {"barEdge":"right"} into {}.
        s->settings.merge_patch(change);
        Files::writeAtomically(s->folder / "settings.json", s->settings.dump(2) + "\n");
        return reply(200, s->settings);
    });

    // ---- the screen log
    f.route("GET", "/meetings/{id}/screen/upload-state", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(r.params.at("id"));
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        const auto& m = it->second;
        // The map is ordered, so its last key is the highest sequence, not the latest to arrive:
        // after 1, 5 and 3 it is 5. With no lines it is null, which tells the client apart from a
        // first line numbered 0.
        json state = {{"lastSequence", m.screenLines.empty()
                                           ? json(nullptr)
                                           : json(m.screenLines.rbegin()->first)}};
        // Both kinds are present in the answer, as an empty array when nothing has arrived; the
        // names come sorted from the set.
        for (const char* kind : {"thumbnails", "candidates"}) {
            const auto p = m.pictures.find(kind);
            state[kind] = p == m.pictures.end() ? json::array() : json(p->second);
        }
        return reply(200, state);
    });
    f.route("POST", "/meetings/{id}/screen/events", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(r.params.at("id"));
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        auto& lines = it->second.screenLines;
        std::string added;
        std::size_t at = 0;
        // The last line may end with a newline or not. After a final one, at equals the size and
        // the loop ends, so no empty line is parsed; an empty line between others is refused.
        while (at < r.body.size()) {
            std::size_t end = r.body.find('\n', at);
            if (end == std::string::npos)
                end = r.body.size();
            const std::string text = r.body.substr(at, end - at);
            at = end + 1;
            const json line = object(text);
            if (line.is_null() || !line.value("sequence", json()).is_number_integer())
                return refused(400, "invalid_screen_line");
            const auto sequence = line["sequence"].get<std::int64_t>();
            // emplace keeps the first text for a sequence, so a line sent again is neither changed
            // nor appended a second time. The text goes out as sent, not as re-encoded JSON.
            if (lines.emplace(sequence, text).second)
                added += text + "\n";
        }
        if (!added.empty())
            append(s->meetingFolder(it->first) / "screen-events.ndjson", added);
        return reply(
            200, {{"lastSequence", lines.empty() ? json(nullptr) : json(lines.rbegin()->first)}});
    });
    f.route("PUT", "/meetings/{id}/screen/{kind}/{picture}", [s](const Request& r) {
        const std::string kind = r.params.at("kind");
        const std::string picture = r.params.at("picture");
        // Both values become parts of a file path, so the kind must be one of two fixed names and
        // the picture a plain name, checked before the disk is touched.
        if ((kind != "thumbnails" && kind != "candidates") || !plainName(picture))
            return refused(400, "invalid_picture");
        std::lock_guard lock(s->mutex);
        const auto it = s->meetings.find(r.params.at("id"));
        if (it == s->meetings.end())
            return refused(404, "meeting_not_found");
        const std::filesystem::path dir = s->meetingFolder(it->first) / kind;
        Files::createPrivateDirectory(dir);
        // The file is written before the name is listed, so a write that throws does not leave
        // upload-state naming a picture that was not stored. Sending it again lists the name once.
        Files::writeAtomically(dir / (picture + ".jpg"), r.body);
        it->second.pictures[kind].insert(picture);
        return reply(200, json::object());
    });

    // ---- dictations: the audio arrives by offset; the stop answers with a text
    f.route("POST", "/dictations", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const std::string key = r.header("X-Korvu-Dictation-Id").value_or("");
        // A key seen before answers with the id it got the first time, so a client that lost the
        // reply can repeat the request. Without a key, each request makes a new dictation.
        if (!key.empty()) {
            const auto known = s->dictationKeys.find(key);
            if (known != s->dictationKeys.end())
                return reply(
                    200, {{"id", known->second}, {"status", s->dictations[known->second].status}});
        }
        const std::string id = Uuid::random().lowercased();
        if (!key.empty())
            s->dictationKeys[key] = id;
        // operator[] creates the entry with its defaults: listening, no bytes, no text.
        s->dictations[id];
        s->writeDictation(id);
        return reply(200, {{"id", id}, {"status", "listening"}});
    });
    f.route("POST", "/dictations/{id}/audio", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->dictations.find(r.params.at("id"));
        if (it == s->dictations.end())
            return refused(404, "not_found");
        auto& d = it->second;
        // The text is made from the byte count at the stop, so later audio is refused.
        if (d.status != "listening")
            return refused(409, "dictation_stopped");
        const std::string offsetText = r.header("X-Audio-Offset").value_or("");
        char* end = nullptr;
        // The whole header must be a number: "12x" leaves end at the "x" and is refused. A value
        // too large becomes the largest long long and is then answered as a gap.
        const long long offset = std::strtoll(offsetText.c_str(), &end, 10);
        if (offsetText.empty() || *end != '\0' || offset < 0)
            return refused(400, "invalid_offset");
        // Storing past the end would leave a hole. With 3200 bytes stored, an offset of 6400 gets
        // 409 and "bytes" 3200, the place to resume from.
        if (offset > d.bytes)
            return reply(409, {{"code", "audio_offset_gap"}, {"bytes", d.bytes}});
        // A repeat of what is stored adds only what follows it.
        const auto skip = static_cast<std::size_t>(d.bytes - offset);
        // With 6400 bytes stored, an offset of 3200 and a body of 6400, skip is 3200: the last
        // 3200 bytes are appended and the count becomes 9600. When skip reaches the body's size
        // there is nothing new, and the reply is still 200. The count moves after the append, so a
        // throw leaves it unchanged.
        if (skip < r.body.size()) {
            append(s->folder / "dictations" / (it->first + ".pcm"),
                   std::string_view(r.body).substr(skip));
            d.bytes += static_cast<std::int64_t>(r.body.size() - skip);
        }
        return reply(200, {{"bytes", d.bytes}});
    });
    f.route("POST", "/dictations/{id}/stop", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->dictations.find(r.params.at("id"));
        if (it == s->dictations.end())
            return refused(404, "not_found");
        auto& d = it->second;
        // A repeated stop falls through to the same reply, with the text made the first time.
        if (d.status == "listening") {
            // No speech recognition here: the text says what was heard.
            char text[96];
            // 32000 bytes count as one second, so 80000 bytes give "2.5 seconds".
            std::snprintf(text, sizeof text, "Test dictation of %.1f seconds.",
                          static_cast<double>(d.bytes) / 32000.0);
            d.status = "ready";
            d.text = text;
            s->writeDictation(it->first);
        }
        return reply(200, {{"id", it->first}, {"status", d.status}, {"text", d.text}});
    });
    f.route("GET", "/dictations", [s](const Request&) {
        std::lock_guard lock(s->mutex);
        json list = json::array();
        // The order is that of the ids, not of creation.
        for (const auto& [id, d] : s->dictations)
            list.push_back({{"id", id}, {"status", d.status}});
        return reply(200, list);
    });
    f.route("GET", "/dictations/{id}", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const auto it = s->dictations.find(r.params.at("id"));
        if (it == s->dictations.end())
            return refused(404, "not_found");
        json body = {{"id", it->first}, {"status", it->second.status}};
        if (it->second.status == "ready")
            body["text"] = it->second.text;
        return reply(200, body);
    });
    f.route("DELETE", "/dictations/{id}", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        const std::string id = r.params.at("id");
        // An unknown id returns here, so the paths below are built from ids this service gave out.
        if (s->dictations.erase(id) == 0)
            return refused(404, "not_found");
        Files::removeAll(s->folder / "dictations" / (id + ".json"));
        Files::removeAll(s->folder / "dictations" / (id + ".pcm"));
        return reply(200, json::object());
    });

    // ---- sign-in: the browser page hands a one-time token back through "korvu://auth"
    f.route("GET", "/desktop/sign-in/google", [this](const Request&) {
        // issueToken() takes the mutex itself, so this handler does not lock. The token is a
        // lowercase UUID and needs no escaping in the address, the attribute or the script.
        const std::string address = "korvu://auth?token=" + issueToken();
        Reply page;
        // Each load carries a new token; a cached page could bring back one already used.
        page.headers = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Cache-Control", "no-store"}};
        page.body = "<!doctype html><meta charset=\"utf-8\"><title>Sign in</title>"
                    "<h1>Test service</h1><p>No account is needed here.</p>"
                    "<p><a id=\"back\" href=\"" +
                    address + "\">Return to Korvu</a></p><script>location.href = '" + address +
                    "';</script>";
        return page;
    });
    f.route("POST", "/auth/one-time-token/verify", [s](const Request& r) {
        const json body = object(r.body);
        std::string token;
        if (!body.is_null() && body.value("token", json()).is_string())
            token = body["token"].get<std::string>();
        std::lock_guard lock(s->mutex);
        // erase both looks the token up and spends it under one lock, so a second verify with the
        // same token gets 401.
        if (token.empty() || s->tokens.erase(token) == 0)
            return refused(401, "invalid_token");
        const std::string session = Uuid::random().lowercased();
        s->sessions.insert(session);
        Reply ok = reply(200, {{"user", {{"id", "test-user"}, {"name", "Test user"}}}});
        // The value sent here is the one inserted above; later requests are recognised by it.
        ok.headers.push_back({"Set-Cookie", std::string(sessionCookie) + "=" + session +
                                                "; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400"});
        return ok;
    });
    f.route("GET", "/auth/one-time-token/generate", [this, s](const Request& r) {
        {
            // The inner block releases the mutex before issueToken() locks it again; holding it
            // across that call would deadlock.
            std::lock_guard lock(s->mutex);
            if (!s->signedIn(r))
                return refused(401, "not_signed_in");
        }
        return reply(200, {{"token", issueToken()}});
    });
    f.route("GET", "/auth/get-session", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        // Not being signed in is an ordinary answer here: status 200 with the JSON body null.
        if (!s->signedIn(r))
            return reply(200, nullptr);
        return reply(200, {{"user", {{"id", "test-user"}, {"name", "Test user"}}}});
    });
    f.route("POST", "/auth/sign-out", [s](const Request& r) {
        std::lock_guard lock(s->mutex);
        // Forgets the session on this side, while Max-Age=0 makes the client drop its cookie.
        // Without a known session the erase does nothing and the reply is the same.
        s->sessions.erase(cookieValue(r, sessionCookie));
        Reply ok = reply(200, json::object());
        ok.headers.push_back(
            {"Set-Cookie", std::string(sessionCookie) + "=; Path=/; HttpOnly; Max-Age=0"});
        return ok;
    });
}

LoopbackService::~LoopbackService() {
    // What broke the upload protocol stays with what was received.
    const std::vector<std::string> broken = fake_.violations();
    std::string text;
    for (const std::string& line : broken)
        text += line + "\n";
    // A destructor is noexcept by default, so an exception leaving it would end the process; a
    // failed write is dropped instead.
    try {
        Files::writeAtomically(folder_ / "violations.txt", text);
    } catch (const std::exception&) {
    }
}

// Makes a token and records it as unused until a verify erases it. Callers must not hold the
// State's mutex.
std::string LoopbackService::issueToken() {
    const std::string token = Uuid::random().lowercased();
    std::lock_guard lock(state_->mutex);
    state_->tokens.insert(token);
    return token;
}

} // namespace korvu::service
