// The controller's microphone side: the start, the tap, the collection of converted audio and
// its framing for the stream.
#include "audio/AudioDevices.h"
#include "core/Error.h"
#include "core/http/HttpError.h"
#include "core/uuid/Uuid.h"
#include "dictation/DictationController.h"
#include "dictation/DictationRecovery.h"
#include "dictation/PCMDownsampler.h"

#include <nlohmann/json.hpp>

namespace korvu::dictation {

namespace {

// Starts a dictation from the microphone and carries its audio to the service. start() asks for
// access, installs the tap, starts the engine and then opens the dictation with a request, while
// the tap converts buffers, writes them to the saved copy and posts them to append(). Bytes
// collect in pending_ until the phase is listening, when sendReadyFrames() cuts them into frames
// for stream_. If the service is not reached but the saved copy is complete, the dictation goes on
// offline.
bool urlLoadingError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.domain() == http::errorDomain;
    } catch (...) {
        return false;
    }
}

} // namespace

// What the tap's callback holds: nothing of the controller but a weak reference.
struct DictationController::Tap {
    std::shared_ptr<audio::LevelMeter> meter;
    std::unique_ptr<PCMDownsampler> downsampler;
    std::shared_ptr<DictationAudioFile> file;
    std::weak_ptr<DictationController> controller;
    Executor* executor = nullptr;

    void operator()(const platform::AudioInput::Buffer& buffer) {
        if (buffer.samples && buffer.frames > 0 && buffer.format.channels > 0)
            meter->update(buffer.samples, buffer.frames, buffer.format.channels);
        http::Bytes converted = downsampler->convert(buffer);
        if (file && !converted.empty())
            file->write(converted);
        // The controller is locked on the executor, not here, so a buffer that outlives it is
        // dropped. An empty conversion is posted too, and append() still checks the time limit
        // then.
        executor->post([weak = controller, data = std::move(converted)]() mutable {
            if (auto self = weak.lock())
                self->append(std::move(data));
        });
    }
};

Task<void> DictationController::start() {
    // Keeps the controller alive across the suspensions below, even if its owner lets go of it
    // meanwhile.
    auto self = shared_from_this();
    Task<bool> asking = ports_.audioInput->requestAccess();
    const bool granted = co_await asking;
    if (!granted) {
        if (onMessage)
            onMessage(message("dictation.microphone"));
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }

    std::unique_ptr<platform::AudioInput::Engine> engine = ports_.audioInput->makeEngine();
    if (std::shared_ptr<platform::AudioDeviceDirectory> devices = ports_.audioInput->devices())
        if (std::optional<std::string> id = audio::AudioDevices::connected(*devices, microphone))
            if (std::optional<platform::AudioDeviceNumber> number =
                    audio::AudioDevices::number(*devices, *id))
                // When it cannot be set the system's default input is used.
                engine->setDevice(*number);

    // Errors are carried in a variable because C++ does not allow co_await inside a catch block,
    // and cleanup() has to be awaited.
    std::exception_ptr microphoneError;
    auto tap = std::make_shared<Tap>();
    const std::optional<platform::AudioInput::Format> format = engine->inputFormat();
    if (format)
        tap->downsampler = PCMDownsampler::make(*format);
    if (!tap->downsampler) {
        microphoneError = std::make_exception_ptr(
            Error("KorvuAudio", 22, "no converter for the microphone's format"));
    } else {
        // Reset before the tap exists, because append() already collects audio while the phase is
        // starting. What is spoken during the service request waits in pending_.
        pending_.clear();
        meter_->setPeak(0);
        if (store) {
            std::optional<DictationStore::Begun> begun =
                store->begin(account ? account() : std::nullopt, pastes_, now());
            if (begun) {
                saved_ = std::move(begun->record);
                audioFile_ = std::move(begun->audio);
                std::weak_ptr<DictationController> weak = weak_from_this();
                Executor* executor = executor_;
                // The failure is passed to the executor before any controller state is read. The
                // notice is limited to offline listening, where the copy is what the dictation
                // relies on; online, the stream still carries the audio.
                audioFile_->setOnFailure([weak, executor] {
                    executor->post([weak] {
                        auto me = weak.lock();
                        if (me && me->offline_ && me->phase_ == Phase::listening && me->onNotice)
                            me->onNotice(me->message("dictation.copyFull"));
                    });
                });
            }
        }
        // The tap is filled in before installTap(), since its callback uses these fields without
        // checking the meter, downsampler or executor for null.
        tap->meter = meter_;
        tap->file = audioFile_;
        tap->controller = weak_from_this();
        tap->executor = executor_;
        engine->installTap(tapFrames,
                           [tap](const platform::AudioInput::Buffer& buffer) { (*tap)(buffer); });
        // An input that goes away mid-dictation ends it as the user's end would: what was
        // heard is still turned into text.
        engine->setOnInterruption([weak = weak_from_this(), executor = executor_,
                                   which = engine.get()](std::exception_ptr error) {
            executor->post([weak, which, error] {
                if (auto self = weak.lock())
                    self->microphoneStopped(which, error);
            });
        });
        try {
            engine->start();
        } catch (...) {
            microphoneError = std::current_exception();
            engine->removeTap();
        }
    }
    if (microphoneError) {
        log_.error("the microphone did not start: " + describe(microphoneError));
        if (onMessage)
            onMessage(message("dictation.microphoneFailed"));
        Task<void> cleaning = cleanup();
        co_await cleaning;
        co_return;
    }
    engine_ = std::move(engine);
    // The limit counts from here, so time spent waiting for the service's reply is part of it.
    startedAt_ = executor_->clock().monotonicNow();

    // With a saved record, this id is stored before the request goes out and is sent along with
    // it. If the reply is lost, the record still holds an id to ask the service about.
    const std::string localId = Uuid::random().lowercased();
    if (saved_) {
        saved_->serverIds = {localId};
        if (store)
            store->save(*saved_);
    }
    const std::string requestBody = R"({"mode":"live"})";
    std::exception_ptr serviceError;
    std::string id;
    try {
        Task<http::Bytes> opening = ports_.call(
            "/dictations", "POST", http::Bytes(requestBody.begin(), requestBody.end()),
            requestTimeout, saved_ ? std::optional<std::string>(localId) : std::nullopt);
        const http::Bytes reply = co_await opening;
        // With exceptions turned off, malformed JSON gives a discarded value, which fails
        // is_object() and ends in the same error as a missing, non-string or empty id.
        const nlohmann::json parsed =
            nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
        if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_string() ||
            parsed["id"].get<std::string>().empty())
            throw Error("KorvuDictation", 2, "the service's start reply could not be read");
        id = parsed["id"].get<std::string>();
    } catch (...) {
        serviceError = std::current_exception();
    }
    if (serviceError) {
        Task<void> failing = startFailed(serviceError);
        co_await failing;
        co_return;
    }

    stream_ = std::make_shared<DictationStream>(DictationStream::defaultGiveUpAfter,
                                                ports_.streamTransport(id), *executor_);
    dictationId_ = id;
    // The service's id wins: if it differs from the local one, it replaces it in the record.
    if (saved_ && id != localId) {
        saved_->serverIds = {id};
        if (store)
            store->save(*saved_);
    }
    phase_ = Phase::listening;
    if (!discarding_ && onPhase)
        onPhase(Phase::listening);
    // Sends what was collected during the start; until the phase became listening,
    // sendReadyFrames() returned at once.
    sendReadyFrames();
}

// Chooses between going on offline and giving up. With a complete saved copy, a 503 goes offline,
// while a 403 reports the failure and cleans up, as does any error without such a copy.
Task<void> DictationController::startFailed(std::exception_ptr error) {
    if (saved_ && audioFile_ && !audioFile_->incomplete() &&
        DictationRecovery::unreachable(error)) {
        goOffline();
        phase_ = Phase::listening;
        if (!discarding_ && onPhase)
            onPhase(Phase::listening);
        sendReadyFrames();
        co_return;
    }
    log_.error("dictation did not start: " + describe(error));
    if (onMessage)
        onMessage(
            message(urlLoadingError(error) ? "dictation.startOffline" : "dictation.startFailed"));
    Task<void> cleaning = cleanup();
    co_await cleaning;
}

void DictationController::microphoneStopped(const platform::AudioInput::Engine* engine,
                                            const std::exception_ptr& error) {
    // Drops reports from an engine that is no longer the current one, and reports that arrive in
    // any other phase.
    if (!engine_ || engine_.get() != engine ||
        (phase_ != Phase::starting && phase_ != Phase::listening))
        return;
    log_.error("the microphone stopped: " + describe(error));
    spawn(*executor_, end());
}

void DictationController::append(http::Bytes data) {
    if (phase_ != Phase::starting && phase_ != Phase::listening)
        return;
    // Offline audio is not queued here; the tap has already handed it to the file.
    if (!offline_)
        pending_.insert(pending_.end(), data.begin(), data.end());
    sendReadyFrames();
    if (phase_ == Phase::listening)
        applyLimit();
}

void DictationController::sendReadyFrames() {
    if (phase_ != Phase::listening || offline_ || !stream_)
        return;
    // uploadLost_ makes the reaction to a failed stream happen once. The switch to offline needs a
    // complete copy, since it has to supply the audio.
    if (stream_->failure() && !uploadLost_) {
        uploadLost_ = true;
        if (saved_ && audioFile_ && !audioFile_->incomplete()) {
            goOffline();
            return;
        }
    }
    std::size_t taken = 0;
    // Whole frames leave and the remainder waits for more audio: with two and a half frames
    // pending, two are queued and half a frame stays. The subtraction cannot wrap, because taken
    // grows only by bytes known to be there.
    while (pending_.size() - taken >= frameBytes) {
        // Each frame is its own copy, so `pending_` can shrink without touching it.
        stream_->enqueue(
            http::Bytes(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                        pending_.begin() + static_cast<std::ptrdiff_t>(taken + frameBytes)));
        taken += frameBytes;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

// Called as audio arrives while listening, so the two flags keep the warning and the end from
// repeating. A late call past the limit can do both at once.
void DictationController::applyLimit() {
    const auto elapsed = executor_->clock().monotonicNow() - startedAt_;
    if (elapsed >= limit - limitWarning && !warnedOfLimit_) {
        warnedOfLimit_ = true;
        if (onNotice)
            onNotice(message("dictation.oneMinuteLeft"));
    }
    if (elapsed >= limit && !endedAtLimit_) {
        endedAtLimit_ = true;
        spawn(*executor_, end());
    }
}

} // namespace korvu::dictation
