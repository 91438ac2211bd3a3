// The controller's phases, its triggers, the end of a dictation and the hand-over to recovery.
#include "dictation/DictationController.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "core/text/L.h"
#include "dictation/DictationRecovery.h"
#include "service/LocalAPI.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace korvu::dictation {

namespace LocalAPI = service::LocalAPI;

namespace {

// The parameters are taken by value because a coroutine's frame outlives the caller's temporaries.
// The session is a bare pointer and has to stay valid until the reply.
Task<http::Bytes> callService(service::ApiTransport* session, std::string path, std::string method,
                              std::optional<http::Bytes> body, DictationPorts::Seconds timeout,
                              std::optional<std::string> dictationId) {
    LocalAPI::CallOptions options;
    options.body = std::move(body);
    // Rounded up, so that a positive timeout below one millisecond becomes 1 ms and not 0.
    options.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    options.dictationId = std::move(dictationId);
    options.session = session;
    Task<http::Bytes> request = LocalAPI::call(std::move(path), std::move(method), options);
    http::Bytes reply = co_await request;
    co_return reply;
}

} // namespace

std::string_view DictationController::name(Phase phase) {
    switch (phase) {
    case Phase::idle:
        return "idle";
    case Phase::starting:
        return "starting";
    case Phase::listening:
        return "listening";
    case Phase::finishing:
        return "finishing";
    }
    return "idle";
}

// The controller has to be owned by a shared_ptr: its coroutines call shared_from_this(), which
// throws otherwise.
std::shared_ptr<DictationController> DictationController::make(DictationPorts ports,
                                                               Executor& executor) {
    return std::make_shared<DictationController>(std::move(ports), executor);
}

// Ports left empty get defaults that go through the given session. The lambdas capture the session
// pointer and not the controller, so they do not depend on the controller's lifetime.
DictationController::DictationController(DictationPorts ports, Executor& executor)
    : ports_(std::move(ports)), executor_(&executor) {
    if (!ports_.call) {
        service::ApiTransport* session = ports_.session;
        ports_.call = [session](std::string path, std::string method,
                                std::optional<http::Bytes> body, DictationPorts::Seconds timeout,
                                std::optional<std::string> dictationId) {
            return callService(session, std::move(path), std::move(method), std::move(body),
                               timeout, std::move(dictationId));
        };
    }
    if (!ports_.streamTransport) {
        service::ApiTransport* session = ports_.session;
        ports_.streamTransport = [session](const std::string& id) {
            return DictationStream::defaultTransport(id, session);
        };
    }
    if (ports_.ownProcessId == 0)
        ports_.ownProcessId = static_cast<int>(::getpid());
    startedAt_ = executor_->clock().monotonicNow();
}

std::optional<std::string> DictationController::liveSavedId() const {
    if (!saved_)
        return std::nullopt;
    return saved_->id;
}

DictationController::Date DictationController::now() const {
    return executor_->clock().wallNow();
}

std::string DictationController::message(std::string_view key) const {
    return L::t(key);
}

// The phase is stored before the callback, so a listener that asks the controller sees the new
// one.
void DictationController::setPhase(Phase phase) {
    phase_ = phase;
    if (onPhase)
        onPhase(phase);
}

// While finishing, neither branch applies and the trigger is ignored.
Task<void> DictationController::toggle() {
    // Keeps the controller alive while the coroutine is suspended, which holds only a bare this.
    auto self = shared_from_this();
    if (phase_ == Phase::starting || phase_ == Phase::listening) {
        Task<void> ending = end();
        co_await ending;
    } else if (phase_ == Phase::idle) {
        Task<void> beginning = begin(true);
        co_await beginning;
    }
}

Task<void> DictationController::begin(bool pastes) {
    auto self = shared_from_this();
    if (phase_ != Phase::idle)
        co_return;
    pastes_ = pastes;
    // Set before the first suspension, so a second begin() arriving meanwhile returns at the check
    // above.
    phase_ = Phase::starting;
    startedAt_ = executor_->clock().monotonicNow();
    warnedOfLimit_ = false;
    endedAtLimit_ = false;
    if (onPhase)
        onPhase(Phase::starting);
    // The start runs as a task of its own with its handle in starting_, so that end() and cancel()
    // can wait for the same start.
    TaskHandle<void> handle = spawn(*executor_, start());
    starting_ = handle;
    try {
        co_await handle;
    } catch (const std::exception& error) {
        log_.error(std::string("dictation did not start: ") + error.what());
    }
    // A later dictation may have its own start task by now.
    if (starting_ && starting_.isDone())
        starting_ = {};
}

// Ends a listening dictation, or one still starting once its start is done. The order matters: the
// engine stops, the file closes so that its size is final, the stream is flushed, and only then is
// the service asked to stop. Silence, being offline, a missing stream or a failure leave this path
// early. From the change to finishing on, each exit goes through cleanup(), which brings the phase
// back to idle.
Task<void> DictationController::end() {
    auto self = shared_from_this();
    if (phase_ == Phase::listening && !discarding_) {
        // go on
    } else if (phase_ == Phase::starting && starting_) {
        TaskHandle<void> handle = starting_;
        try {
            co_await handle;
        } catch (const std::exception&) {
            // begin() logs it.
        }
        // Read again after the wait: the start may have failed, or cancel() may have taken the
        // dictation over.
        if (phase_ != Phase::listening || discarding_)
            co_return;
    } else {
        co_return;
    }
    // A sign-out during any of the waits below drops this dictation's outcome.
    const std::int64_t epoch = epoch_;
    setPhase(Phase::finishing);
    stopEngine();

    // The bytes written and whether every write succeeded. It stays empty when there is no audio
    // file, and handOver() then refuses.
    FileResult file;
    if (audioFile_) {
        // This reference keeps the file alive until its close is done, even if the member is reset
        // meanwhile.
        std::shared_ptr<DictationAudioFile> closing = audioFile_;
        Task<std::pair<std::int64_t, bool>> closed = closing->close();
        file = co_await closed;
    }
    if (epoch_ != epoch) {
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }

    // Checked before the offline case, so a silent recording is never handed to recovery;
    // cleanup() removes its saved record.
    if (meter_->peak() < speechThreshold) {
        if (dictationId_) {
            Task<void> deleting = deleteOnService(*dictationId_);
            co_await deleting;
        }
        // The deletion above may have suspended, so the epoch is compared again before anything is
        // shown.
        if (epoch_ == epoch && onMessage)
            onMessage(message("dictation.silent"));
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }

    if (offline_) {
        // Here a file with a failed write is still accepted, while the later hand-overs need a
        // whole one. The message appears only when nothing could be handed over.
        if (!handOver(file, std::nullopt, true) && onMessage)
            onMessage(message("dictation.offline"));
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }

    if (!dictationId_ || !stream_) {
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }
    // Audio still held back has to reach the stream before the flush, or the flush would not cover
    // it. The clear() gives the moved-from buffer a known empty state.
    if (!pending_.empty()) {
        stream_->enqueue(std::move(pending_));
        pending_.clear();
    }
    std::shared_ptr<DictationStream> stream = stream_;
    Task<std::exception_ptr> flushing = stream->flush();
    const std::exception_ptr streamFailure = co_await flushing;
    if (epoch_ != epoch) {
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }
    // If the hand-over is refused, the stop request still goes out, so that what the service did
    // receive may come back as text.
    if (streamFailure && handOver(file, std::nullopt, false)) {
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }

    // Taken once, before the request, so that the saved record and a later hand-over carry the
    // same stop time.
    const Date stoppedAt = SavedDictation::storable(now());
    // A whole file is recorded as finished before the request is sent, so the store already knows
    // its size and stop time while the reply is awaited. After a normal reply cleanup() removes
    // the record.
    if (saved_ && file && file->second) {
        saved_->finished = true;
        saved_->finishedAt = stoppedAt;
        saved_->bytes = file->first;
        saved_->stoppedAt = stoppedAt;
        if (store)
            store->save(*saved_);
    }
    // The error is carried out of the handlers because co_await is not allowed inside a catch
    // block.
    std::exception_ptr error;
    http::Bytes body;
    try {
        Task<http::Bytes> stopping =
            ports_.call("/dictations/" + LocalAPI::pathSegment(*dictationId_) + "/stop", "POST",
                        std::nullopt, stopTimeout, std::nullopt);
        body = co_await stopping;
    } catch (...) {
        error = std::current_exception();
    }
    if (epoch_ != epoch) {
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }
    if (!error) {
        // An unreadable reply is handled like a failed request. The task takes the body by
        // reference, which holds because the body lives in this frame until the task is done.
        Task<void> reading = readStopReply(body);
        try {
            co_await reading;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error && epoch_ == epoch) {
        Task<void> failing = stopFailed(error, file, stoppedAt);
        co_await failing;
    }
    Task<void> cleaning = cleanup();
    co_await cleaning;
}

// Throws when the reply has no text string, which end() passes on to stopFailed(). An empty text
// counts as silence. Any other text is kept, delivered, and followed by one message.
Task<void> DictationController::readStopReply(const http::Bytes& body) {
    auto self = shared_from_this();
    const std::int64_t epoch = epoch_;
    // Malformed JSON gives a discarded value instead of an exception, and fails the object check
    // below.
    const nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!reply.is_object() || !reply.contains("text") || !reply["text"].is_string())
        // The reply may hold the dictated text: it is never quoted.
        throw Error("KorvuDictation", 1, "the service's stop reply could not be read");
    const std::string text = reply["text"].get<std::string>();
    if (text.empty()) {
        if (onMessage)
            onMessage(message("dictation.silent"));
        co_return;
    }
    // A failure string beside the text means that only part was transcribed. That part is still
    // delivered, but the message says so instead of giving the word count.
    const bool complete = !(reply.contains("failure") && reply["failure"].is_string());
    const std::int64_t count = wordCount(text);
    lastText_ = text;
    std::string words;
    if (pastes_) {
        Task<Delivery> delivering = deliver(text);
        const Delivery delivery = co_await delivering;
        // After a change of epoch during the delivery, no message is shown.
        if (epoch_ != epoch)
            co_return;
        switch (delivery) {
        case Delivery::pasted:
            words = L::words(count, true, true);
            break;
        case Delivery::copied:
            words = L::words(count, true, false);
            break;
        case Delivery::held:
            words = L::t("dictation.ready", L::wordCount(count), L::pasteKeys().value_or(""));
            break;
        }
    } else {
        // Without pasting, the text goes to the general pasteboard only.
        ports_.pasteboards->general()->setString(text);
        words = L::words(count, false, false);
    }
    if (!onMessage)
        co_return;
    if (complete)
        onMessage(endedAtLimit_ ? message("dictation.limitReached") + " " + words : words);
    else
        onMessage(message("dictation.cutShort"));
}

// Tries recovery first; the error is logged and shown only when it is not recoverable or the
// hand-over is refused. The error test stands first because handOver() changes state.
Task<void> DictationController::stopFailed(std::exception_ptr error, FileResult file,
                                           Date stoppedAt) {
    if (DictationRecovery::recoverable(error) && handOver(file, stoppedAt, false))
        co_return;
    log_.error("dictation did not finish: " + describe(error));
    if (onMessage)
        onMessage(message(failureKey(error)));
}

// Lasts until cleanup() and gives its notice once. The held-back audio is dropped because end()
// takes the offline branch before it would send any.
void DictationController::goOffline() {
    if (offline_)
        return;
    offline_ = true;
    pending_.clear();
    if (onNotice)
        onNotice(message("dictation.savedOffline"));
}

// Gives the recording to the store as finished and returns true only when the save succeeded. It
// refuses without a saved record, without a file result, for an empty file, and for a file with a
// failed write unless partial is set.
bool DictationController::handOver(const FileResult& file, std::optional<Date> stoppedAt,
                                   bool partial) {
    if (!saved_ || !file || !(file->second || partial) || file->first == 0)
        return false;
    // Changes are made to a copy, so a refused save leaves saved_ as it was for the caller.
    SavedDictation copy = *saved_;
    copy.finished = true;
    copy.finishedAt = SavedDictation::storable(now());
    copy.bytes = file->first;
    copy.stoppedAt = stoppedAt;
    if (!store || !store->save(copy))
        return false;
    // This keeps the record: cleanup() removes the stored one only while saved_ is set.
    saved_.reset();
    audioFile_.reset();
    // The wait announced is the recording's length plus 5, so a recording of 60 seconds passes 65.
    if (onSaved)
        onSaved(L::t("dictation.retrying", L::about(copy.seconds() + 5)));
    return true;
}

// An ordinary end comes here twice, from end() and again from cleanup(), because engine_ is
// released only there. The engine therefore has to bear repeated calls.
void DictationController::stopEngine() {
    if (!engine_)
        return;
    engine_->removeTap();
    engine_->stop();
}

// Drops what belongs to one dictation, including a saved record that was not handed over. Idle is
// set last, because it lets the next begin() in, whose state would otherwise be wiped here.
Task<void> DictationController::cleanup() {
    auto self = shared_from_this();
    stopEngine();
    engine_.reset();
    stream_.reset();
    dictationId_.reset();
    pending_.clear();
    if (saved_) {
        // Copied, since saved_ may change while the file is closing.
        const std::string id = saved_->id;
        // Closed first, so that the queued writes are over before the store removes the record.
        if (std::shared_ptr<DictationAudioFile> closing = audioFile_) {
            Task<std::pair<std::int64_t, bool>> closed = closing->close();
            co_await closed;
        }
        if (store)
            store->remove(id);
    }
    saved_.reset();
    audioFile_.reset();
    offline_ = false;
    uploadLost_ = false;
    meter_->setLevel(0);
    setPhase(Phase::idle);
}

// Takes the id by value because callers pass the one in dictationId_, which may be reset during
// the wait. A failed request is swallowed, so the caller goes on to its clean-up.
Task<void> DictationController::deleteOnService(std::string id) {
    try {
        Task<http::Bytes> deleting =
            ports_.call("/dictations/" + LocalAPI::pathSegment(id), "DELETE", std::nullopt,
                        requestTimeout, std::nullopt);
        co_await deleting;
    } catch (const std::exception&) {
        // A dictation left on the service is deleted by a later orphan clean-up.
    }
}

} // namespace korvu::dictation
