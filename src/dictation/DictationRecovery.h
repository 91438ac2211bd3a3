#pragma once

#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"
#include "core/http/Request.h"
#include "dictation/DictationStore.h"
#include "dictation/SavedDictation.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvu::dictation {

// Turns saved dictations into text in the background. It works in passes: each walks the
// store's records, oldest first, asks the service for the text of a known server dictation or
// sends the saved audio again as a new one, and deletes server dictations no longer wanted.
// Passes repeat with waits of 2 to 60 s while something is left to retry; a kick brings the next
// one forward. It never works while the dictation controller is busy and never touches the live
// dictation's record. Everything runs on the main executor; `generation` disowns work in flight
// after a session change.
class DictationRecovery : public std::enable_shared_from_this<DictationRecovery> {
public:
    using Date = SavedDictation::Date;
    using Seconds = std::chrono::duration<double>;

    // One request to the service's API; gives the body of a 2xx reply, throws otherwise.
    using Call = std::function<Task<http::Bytes>(std::string path, std::string method,
                                                 std::optional<http::Bytes> body, Seconds timeout,
                                                 std::optional<std::string> dictationId)>;
    // One chunk of a server dictation's audio at its offset; throws on failure.
    using Upload =
        std::function<Task<void>(std::string dictationId, http::Bytes chunk, std::int64_t offset)>;
    // Waits; returns early, without failing, when the task is cancelled.
    using Wait = std::function<Task<void>(Seconds seconds)>;
    using Now = std::function<Date()>;

    enum class Outcome { recovered, settled, later, waiting, refused, paused };
    enum class Notice { stillWaiting, paused, nothingHeard };
    enum class PassResult { clear, failed, deferred, unreachable };
    struct Activity {
        enum class Kind { sending, reaching };
        Kind kind = Kind::reaching;
        double seconds = 0; // of `sending`
        static Activity sending(double seconds) { return {Kind::sending, seconds}; }
        static Activity reaching() { return {Kind::reaching, 0}; }
        bool operator==(const Activity& other) const {
            return kind == other.kind && (kind == Kind::reaching || seconds == other.seconds);
        }
    };

    static constexpr std::array<int, 6> delays{2, 4, 8, 16, 30, 60};
    static constexpr std::chrono::seconds stillWaitingAfter{120};
    static constexpr std::chrono::seconds stopMargin{90};
    static constexpr std::chrono::seconds requestTimeout{15};

    // Leave out call, upload, wait or now for the application's own: the service through the
    // shared session, the audio session, a sleep on the main executor and its wall clock.
    static std::shared_ptr<DictationRecovery> make(std::shared_ptr<DictationStore> store,
                                                   Call call = {}, Upload upload = {},
                                                   Wait wait = {}, Now now = {});

    // The defaults.
    static Task<http::Bytes> defaultCall(std::string path, std::string method,
                                         std::optional<http::Bytes> body, Seconds timeout,
                                         std::optional<std::string> dictationId);
    static Task<void> defaultWait(Seconds seconds);

    // Whether an error means the service was not reached: no refusal, status 0, or 500 and up.
    static bool unreachable(const std::exception_ptr& error);
    // Whether a failed stop can be left to the recovery: unreachable, or 400 with a gone code.
    static bool recoverable(const std::exception_ptr& error);

    const std::shared_ptr<DictationStore>& store() const { return store_; }

    // Set by the owner after construction.
    std::function<bool()> isIdle = [] { return true; };
    std::function<std::optional<std::string>()> liveId = [] {
        return std::optional<std::string>();
    };
    std::function<Task<std::optional<std::string>>()> account;
    std::function<void(const SavedDictation&, const std::string&)> onRecovered;
    std::function<void(Notice)> onNotice;
    bool runsOnItsOwn = true;
    std::function<void(Activity)> onActivity;
    std::function<void(int, PassResult)> onPassEnd;
    std::function<void()> onWorkingChange;

    // --- The runner ---
    void kick();
    void controllerIdle();
    // One pass; true when work was left to retry.
    Task<bool> pass();
    bool hasWork();
    bool hasPaused();

    // --- The page and the session ---
    std::string pageState();
    int retryNow();
    void retry(std::string id);
    void forget(std::string id);
    void sessionChanged(bool signedIn);

    // State, read by the application and tests.
    int passNumber() const { return passNumber_; }
    std::optional<int> rearmAtPass() const { return rearmAtPass_; }
    const std::optional<std::string>& workingOn() const { return workingOn_; }
    bool running() const { return static_cast<bool>(runner_); }
    std::int64_t generation() const { return generation_; }
    bool busy() const { return busy_; }
    const std::vector<std::pair<SavedDictation, std::string>>& waiting() const { return waiting_; }
    const std::set<std::string>& announced() const { return announced_; }

    DictationRecovery(std::shared_ptr<DictationStore> store, Call call, Upload upload, Wait wait,
                      Now now, Executor& executor);

private:
    struct PassSummary {
        bool sawRefusal = false;
        bool sawDeferral = false;
    };
    struct Walked {
        bool more = false;
        PassSummary summary;
    };
    // The verdict of a status check.
    struct Attempt {
        enum class Kind { gotText, stillTranscribing, startOver, noSpeech, unavailable };
        Kind kind = Kind::unavailable;
        std::string text;
    };
    // What an operation on a record gives, with the record as it left it.
    template <typename T> struct WithRecord {
        T value;
        SavedDictation record;
    };

    static Task<void> runTask(std::weak_ptr<DictationRecovery> weak, std::int64_t generation);
    Task<void> run(std::int64_t generation);
    Task<Walked> work(std::int64_t generation);
    void rearmPaused();
    void deliverWaiting();
    void setWorkingOn(std::optional<std::string> id);
    Task<std::optional<std::string>> confirmedAccount();

    Task<WithRecord<Outcome>> recover(SavedDictation record, std::int64_t generation);
    Task<WithRecord<Outcome>> startOver(SavedDictation record, std::int64_t generation);
    Task<Attempt> check(std::string serverId, SavedDictation record);
    void retire(SavedDictation& record, const std::string& serverId, bool refused);
    Task<WithRecord<bool>> deleteLeftovers(SavedDictation record, std::int64_t generation);
    bool stale(std::int64_t generation, const SavedDictation& record) const;
    // Deletes the audio, moves every server id but `kept` to the leftovers and settles the
    // record: saved while leftovers remain (true), else removed.
    bool settle(SavedDictation& record, const std::optional<std::string>& kept);
    Outcome takeText(SavedDictation& record, const std::string& serverId, std::string text);
    Outcome giveUpAudio(SavedDictation& record);
    Outcome refusedOutcome(const SavedDictation& record) const;

    std::shared_ptr<DictationStore> store_;
    Call call_;
    Upload upload_;
    Wait wait_;
    Now now_;
    Executor* executor_;

    int passNumber_ = 0;
    std::optional<int> rearmAtPass_;
    std::optional<std::string> workingOn_;
    TaskHandle<void> runner_;
    bool kicked_ = false;
    std::int64_t generation_ = 0;
    std::set<std::string> announced_;
    std::vector<std::pair<SavedDictation, std::string>> waiting_;
    bool busy_ = false;
};

} // namespace korvu::dictation
