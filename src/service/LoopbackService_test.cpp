/*
 * Runs LoopbackService on a temporary folder and checks both what it answers over HTTP and what it
 * leaves on disk. Tests go through send(), which turns one blocking request into an Answer, and
 * through file(), which reads back a kept file. The flows cover meetings, settings, dictations,
 * the screen log and sign-in, with emphasis on repeated uploads being stored once. Service, client
 * and folder are members of the fixture and must end in the order client, service, folder.
 */
#include "core/files/Files.h"
#include "core/http/HttpClient.h"
#include "core/uuid/Uuid.h"
#include "service/testing/LoopbackService.h"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using http::Bytes;
using json = nlohmann::json;

// What a test sees of one reply. A status of -1 means that no reply came, so any comparison with a
// real status fails. The raw text is kept beside the parsed body for pages that are not JSON.
struct Answer {
    int status = -1;
    json body;
    std::optional<std::string> setCookie;
    std::string text;
};

// A random name keeps runs that share the temporary directory apart, and the destructor removes
// the folder with everything the service wrote.
struct TemporaryFolder {
    std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / ("loopback-" + Uuid::random().lowercased());
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
};

class LoopbackServiceTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the folder, declared first, is removed only after
    // the client and the service have gone.
    TemporaryFolder temporary;
    const std::filesystem::path& folder = temporary.path;
    // Optional so that a test can end the service midway and then look at the files. After that
    // send() must not be called, since it dereferences both optionals.
    std::optional<LoopbackService> service{std::in_place, folder};
    // Ended before the service: the server's end waits for open connections.
    std::optional<http::HttpClient> client{std::in_place};

    // Keeps the same order as destruction: resetting the service first would leave it waiting for
    // the client's open connections.
    void endService() {
        client.reset();
        service.reset();
    }

    Answer send(std::string method, const std::string& path, std::string body = {},
                http::Headers headers = {}) {
        headers.push_back({"X-Korvu-Client", "local"});
        // JSON is assumed only when there is a body and the caller named no Content-Type. The
        // comparison is by exact spelling, so a differently cased name would lead to a second
        // header.
        if (!body.empty() && std::none_of(headers.begin(), headers.end(),
                                          [](const auto& h) { return h.name == "Content-Type"; }))
            headers.push_back({"Content-Type", "application/json"});
        http::Request request;
        request.method = std::move(method);
        request.url = service->origin() + path;
        request.headers = std::move(headers);
        request.body = Bytes(body.begin(), body.end());
        request.timeout = 3s;
        std::promise<http::Outcome> promise;
        // Turns the callback into a blocking call. The lambda may capture the promise by reference
        // because this function does not go on until the outcome has been delivered.
        client->start(std::move(request),
                      [&](http::Outcome o) { promise.set_value(std::move(o)); });
        const http::Outcome outcome = promise.get_future().get();
        const auto* response = std::get_if<http::Response>(&outcome);
        // A transport failure becomes the default Answer with status -1, so the calling test fails
        // on its own expectation.
        if (!response)
            return {};
        // The final false turns off parse exceptions: an empty or non-JSON body gives a discarded
        // value, and the test can still check status and text.
        Answer answer{response->status,
                      json::parse(response->body.begin(), response->body.end(), nullptr, false),
                      response->header("Set-Cookie"),
                      std::string(response->body.begin(), response->body.end())};
        return answer;
    }

    std::string file(const std::filesystem::path& relative) {
        return Files::readRegularFileIfPresent(folder / relative).value_or("<none>");
    }

    std::string newMeeting() {
        const Answer created = send("POST", "/meetings", R"({"title":"Weekly","mode":"live"})");
        EXPECT_EQ(created.status, 200);
        // A reply without an id falls back to "", which the next line reports as invalid. These
        // are EXPECT checks because a function returning a value cannot use ASSERT.
        const std::string id = created.body.value("id", "");
        EXPECT_TRUE(Uuid::isValid(id)) << id;
        return id;
    }

    // Makes repeatable test sound: byte i is (31 * i + seed) mod 256, so seed 1 starts 1, 32, 63.
    // Seeds 1 and 2 differ at every position, which would expose swapped tracks.
    static std::string pcm(std::size_t bytes, int seed) {
        std::string out(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i)
            out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xff);
        return out;
    }

    // The sequence is the number of the first block in the body, not a count of uploads. Later
    // blocks in the same body follow on from it.
    Answer audio(const std::string& id, std::int64_t sequence, const std::string& body) {
        return send("POST", "/meetings/" + id + "/audio", body,
                    {{"Content-Type", "application/octet-stream"},
                     {"X-Audio-Sequence", std::to_string(sequence)},
                     {"X-Audio-Layout", "tracks"}});
    }
};

// Two tracks interleaved block by block, as the uploader sends them.
std::string interleaved(const std::string& microphone, const std::string& call) {
    std::string out;
    // Takes 3200 bytes of each track in turn, microphone first. The loop is bounded by the
    // microphone alone, so both tracks must have the same length. Two tracks of 9600 bytes give
    // 19200 bytes in six pieces.
    for (std::size_t at = 0; at < microphone.size(); at += 3200)
        out += microphone.substr(at, 3200) + call.substr(at, 3200);
    return out;
}

TEST_F(LoopbackServiceTest, ARecordingIsKeptOnceAndBecomesReady) {
    const std::string id = newMeeting();
    EXPECT_EQ(send("POST", "/meetings/" + id + "/native",
                   R"({"deviceId":"device-1","recordingId":")" + id + R"("})")
                  .status,
              200);
    EXPECT_EQ(send("POST", "/meetings/" + id + "/start", R"({"audioLayout":"tracks"})").body,
              json::parse(R"({"tracks":{}})"));

    const std::string microphone = pcm(5 * 3200, 1);
    const std::string call = pcm(5 * 3200, 2);
    // The first 9600 bytes of each track are blocks 0 to 2. The next upload starts at byte 6400,
    // which is block 2, and carries blocks 2 to 4. Six blocks arrive for five places, hence the 5
    // blocks and 1 duplicate expected below.
    EXPECT_EQ(audio(id, 0, interleaved(microphone.substr(0, 9600), call.substr(0, 9600))).status,
              200);
    // Blocks 2..4 with block 2 sent again, as after a lost reply.
    EXPECT_EQ(audio(id, 2, interleaved(microphone.substr(6400), call.substr(6400))).status, 200);
    // The two lines are sent without a final line break. The kept file is expected to have one, so
    // that a later upload starts on its own line.
    const std::string lines = R"({"sequence":0,"kind":"roster"})"
                              "\n"
                              R"({"sequence":1,"kind":"speaking"})";
    EXPECT_EQ(send("POST", "/meetings/" + id + "/call/events", lines,
                   {{"Content-Type", "application/x-ndjson"}, {"X-Call-Sequence", "0"}})
                  .status,
              200);
    EXPECT_EQ(send("GET", "/meetings/" + id).body.value("status", ""), "recording");
    // The expected size is that of one track, 5 * 3200 = 16000 bytes, not the 32000 of both
    // together.
    EXPECT_EQ(send("POST", "/meetings/" + id + "/stop", R"({"expectedBytes":16000})").status, 200);

    const Answer state = send("GET", "/meetings/" + id);
    EXPECT_EQ(state.body.value("status", ""), "ready");
    EXPECT_EQ(state.body["audio"], json::parse(R"({"complete":true})"));

    const std::filesystem::path dir = std::filesystem::path("meetings") / id;
    // The upload was interleaved but each track is kept in a file of its own, and equality with
    // the source shows that the repeated block was not appended again.
    EXPECT_EQ(file(dir / "microphone.pcm"), microphone);
    EXPECT_EQ(file(dir / "call.pcm"), call);
    EXPECT_EQ(file(dir / "call-events.ndjson"), lines + "\n");
    const json kept = json::parse(file(dir / "meeting.json"));
    EXPECT_EQ(kept["created"]["title"], "Weekly");
    EXPECT_EQ(kept["registration"]["deviceId"], "device-1");
    EXPECT_EQ(kept["audio"]["blocks"], 5);
    EXPECT_EQ(kept["audio"]["duplicateBlocks"], 1);
    EXPECT_EQ(kept["audio"]["expectedBytes"], 16000);
    EXPECT_EQ(kept["audio"]["complete"], true);
    struct stat st {};
    ASSERT_EQ(::stat((folder / dir / "microphone.pcm").c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner alone,
    // as the file holds recorded speech.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A gap is refused and noted where the recording is kept.
    EXPECT_EQ(audio(id, 9, interleaved(pcm(3200, 3), pcm(3200, 4))).status, 409);
    // The service is ended before its notes are read, so nothing can still be writing to the file.
    endService();
    EXPECT_NE(file("violations.txt").find("gap"), std::string::npos);
}

TEST_F(LoopbackServiceTest, ADiscardedMeetingIsDeletedAndUnknownMeetingsAreNotFound) {
    const std::string id = newMeeting();
    EXPECT_EQ(send("POST", "/meetings/" + id + "/discard").status, 200);
    EXPECT_EQ(send("GET", "/meetings/" + id).body.value("status", ""), "deleted");
    // Deleting leaves the meeting's record on disk, marked as discarded, which is how the service
    // can still answer "deleted" rather than 404.
    EXPECT_EQ(
        json::parse(file(std::filesystem::path("meetings") / id / "meeting.json"))["discarded"],
        true);
    EXPECT_EQ(send("GET", "/devices/device-1/deletions").body, json::array());
    EXPECT_EQ(send("POST", "/meetings/" + id + "/deletion-ack", "{}").status, 200);

    // The empty entry stands for a GET of the meeting itself. The id is a fresh, well-formed UUID,
    // so each 404 is about an unknown meeting and not about a malformed id.
    for (const std::string path : {"/discard", "/native", "/deletion-ack", ""})
        EXPECT_EQ(send(path.empty() ? "GET" : "POST",
                       "/meetings/" + Uuid::random().lowercased() + path, path.empty() ? "" : "{}")
                      .status,
                  404)
            << path;
    // The same request as in newMeeting() but without a title, which is therefore required.
    EXPECT_EQ(send("POST", "/meetings", R"({"mode":"live"})").status, 400);
}

// Nested objects merge key by key: the second change names only consentShownAt inside
// screenContext, yet describeDiagrams from the first stays. A plain value such as barEdge is
// replaced.
TEST_F(LoopbackServiceTest, SettingsMergeEachChangeAndAreKept) {
    EXPECT_EQ(send("GET", "/settings").body, json::parse(R"({"barEdge":"right"})"));
    send("PATCH", "/settings",
         R"({"interfaceLanguage":"ar","screenContext":{"describeDiagrams":true}})");
    const Answer after =
        send("PATCH", "/settings", R"({"barEdge":"left","screenContext":{"consentShownAt":"x"}})");
    const json expected = json::parse(
        R"({"barEdge":"left","interfaceLanguage":"ar",
            "screenContext":{"describeDiagrams":true,"consentShownAt":"x"}})");
    EXPECT_EQ(after.body, expected);
    EXPECT_EQ(send("GET", "/settings").body, expected);
    // The reply, a later read and the file must agree, so a change is on disk by the time it has
    // been answered.
    EXPECT_EQ(json::parse(file("settings.json")), expected);
    // Valid JSON that is not an object has no keys to merge and is refused.
    EXPECT_EQ(send("PATCH", "/settings", "[1]").status, 400);
}

TEST_F(LoopbackServiceTest, ADictationTakesAudioByOffsetAndAnswersItsStopWithAText) {
    const http::Headers key = {{"X-Korvu-Dictation-Id", "local-1"}};
    const Answer started = send("POST", "/dictations", R"({"mode":"live"})", key);
    const std::string id = started.body.value("id", "");
    ASSERT_TRUE(Uuid::isValid(id));
    // The same client id again is the same dictation.
    EXPECT_EQ(send("POST", "/dictations", R"({"mode":"live"})", key).body.value("id", ""), id);

    // Sends bytes placed by their offset in the whole recording and gives just the status. Unlike
    // meeting audio, which counts blocks, the position here is in bytes.
    const auto chunk = [&](std::int64_t offset, const std::string& bytes) {
        return send("POST", "/dictations/" + id + "/audio", bytes,
                    {{"Content-Type", "application/octet-stream"},
                     {"X-Audio-Offset", std::to_string(offset)}})
            .status;
    };
    const std::string sound = pcm(48000, 5);
    EXPECT_EQ(chunk(0, sound.substr(0, 32000)), 200);
    // Sends bytes 16000 to 48000 when 32000 are already kept. The first 16000 are a repeat and
    // only the rest is new, so the file below must equal the sound exactly.
    EXPECT_EQ(chunk(16000, sound.substr(16000)), 200); // half of it a repeat
    // Only 48000 bytes are kept, so a chunk at 64000 would leave a hole and is refused.
    EXPECT_EQ(chunk(64000, sound.substr(0, 10)), 409);
    // Without an offset the bytes cannot be placed. That is a malformed request, 400, while a
    // wrong position is a conflict, 409.
    EXPECT_EQ(send("POST", "/dictations/" + id + "/audio", "x",
                   {{"Content-Type", "application/octet-stream"}})
                  .status,
              400);
    EXPECT_EQ(file(std::filesystem::path("dictations") / (id + ".pcm")), sound);
    EXPECT_EQ(send("GET", "/dictations").body,
              json::array({{{"id", id}, {"status", "listening"}}}));

    const Answer stopped = send("POST", "/dictations/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200);
    // The length in the text follows from the kept bytes: 48000 at 32000 bytes per second is 1.5
    // seconds. Counting the repeated half would give 2.0.
    EXPECT_EQ(stopped.body.value("text", ""), "Test dictation of 1.5 seconds.");
    EXPECT_EQ(send("GET", "/dictations/" + id).body,
              json({{"id", id}, {"status", "ready"}, {"text", "Test dictation of 1.5 seconds."}}));
    // 48000 is exactly where the next chunk would belong, so this refusal comes from the dictation
    // having been stopped and not from its position.
    EXPECT_EQ(chunk(48000, "ab"), 409);

    EXPECT_EQ(send("DELETE", "/dictations/" + id).status, 200);
    EXPECT_EQ(send("GET", "/dictations/" + id).status, 404);
    EXPECT_EQ(file(std::filesystem::path("dictations") / (id + ".pcm")), "<none>");
    // The first delete removed both the entry and its sound file, so a second one finds nothing.
    EXPECT_EQ(send("DELETE", "/dictations/" + id).status, 404);
}

TEST_F(LoopbackServiceTest, TheScreenLogKeepsEachLineAndPictureOnce) {
    const std::string id = newMeeting();
    const std::string base = "/meetings/" + id + "/screen/";
    // Before the first line lastSequence is null, not 0, because 0 is the number of a real line.
    EXPECT_EQ(send("GET", base + "upload-state").body,
              json::parse(R"({"lastSequence":null,"thumbnails":[],"candidates":[]})"));
    const http::Headers ndjson = {{"Content-Type", "application/x-ndjson"}};
    const std::string first = R"({"sequence":0,"kind":"slide"})";
    const std::string second = R"({"sequence":1,"kind":"slide"})";
    EXPECT_EQ(send("POST", base + "events", first, ndjson).body["lastSequence"], 0);
    EXPECT_EQ(send("POST", base + "events", first + "\n" + second, ndjson).body["lastSequence"], 1);
    EXPECT_EQ(send("POST", base + "events", "not json", ndjson).status, 400);
    EXPECT_EQ(
        send("PUT", base + "thumbnails/p-1", "jpeg bytes", {{"Content-Type", "image/jpeg"}}).status,
        200);
    EXPECT_EQ(
        send("PUT", base + "candidates/c-1", "jpeg 2", {{"Content-Type", "image/jpeg"}}).status,
        200);
    // Three names that must not become files: an unknown kind of picture, a name starting with a
    // dot, and an encoded slash that would add a path level once decoded.
    for (const std::string bad : {"other/p-1", "thumbnails/.hidden", "thumbnails/a%2Fb"})
        EXPECT_EQ(send("PUT", base + bad, "x", {{"Content-Type", "image/jpeg"}}).status, 400)
            << bad;

    // Lists only what was accepted, so the refused line and the refused pictures left no trace. A
    // client can resume from this state.
    EXPECT_EQ(send("GET", base + "upload-state").body,
              json::parse(R"({"lastSequence":1,"thumbnails":["p-1"],"candidates":["c-1"]})"));
    const std::filesystem::path dir = std::filesystem::path("meetings") / id;
    EXPECT_EQ(file(dir / "screen-events.ndjson"), first + "\n" + second + "\n");
    EXPECT_EQ(file(dir / "thumbnails" / "p-1.jpg"), "jpeg bytes");
    EXPECT_EQ(file(dir / "candidates" / "c-1.jpg"), "jpeg 2");
}

TEST_F(LoopbackServiceTest, ASignInTokenIsGoodOnceAndItsSessionIsKnownUntilSignOut) {
    EXPECT_EQ(send("GET", "/health").body, json::parse(R"({"status":"ok","auth":"none"})"));
    // Having no session is an ordinary answer here, 200-style JSON null, whereas creating a token
    // without one is refused with 401.
    EXPECT_EQ(send("GET", "/auth/get-session").body, json(nullptr));
    EXPECT_EQ(send("GET", "/auth/one-time-token/generate").status, 401);

    const std::string token = service->issueToken();
    const Answer verified =
        send("POST", "/auth/one-time-token/verify", json({{"token", token}}).dump());
    EXPECT_EQ(verified.status, 200);
    ASSERT_TRUE(verified.setCookie);
    // Keeps only the name=value part in front of the first ';', because a Cookie header does not
    // carry the attributes of Set-Cookie.
    const std::string cookie = verified.setCookie->substr(0, verified.setCookie->find(';'));
    EXPECT_TRUE(cookie.starts_with("korvu_session_token=")) << cookie;
    // The same token a second time is refused just like the made-up one below: using it once spent
    // it.
    EXPECT_EQ(send("POST", "/auth/one-time-token/verify", json({{"token", token}}).dump()).status,
              401);
    EXPECT_EQ(send("POST", "/auth/one-time-token/verify", R"({"token":"made-up"})").status, 401);

    // Another cookie is put first, so the service has to find its own by name rather than take the
    // start of the header.
    const http::Headers session = {{"Cookie", "other=1; " + cookie}};
    EXPECT_EQ(send("GET", "/auth/get-session", "", session).body["user"]["id"], "test-user");
    // A signed-in session can obtain a new token, which then opens a session through the same
    // verify step.
    const std::string next =
        send("GET", "/auth/one-time-token/generate", "", session).body.value("token", "");
    EXPECT_EQ(send("POST", "/auth/one-time-token/verify", json({{"token", next}}).dump()).status,
              200);
    EXPECT_EQ(send("POST", "/auth/sign-out", "{}", session).status, 200);
    // Sends the old cookie again after signing out. Null shows that the session ended on the
    // service and does not depend on the client forgetting its cookie.
    EXPECT_EQ(send("GET", "/auth/get-session", "", session).body, json(nullptr));

    // The browser's page hands a fresh token to the application's address.
    const std::string page = send("GET", "/desktop/sign-in/google").text;
    const std::string marker = "korvu://auth?token=";
    const auto at = page.find(marker);
    ASSERT_NE(at, std::string::npos) << page;
    // Takes the 36 characters after the marker, the length of a UUID written with hyphens. A token
    // of another length would be cut wrongly here and fail to verify.
    const std::string handed = page.substr(at + marker.size(), 36);
    EXPECT_EQ(send("POST", "/auth/one-time-token/verify", json({{"token", handed}}).dump()).status,
              200);
}

} // namespace
} // namespace korvu::service
