#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvu::service {

// A loopback stand-in for the Korvu service: an HTTP server on 127.0.0.1 at a port the system
// chooses, for tests. It records every request, answers scripted routes, injects faults and
// implements the meeting audio routes ("/meetings/{id}/start", "/upload-state", "/audio",
// "/stop") and the call log routes ("/call/upload-state", "/call/events") closely enough to check
// an uploader against: it keeps each meeting's audio as it arrives and notes every break of the
// upload protocol in violations(). Thread-safe.
class FakeService {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method{};
        std::string path{};  // as sent, not percent-decoded, without the query
        std::string query{}; // after "?", as sent
        Headers headers{};   // as received
        std::string body{};
        std::map<std::string, std::string> params{}; // the route's "{name}" segments

        // First header of that name, ignoring case.
        std::optional<std::string> header(const std::string& name) const;
    };

    struct Reply {
        int status = 200;
        Headers headers{};
        std::string body{};

        // A JSON reply, "Content-Type" "application/json".
        static Reply json(int status, const std::string& jsonText);
    };
    using Handler = std::function<Reply(const Request&)>;

    struct Fault {
        enum class Kind {
            none,
            dropBeforeStore,  // close the connection without a reply, the request not handled
            dropAfterStore,   // handle the request (store the audio), then close without a reply
            delay,            // wait `delay`, then handle the request normally
            serverError,      // reply `status` with {"code":"internal_error"}, not handled
            sessionRotate,    // 409 {"code":"session_rotate","retryAfterMs":…,"nextSequence":…}
            instanceDraining, // 503 {"code":"instance_draining"}
        };
        Kind kind = Kind::none;
        std::chrono::milliseconds delay{0};
        int status = 500;
        std::int64_t retryAfterMs = 0;
        // The hand-over's "nextSequence": this value; or, when none, the meeting's next expected
        // block on its audio route (left out on other routes); `omitNextSequence` leaves it out.
        std::optional<std::int64_t> nextSequence{};
        bool omitNextSequence = false;
    };
    using FaultHook = std::function<Fault(const Request&)>;

    // Chances per request of each fault; the rest are handled normally.
    struct FaultMix {
        double dropBeforeStore = 0;
        double dropAfterStore = 0;
        double delay = 0;
        double serverError = 0;
        double sessionRotate = 0;
        double instanceDraining = 0;
        std::chrono::milliseconds delayTime{20};
        std::int64_t retryAfterMs = 0;
    };
    // A reproducible hook (SplitMix64 from `seed`) for the requests `applies` accepts (all
    // when it is empty).
    static FaultHook seededFaults(std::uint64_t seed, FaultMix mix,
                                  std::function<bool(const Request&)> applies = {});

    struct Meeting {
        // "tracks" or "mixed"; none: the upload state names no layout and audio is mixed.
        std::optional<std::string> layout{};
        bool acceptsTracks = true; // what a start asking for tracks gets
        // Per track: microphone and call for tracks, the one mixed track otherwise.
        std::vector<std::vector<std::uint8_t>> tracks{};
        std::vector<std::optional<std::array<std::uint8_t, 2>>> levels{}; // per block
        std::vector<std::string> health{};      // "X-Audio-Health" of stored requests, in order
        std::vector<std::string> microphones{}; // "X-Audio-Microphone" of stored requests
        std::int64_t duplicateBlocks = 0;       // blocks sent again with the same bytes
        std::optional<std::int64_t> expectedBytes{}; // from the stop
        std::optional<std::int64_t> expectedCallSequence{};
        // The call log's lines by sequence, exactly as sent ("/call/events").
        std::map<std::int64_t, std::string> callLines{};
        std::optional<std::string> stopHealth{};
        bool stopped = false;

        std::int64_t trackBytes() const;   // bytes per track received
        std::int64_t nextSequence() const; // whole blocks received
        bool complete() const;
        // The audio in the layout of the recording files: blocks of microphone then call
        // (6400 bytes) for tracks, the mixed track otherwise.
        std::vector<std::uint8_t> audio() const;
    };

    // Listens on `port` of 127.0.0.1, or on one the system chooses when it is 0.
    explicit FakeService(int port = 0);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string origin() const; // "http://127.0.0.1:<port>"

    // Scripted replies for a method and a path pattern ("{name}" matches one segment). A later
    // route wins over an earlier one; both win over the built-in meeting routes.
    void route(std::string method, std::string pathPattern, Reply reply);
    void route(std::string method, std::string pathPattern, Handler handler);

    // Consulted for every request before it is handled; empty: no faults.
    void setFaults(FaultHook hook);

    // Built-in meeting routes. A meeting must exist (added here or by a start) for its
    // upload-state, audio and stop routes to answer other than 404.
    void addMeeting(const std::string& id, std::optional<std::string> layout);
    void setAcceptsTracks(const std::string& id, bool accepts);
    std::optional<Meeting> meeting(const std::string& id) const;
    // Largest batch the audio route takes; larger ones get 413 {"code":"batch_too_large"}.
    void setMaxBatchBlocks(int blocks);

    // What a request of the audio or call log routes has just stored: each track's new bytes
    // (none on other routes), the new call log lines, as sent.
    struct Stored {
        std::vector<std::vector<std::uint8_t>> audio{};
        std::vector<std::string> callLines{};
    };
    // Called with the fake's lock held, after a meeting's audio, call lines or stop were stored;
    // it must not call back into the fake.
    using StoredHook =
        std::function<void(const std::string& id, const Meeting& meeting, const Stored& added)>;
    void onStored(StoredHook hook);

    std::vector<Request> requests() const;
    void clearRequests();
    // Breaks of the upload protocol seen so far, one line each (empty when the client behaved).
    std::vector<std::string> violations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace korvu::service
