#pragma once

#include "call/CallEventStore.h"
#include "call/CallPerson.h"
#include "call/CallReading.h"
#include "call/CallSpeechCounter.h"
#include "call/CallUploader.h"
#include "core/async/Executor.h"
#include "core/async/RepeatingTimer.h"
#include "core/async/Task.h"
#include "meetings/MeetingWindow.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvu::platform {
class Accessibility;
class OnScreenWindows;
class Permissions;
} // namespace korvu::platform

namespace korvu::call {

// Call reading for one recording at a time: finds the meeting's browser window, holds a reader
// for its page, ticks it every 0.2 s and writes what changes (roster, speaking names, captioned
// speakers, the reader's state) to the recording's call log, which its uploader sends. Decides
// when a reading source has gone blind, and once per recording asks the user to turn captions
// on. Main thread only, but for noteLevels (the capture queue). Owned by shared_ptr (make); its
// timer and tasks hold it weakly.
//
// Where the accessibility port reads on a thread of its own, a tick is a task: the reader reads
// there and its sample is applied here. A tick still reading when the next is due is not
// doubled (that step is skipped); one that ran out of its budget is not applied, and the next
// waits as long again. A tick that ends after its recording or reader was let go is dropped.
class CallContext : public std::enable_shared_from_this<CallContext> {
    struct Passkey {};

public:
    using Date = std::chrono::system_clock::time_point;
    // The reader of a meeting window showing `page`; none when no reader handles the page.
    using ReaderFactory = std::function<std::shared_ptr<CallReading>(
        const meetings::MeetingWindow& window, const std::string& page)>;

    static constexpr std::chrono::milliseconds pollInterval{200};
    static constexpr std::chrono::seconds heartbeat{60};
    static constexpr std::chrono::seconds rewindowInterval{5};
    static constexpr std::int64_t blindAfterMs = 180000;
    static constexpr std::size_t hintMinimumRoster = 2;
    // Sources whose speaking names are logged as "speaking" lines.
    static const std::set<std::string, std::less<>>& speakingLineSources();

    // What the context needs of the system, held for its life. Without windows, permissions or
    // accessibility no window is ever found.
    struct Ports {
        std::shared_ptr<platform::OnScreenWindows> windows;
        std::shared_ptr<const platform::Permissions> permissions;
        std::shared_ptr<const platform::Accessibility> accessibility;
        ReaderFactory readers;
        // Shows the captions hint on the bar.
        std::function<void()> showCaptionsHint;
        // How the uploader reaches the service; none: CallUploader::localTransport().
        CallUploader::Transport transport;
        // Under the uploader's strand; none: the background pool. Must outlive the uploaders.
        Executor* uploadExecutor = nullptr;
    };

    // With `injectedReader` the window search is replaced by that reader and no timer runs:
    // the caller steps the context. `main` must outlive the context.
    static std::shared_ptr<CallContext> make(Ports ports, Executor& main,
                                             std::shared_ptr<CallReading> injectedReader = {});
    CallContext(Passkey, Ports ports, Executor& main, std::shared_ptr<CallReading> injected);
    ~CallContext();
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    // Ends any earlier reading without sealing it and starts reading for this recording; a log
    // that cannot be opened leaves the recording without call context.
    void begin(std::string meetingId, const std::filesystem::path& directory, Date origin);
    // From the capture queue, once per 100 ms block.
    void noteLevels(std::uint8_t mic, std::uint8_t system) { counter_.note(mic, system); }
    // One reading step at the given time (the timer's, or a caller's); with a port that reads
    // in place, the tick is applied before this returns.
    void step(Date at);
    // Whether a tick is reading now.
    bool ticking() const { return ticking_; }
    // Seals the log and waits up to 30 s for its upload; throws the uploader's failure after
    // clearing (the log then stays on disk for recovery).
    Task<void> finish();
    // Seals the log and cancels its upload.
    Task<void> discard();
    // The capture stopped on its own: seals the log, leaves its upload to recovery.
    void audioStopped();

    // The log's last sequence, set when it is sealed and kept until the next begin.
    std::optional<std::int64_t> expectedCallSequence() const { return expectedCallSequence_; }
    bool captionsHintShown() const { return captionsHintShown_; }
    // Whether a recording's log is open.
    bool active() const { return store_ != nullptr; }

    // A roster as logged: names trimmed, empty ones dropped, the user's entries one person
    // named without marks, equal names merged (self when any was), sorted by name
    // (canonically equivalent names being equal).
    static std::vector<CallPerson> settled(const std::vector<CallPerson>& roster);

private:
    static Task<void> searchWindow(std::weak_ptr<CallContext> weak, std::uint64_t epoch);
    static Task<void> tickThere(Executor& home, std::weak_ptr<CallContext> weak,
                                std::uint64_t epoch, std::shared_ptr<CallReading> reader, Date at);
    // Where the readers read: the accessibility port's thread, or none (in place).
    Executor* readExecutor() const;
    void apply(const std::shared_ptr<CallReading>& reader, const CallSample& sample, Date at,
               Date ended);
    // Ends the reader where it reads and lets it go.
    void release(std::shared_ptr<CallReading> reader);
    // Lets the switches held for the recording go, after the readers' own ends.
    void releaseSwitches();
    void clear();
    void resolveWindow();
    void take(std::shared_ptr<CallReading> reader, const std::string& page);
    void detach();
    void seal();
    std::int64_t now(Date at) const;
    Date wallNow() const;
    void readerLine(std::int64_t t, const std::string& page, const std::string& state,
                    std::optional<std::string> source = std::nullopt,
                    std::optional<std::string> reason = std::nullopt);
    void setReaderState(std::int64_t t, const std::string& page, const std::string& state);
    template <typename F> void write(F&& append);

    const Ports ports_;
    Executor& main_;
    const std::shared_ptr<CallReading> injectedReader_;
    // Changes at every clear: a window search or a finish that outlived its recording sees it.
    std::uint64_t epoch_ = 0;
    std::optional<std::string> meetingId_;
    std::optional<Date> origin_;
    std::unique_ptr<CallEventStore> store_;
    std::shared_ptr<CallUploader> uploader_;
    std::shared_ptr<CallReading> reader_;
    // The browsers' switches the readers turned on, held until the recording ends; touched
    // only where the readers run.
    using SwitchHolds = std::vector<std::shared_ptr<void>>;
    std::shared_ptr<SwitchHolds> switchHolds_ = std::make_shared<SwitchHolds>();
    std::unique_ptr<RepeatingTimer> timer_;
    bool resolving_ = false;
    bool ticking_ = false;
    // A cut tick's wait: no tick starts before.
    Date quietUntil_ = Date::min();
    Date nextResolveAt_ = Date::min();
    std::optional<std::vector<CallPerson>> lastRoster_;
    std::optional<Date> lastRosterAt_;
    std::optional<std::vector<std::string>> lastSpeaking_;
    std::optional<Date> lastSpeakingAt_;
    std::optional<std::string> readerState_;
    bool denied_ = false;
    std::set<std::string> openSources_;
    std::map<std::string, std::int64_t> sourceSpeechBase_;
    std::set<std::string> mutedSources_;
    bool blindWritten_ = false;
    CallSpeechCounter counter_;
    std::optional<std::int64_t> expectedCallSequence_;
    bool captionsHintShown_ = false;
};

} // namespace korvu::call
