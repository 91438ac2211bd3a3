/*
 * Keeps the call log of one recording at a time: who is in the call, who is marked as speaking,
 * the captions, and when the page could be read. begin() opens the log and starts a timer; each
 * step() either looks for the meeting's browser window or lets the current reader take a sample,
 * which apply() turns into log lines and an upload request. Calls into a reader run on the
 * accessibility read executor when there is one, while the context's own state is changed from the
 * main side. Results may therefore arrive late, so `epoch_` and the reader's identity are compared
 * before one is used. seal() stops reading and closes the log, and clear() drops the rest.
 */
#include "call/CallContext.h"

#include "call/MeetSelectors.h"
#include "call/TreeReader.h"
#include "core/Logger.h"
#include "core/async/Await.h"
#include "core/async/Executor.h"
#include "core/async/TaskHandle.h"
#include "core/text/Text.h"
#include "meetings/MeetingDetector.h"
#include "platform/accessibility/Accessibility.h"

#include <algorithm>
#include <utility>

namespace korvu::call {

namespace {

const Logger& callLog() {
    static const Logger log("call");
    return log;
}

// The same limit in speech blocks, the unit in which `counter_` counts.
constexpr std::int64_t blindAfterBlocks = CallContext::blindAfterMs / CallSpeechCounter::blockMs;

// Unique names in ascending order, canonically equivalent names being one.
std::vector<std::string> uniqueSorted(std::vector<std::string> names) {
    // std::unique only joins neighbours, so the names must first be sorted by the same canonical
    // comparison that decides whether two are equal.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return Text::canonicalCompare(a, b) < 0;
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const std::string& a, const std::string& b) {
                                return Text::canonicallyEqual(a, b);
                            }),
                names.end());
    return names;
}

// Tells whether a line can be left out because the same value was written less than `heartbeat`
// ago. It is false when nothing was written yet, when the value differs and when exactly
// `heartbeat` has passed, so an unchanged value is still repeated at that interval.
template <typename T>
bool unchangedWithin(const std::optional<T>& last, const std::optional<CallContext::Date>& lastAt,
                     const T& now, CallContext::Date at) {
    return last && *last == now && lastAt && at - *lastAt < CallContext::heartbeat;
}

} // namespace

// The sources whose speaking names are written as lines of their own. A name from another source
// still counts as activity of that source in apply(), but gives no speaking line.
const std::set<std::string, std::less<>>& CallContext::speakingLineSources() {
    static const std::set<std::string, std::less<>> sources{"tree", "pixels"};
    return sources;
}

// The context has to be owned by a shared_ptr, because the timer, the search and the ticks use
// weak_from_this() and finish() uses shared_from_this().
std::shared_ptr<CallContext> CallContext::make(Ports ports, Executor& main,
                                               std::shared_ptr<CallReading> injectedReader) {
    return std::make_shared<CallContext>(Passkey{}, std::move(ports), main,
                                         std::move(injectedReader));
}

CallContext::CallContext(Passkey, Ports ports, Executor& main,
                         std::shared_ptr<CallReading> injected)
    : ports_(std::move(ports)), main_(main), injectedReader_(std::move(injected)) {}

// The timer goes first, so that no step starts during the teardown. The reader's end and the
// dropping of the holds may be posted; what they need travels in the lambdas, so they can run
// after the context is gone.
CallContext::~CallContext() {
    timer_.reset();
    release(std::move(reader_)); // the reader puts the browser back as it was
    releaseSwitches();
}

Executor* CallContext::readExecutor() const {
    return ports_.accessibility ? ports_.accessibility->readExecutor() : nullptr;
}

void CallContext::releaseSwitches() {
    // Newest first, so that the first switch's own restore is the one that stays.
    auto drop = [holds = std::exchange(switchHolds_, std::make_shared<SwitchHolds>())] {
        while (!holds->empty())
            holds->pop_back();
    };
    if (Executor* home = readExecutor())
        home->post(std::move(drop));
    else
        drop();
}

// Takes the reader over and ends it on the read executor, or at once when there is none. The
// posted lambda keeps the reader alive until end() has run.
void CallContext::release(std::shared_ptr<CallReading> reader) {
    if (!reader)
        return;
    if (Executor* home = readExecutor())
        home->post([reader = std::move(reader)] { reader->end(); });
    else
        reader->end();
}

CallContext::Date CallContext::wallNow() const {
    return main_.clock().wallNow();
}

// Milliseconds since the recording's origin, the time written in each line. Without an origin, or
// for a moment before it, as after the wall clock was set back, the result is 0: 1.5 s after the
// origin gives 1500, 200 ms before it gives 0.
std::int64_t CallContext::now(Date at) const {
    if (!origin_)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - *origin_).count();
    return ms < 0 ? 0 : ms;
}

template <typename F> void CallContext::write(F&& append) {
    if (!store_)
        return;
    try {
        append(*store_);
    } catch (const std::exception& e) {
        // One lost line; the next change is written as usual.
        callLog().log(LogLevel::error, std::string("a call log line was not written: ") + e.what(),
                      "call-line");
    }
}

void CallContext::readerLine(std::int64_t t, const std::string& page, const std::string& state,
                             std::optional<std::string> source, std::optional<std::string> reason) {
    write([&](CallEventStore& store) { store.reader(t, page, state, source, reason); });
}

// Writes a state line only when the state changes, as apply() reports "reading" on each complete
// sample. `readerState_` outlives detach(), so a reader found after a lost one gets its own
// "reading" line.
void CallContext::setReaderState(std::int64_t t, const std::string& page,
                                 const std::string& state) {
    if (readerState_ == state)
        return;
    readerState_ = state;
    readerLine(t, page, state);
}

void CallContext::begin(std::string meetingId, const std::filesystem::path& directory,
                        Date origin) {
    // Ends whatever an earlier recording left behind. The fields reset below are not touched by
    // clear(): the expected sequence has to stay readable after a recording has ended.
    clear();
    meetingId_ = meetingId;
    origin_ = origin;
    expectedCallSequence_.reset();
    captionsHintShown_ = false;
    counter_.reset();
    try {
        store_ = std::make_unique<CallEventStore>(directory, meetingId);
    } catch (const std::exception& e) {
        // Without a store there is no uploader and no timer either, and step(), write() and
        // resolveWindow() return at once, so the recording goes on without a call log.
        callLog().error(std::string("the call log could not be opened: ") + e.what());
        return;
    }
    uploader_ = CallUploader::make(meetingId, directory, ports_.transport,
                                   ports_.uploadExecutor ? *ports_.uploadExecutor
                                                         : ThreadPool::background());
    // Looks for the window now, since the timer's first tick comes only after a whole interval.
    resolveWindow();
    // An injected reader gets no timer; its samples are taken when step() is called from outside.
    if (!injectedReader_) {
        // On the grid, the step shares the main loop's wake-ups with other timers on it.
        timer_ = std::make_unique<RepeatingTimer>(
            main_,
            RepeatingTimer::Options{
                pollInterval, {}, RepeatingTimer::FirstTick::afterInterval, true},
            weak_from_this(), std::function<void(CallContext&)>([](CallContext& self) {
                self.step(self.wallNow());
            }));
    }
}

void CallContext::clear() {
    // Marks searches and ticks still under way as belonging to the past: they compare their epoch
    // when they resume and give up.
    ++epoch_;
    timer_.reset();
    release(std::move(reader_));
    reader_.reset();
    releaseSwitches();
    ticking_ = false;
    quietUntil_ = Date::min();
    meetingId_.reset();
    origin_.reset();
    store_.reset();
    uploader_.reset();
    lastRoster_.reset();
    lastRosterAt_.reset();
    lastSpeaking_.reset();
    lastSpeakingAt_.reset();
    readerState_.reset();
    denied_ = false;
    blindWritten_ = false;
    resolving_ = false;
    openSources_.clear();
    sourceSpeechBase_.clear();
    mutedSources_.clear();
    nextResolveAt_ = Date::min();
}

// Makes a reader the current one and starts it where the readers run. Two readers of one browser
// can return the same hold, so it is added only if the list lacks it. The list is shared with the
// lambda, so a hold still ends up in this recording's list if a new one has replaced it in the
// meantime.
void CallContext::take(std::shared_ptr<CallReading> reader, const std::string& page) {
    const std::int64_t t = now(wallNow());
    reader_ = std::move(reader);
    // The browser's switch stays on to the recording's end: a browser that has only just been
    // switched on needs time to come onto the bus, more than one reader may have. The holds
    // live where the readers run, as setting the switch back is a read of the bus.
    auto begin = [reader = reader_, holds = switchHolds_] {
        reader->begin();
        if (std::shared_ptr<void> hold = reader->switchHold();
            hold && std::find(holds->begin(), holds->end(), hold) == holds->end())
            holds->push_back(std::move(hold));
    };
    if (Executor* home = readExecutor())
        home->post(std::move(begin));
    else
        begin();
    setReaderState(t, page, "reading");
}

// Gives the context a reader if it may have one. After a denial nothing is searched until clear()
// resets the flag. One search runs at a time, and the next may start `rewindowInterval` after the
// start of the last, not after its end. An injected reader skips the waiting and is taken again on
// the step after it was lost.
void CallContext::resolveWindow() {
    if (reader_ || denied_ || !store_)
        return;
    if (injectedReader_) {
        take(injectedReader_, injectedReader_->page());
        return;
    }
    const Date now = wallNow();
    if (resolving_ || now < nextResolveAt_)
        return;
    resolving_ = true;
    nextResolveAt_ = now + rewindowInterval;
    spawn(main_, searchWindow(weak_from_this(), epoch_));
}

Task<void> CallContext::searchWindow(std::weak_ptr<CallContext> weak, std::uint64_t epoch) {
    std::shared_ptr<CallContext> self = weak.lock();
    if (!self)
        co_return;
    // Refers into the context, so it must not be used once `self` has been reset below; what the
    // wait needs is copied first.
    const Ports& ports = self->ports_;
    if (!ports.windows || !ports.permissions || !ports.accessibility) {
        self->resolving_ = false;
        co_return;
    }
    // Held by the search itself, so that the context is not.
    const std::shared_ptr<platform::OnScreenWindows> windows = ports.windows;
    const std::shared_ptr<const platform::Permissions> permissions = ports.permissions;
    self.reset();
    std::vector<meetings::MeetingWindow> found =
        co_await meetings::MeetingDetector::meetingWindows(*permissions, *windows);
    // With another epoch `resolving_` is left as it is: clear() has already reset it, and a search
    // of the newer recording may have set it again.
    self = weak.lock();
    // Another recording, or a reader taken meanwhile: this search is over.
    if (!self || self->epoch_ != epoch)
        co_return;
    if (self->reader_) {
        self->resolving_ = false;
        co_return;
    }
    const auto& browsers = meetings::MeetingDetector::meetingBrowserBundleIds();
    const meetings::MeetingWindow* candidate = nullptr;
    std::optional<std::string> page;
    // The first window of a known browser whose title names a meeting page wins. `candidate`
    // points into `found`, which therefore has to stay unchanged until the reader has been made.
    for (const auto& window : found) {
        if (!browsers.contains(window.bundleId))
            continue;
        page = meetings::MeetingDetector::page(window.title);
        if (page) {
            candidate = &window;
            break;
        }
    }
    if (!candidate) {
        self->resolving_ = false;
        co_return;
    }
    // Asked only after a meeting window was found, so a "denied" line names the page that could
    // not be read. When there is trust but no reader comes back, the search is simply repeated
    // later.
    if (self->ports_.accessibility->isProcessTrusted()) {
        std::shared_ptr<CallReading> reader =
            self->ports_.readers ? self->ports_.readers(*candidate, *page) : nullptr;
        if (reader)
            self->take(std::move(reader), *page);
    } else {
        self->denied_ = true;
        self->setReaderState(self->now(self->wallNow()), *page, "denied");
    }
    self->resolving_ = false;
}

// One beat of the recording: without a reader it searches, with one it takes a sample. A step is
// skipped while the last tick is still running or the application is being given a rest after a
// cut sample.
void CallContext::step(Date at) {
    if (!store_)
        return;
    if (!reader_) {
        resolveWindow();
        return;
    }
    if (ticking_ || at < quietUntil_)
        return;
    if (Executor* home = readExecutor()) {
        ticking_ = true;
        spawn(main_, tickThere(*home, weak_from_this(), epoch_, reader_, at));
        return;
    }
    // A copy, because apply() may call detach(), which empties `reader_` while the reader passed
    // in is still needed.
    const std::shared_ptr<CallReading> reader = reader_;
    // `at` may be any time the caller chose, so the length of the tick is measured on the wall
    // clock and added to it.
    const Date started = wallNow();
    const CallSample sample = reader->tick();
    apply(reader, sample, at, at + (wallNow() - started));
}

// Takes its arguments by value, as they have to last across the wait. The context is held weakly,
// so a slow read does not keep it alive. If the tick throws, the error is logged, the reader stays
// and a later step tries again.
Task<void> CallContext::tickThere(Executor& home, std::weak_ptr<CallContext> weak,
                                  std::uint64_t epoch, std::shared_ptr<CallReading> reader,
                                  Date at) {
    std::optional<CallSample> sample;
    try {
        auto read = [reader] { return reader->tick(); };
        sample = co_await runOn(home, std::move(read));
    } catch (const std::exception& e) {
        callLog().error(std::string("a call reader tick failed: ") + e.what());
    }
    const std::shared_ptr<CallContext> self = weak.lock();
    // The recording ended, or this reader was let go, while it read: nothing of it is kept.
    if (!self || self->epoch_ != epoch || self->reader_ != reader)
        co_return;
    // Cleared here only for the reader that is still current. clear(), detach() and seal() clear
    // it when they let a reader go, and by now it may belong to a tick of the next one.
    self->ticking_ = false;
    if (sample)
        self->apply(reader, *sample, at, self->wallNow());
}

// Turns one sample into log lines. The order matters: sources are closed, unmuted and opened
// first, then names seen in this sample move their source's base forward, and only afterwards is
// it checked which sources have been silent too long. `ended` is when the tick finished and serves
// to measure how long it took.
void CallContext::apply(const std::shared_ptr<CallReading>& reader, const CallSample& sample,
                        Date at, Date ended) {
    if (!store_)
        return;
    // The rest is as long as the tick was: one begun at 10.0 s and ended at 10.8 s keeps steps
    // away until 11.6 s.
    if (sample.cut) {
        // Partial, so not written; the application is asked half as often while it stays slow.
        quietUntil_ = ended + (ended - at);
        return;
    }
    // Compared at the end to learn whether this sample wrote anything worth uploading.
    const std::int64_t before = store_->sequence();
    const std::int64_t t = now(at);
    const std::string page = reader->page();

    // Losing the page lets the reader go but keeps the log open, so later steps search for a
    // window again. A denial also sets `denied_`, which stops that search.
    if (sample.status == CallReaderStatus::lost) {
        setReaderState(t, page, "lost");
        detach();
    } else if (sample.status == CallReaderStatus::denied) {
        denied_ = true;
        setReaderState(t, page, "denied");
        detach();
    } else {
        setReaderState(t, page, "reading");
        const std::set<std::string> present(sample.sources.begin(), sample.sources.end());
        const std::string speakingSource = sample.speakingSource.value_or(reader->speakingSource());
        // The sources that produced something in this sample: a caption, or at least one speaking
        // name. An empty list of names is no sign that the source works.
        std::set<std::string> active;
        if (sample.caption)
            active.insert("captions");
        if (sample.speaking && !sample.speaking->empty())
            active.insert(speakingSource);

        // Goes over a copy, as entries are erased from `openSources_` inside the loop. A source
        // hidden this way is not muted, so it opens again as soon as it is back on the page.
        for (const std::string& source : std::set<std::string>(openSources_)) {
            if (present.contains(source))
                continue;
            readerLine(t, page, "blind", source, "source_hidden");
            openSources_.erase(source);
            sourceSpeechBase_.erase(source);
        }
        // A source muted for giving no names is allowed back once it gives one; the loop below
        // then opens it with a new "reading" line.
        for (const std::string& source : active)
            mutedSources_.erase(source);
        for (const std::string& source : present) {
            if (openSources_.contains(source) || mutedSources_.contains(source))
                continue;
            readerLine(t, page, "reading", source);
            openSources_.insert(source);
            sourceSpeechBase_[source] = counter_.speechBlocks();
        }
        // The silence of a source is counted from its last sign of activity, so its base moves up
        // to the present count.
        for (const std::string& source : active)
            if (openSources_.contains(source))
                sourceSpeechBase_[source] = counter_.speechBlocks();

        // A roster that was not read writes nothing, while an empty one is a value like any other.
        // settled() puts both sides of the comparison in one order, so people merely changing
        // places on the page is no change.
        if (sample.roster) {
            std::vector<CallPerson> roster = settled(*sample.roster);
            if (!unchangedWithin(lastRoster_, lastRosterAt_, roster, at)) {
                write([&](CallEventStore& store) { store.roster(t, roster, page); });
                lastRoster_ = std::move(roster);
                lastRosterAt_ = at;
            }
        }
        // An empty list is written too when names came before it, which is how the log learns that
        // nobody is marked any more.
        if (sample.speaking && speakingLineSources().contains(speakingSource)) {
            std::vector<std::string> names = uniqueSorted(*sample.speaking);
            if (!unchangedWithin(lastSpeaking_, lastSpeakingAt_, names, at)) {
                write([&](CallEventStore& store) { store.speaking(t, names, speakingSource); });
                lastSpeaking_ = std::move(names);
                lastSpeakingAt_ = at;
            }
        }
        if (sample.caption)
            write([&](CallEventStore& store) { store.caption(t, *sample.caption); });

        const std::int64_t count = counter_.speechBlocks();
        // A source goes blind when `blindAfterBlocks` of speech have passed since its base: with a
        // base of 100 blocks, that is when the count reaches 100 + `blindAfterBlocks`. A source
        // without a base counts as having heard nothing yet.
        for (const std::string& source : std::set<std::string>(openSources_)) {
            const auto base = sourceSpeechBase_.find(source);
            if (count - (base == sourceSpeechBase_.end() ? count : base->second) < blindAfterBlocks)
                continue;
            readerLine(t, page, "blind", source, "no_names_marked");
            openSources_.erase(source);
            sourceSpeechBase_.erase(source);
            // The source is still on the page, so without this the next sample would open it again
            // at once.
            mutedSources_.insert(source);
            blindWritten_ = true;
        }
        // Covers a call in which no source is open at all; here the speech counts from the start
        // of the recording.
        const bool longSpeechUnread =
            openSources_.empty() && count * CallSpeechCounter::blockMs >= blindAfterMs;
        // Shown at most once per recording, and only when the last roster is large enough for
        // missing names to matter. The flag is set even if no one is there to show the hint.
        if (!captionsHintShown_ && (longSpeechUnread || blindWritten_) && lastRoster_ &&
            lastRoster_->size() >= hintMinimumRoster) {
            captionsHintShown_ = true;
            if (ports_.showCaptionsHint)
                ports_.showCaptionsHint();
        }
    }

    if (store_ && store_->sequence() != before) {
        // The posted lambda has its own share of the uploader, so the request still gets through
        // if clear() runs first.
        main_.post([uploader = uploader_] {
            if (uploader)
                uploader->enqueue();
        });
    }
}

// Lets the reader go in the middle of a recording. The store, the uploader, the switch holds and
// the muted sources stay; the last roster and names are forgotten, so that the next reader's first
// ones are written even if they are the same.
void CallContext::detach() {
    release(std::move(reader_));
    reader_.reset();
    ticking_ = false;
    openSources_.clear();
    sourceSpeechBase_.clear();
    lastRoster_.reset();
    lastRosterAt_.reset();
    lastSpeaking_.reset();
    lastSpeakingAt_.reset();
}

// Stops the reading and closes the log, but leaves the uploader for finish() or discard() to deal
// with. A log that fails to close is only reported, so that the callers can carry on with their
// own steps.
void CallContext::seal() {
    timer_.reset();
    release(std::move(reader_));
    reader_.reset();
    ticking_ = false;
    openSources_.clear();
    sourceSpeechBase_.clear();
    // Copied out of the store because clear() destroys it, while this number has to remain
    // available afterwards.
    expectedCallSequence_ = store_ ? store_->expectedCallSequence() : std::nullopt;
    if (store_) {
        try {
            store_->finish();
        } catch (const std::exception& e) {
            callLog().error(std::string("the call log did not close: ") + e.what());
        }
    }
}

// Ends the recording and waits until the uploader is done. `self` keeps the context alive during
// the wait, and the local `uploader` stays valid if a new recording replaces the member.
Task<void> CallContext::finish() {
    const std::shared_ptr<CallContext> self = shared_from_this();
    seal();
    const std::uint64_t epoch = epoch_;
    const std::shared_ptr<CallUploader> uploader = uploader_;
    // An upload error is kept until the context has been cleared and is then passed on to whoever
    // awaits this task.
    std::exception_ptr failure;
    if (uploader) {
        uploader->enqueue();
        try {
            Task<void> sending = uploader->finish();
            co_await sending;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A recording begun meanwhile is not this one's to clear.
    if (epoch_ == epoch)
        clear();
    if (failure)
        std::rethrow_exception(failure);
}

// Ends the recording without waiting for an upload: the uploader is cancelled before clear() drops
// it.
Task<void> CallContext::discard() {
    seal();
    if (uploader_)
        uploader_->cancel();
    clear();
    co_return;
}

// Closes the log and clears the context at once, neither waiting for the uploader nor cancelling
// it.
void CallContext::audioStopped() {
    seal();
    clear();
}

// Two passes are needed because a bare "You" may come before the entry that has the name. From
// "You", "Ada (You)" and "Bob" the first pass collects the self name "Ada"; the second turns both
// self entries into "Ada" and returns Ada, marked as self, and Bob.
std::vector<CallPerson> CallContext::settled(const std::vector<CallPerson>& roster) {
    // A page shows the user more than once ("You" on a tile and "Ada (You)" in the list, or a
    // tile's name and the list's "Ada (You)"): self entries of one name without their marks
    // are one person, and a bare "You" beside a single such name is that person too.
    std::vector<std::string> selfNames;
    for (const CallPerson& person : roster) {
        if (!person.isSelf)
            continue;
        const std::string name = Text::trimmingWhitespaceAndNewlines(person.name);
        if (MeetSelectors::contains(MeetSelectors::selfLabels, name))
            continue;
        std::string key = TreeReader::stripMarks(name);
        if (key.empty())
            continue;
        if (std::none_of(selfNames.begin(), selfNames.end(), [&](const std::string& known) {
                return Text::canonicallyEqual(known, key);
            }))
            selfNames.push_back(std::move(key));
    }
    // With two or more different self names nothing tells which of them a bare "You" means, so it
    // stays as it is. A name that consists of marks alone is kept too instead of becoming empty.
    const auto selfName = [&](const std::string& name) -> std::string {
        if (MeetSelectors::contains(MeetSelectors::selfLabels, name))
            return selfNames.size() == 1 ? selfNames.front() : name;
        const std::string key = TreeReader::stripMarks(name);
        return key.empty() ? name : key;
    };

    std::vector<CallPerson> out;
    for (const CallPerson& person : roster) {
        std::string name = Text::trimmingWhitespaceAndNewlines(person.name);
        if (person.isSelf)
            name = selfName(name);
        if (name.empty())
            continue;
        // Also joins a self entry with an ordinary one of the same name; the person counts as self
        // if either entry did.
        auto same = std::find_if(out.begin(), out.end(), [&](const CallPerson& p) {
            return Text::canonicallyEqual(p.name, name);
        });
        if (same != out.end())
            same->isSelf = same->isSelf || person.isSelf;
        else
            out.push_back({std::move(name), person.isSelf});
    }
    // A fixed order makes rosters comparable from one sample to the next, which unchangedWithin()
    // depends on.
    std::stable_sort(out.begin(), out.end(), [](const CallPerson& a, const CallPerson& b) {
        return Text::canonicalCompare(a.name, b.name) < 0;
    });
    return out;
}

} // namespace korvu::call
