// Housekeeping: deletions ordered by the service, recoveries of unfinished recordings and the
// clean-up of submitted ones. Everything here runs on the main executor; only the folder
// removals and the uploaders' own work run elsewhere.
#include "app/AppDelegate.h"
#include "app/HousekeepingPorts.h"
#include "app/Recording.h"
#include "app/RecordingFinish.h"
#include "audio/NativeDeletion.h"
#include "audio/NativeRecordingArchive.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/async/Await.h"
#include "core/json/JsonReader.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "service/AudioUploadBatch.h"
#include "service/AudioUploader.h"
#include "service/LocalAPI.h"
#include "service/MeetingAudio.h"
#include "service/SessionController.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

namespace korvu {

struct AppDelegate::RecoveryRun {
    std::string recordingId;
    // Set by a deletion or the page's forget request; every step looks at it after its wait.
    bool cancelled = false;
};

namespace {

using audio::RecordingRecovery;
using service::AudioUploader;

constexpr const char* offlineKey = "capture.offline";
constexpr const char* removeFailedKey = "capture.removeFailed";
constexpr const char* recoveryRetryKey = "capture.recoveryRetry";
// Bytes per track of one 100 ms block.
constexpr std::int64_t trackBlockBytes = service::AudioUploadBatch::trackBlockBytes;

// Clears a busy flag on every way out of a pass.
struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

std::string bodyText(const http::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Unsendable recordings are remembered by value, whatever the case of their text.
std::string canonicalId(const std::string& id) {
    std::optional<Uuid> value = Uuid::parse(id);
    return value ? value->lowercased() : id;
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
               std::filesystem::file_type::not_found &&
           !ec;
}

bool isLayoutRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AudioUploader::LayoutRefused&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The audio's last blocks from disk; `held` becomes the bytes per track the service holds.
Task<std::int64_t> recoverAudio(std::shared_ptr<AudioUploader> uploader, audio::AudioLayout layout,
                                std::int64_t expected, std::int64_t wholeBytes,
                                std::int64_t& held) {
    Task<void> finishing = uploader->finish(AudioUploader::ExpectedBytes{expected, wholeBytes});
    co_await finishing;
    // Blocks the service already held beyond the synced ones count as sent.
    Task<AudioUploader::Progress> progress = uploader->progress();
    const AudioUploader::Progress done = co_await progress;
    held = expected;
    if (layout == audio::AudioLayout::tracks)
        held = std::max(expected, done.available * trackBlockBytes);
    co_return held;
}

bool regularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// The reply of GET "/meetings/{id}", as far as the clean-up reads it.
struct MeetingState {
    struct Audio {
        bool complete = false;
    };
    std::string status;
    std::optional<Audio> audio;

    // None when the reply does not decode: no "status" text, an "audio" that is not an object
    // or null, or an "audio" without a Boolean "complete".
    static std::optional<MeetingState> decode(const http::Bytes& body) {
        try {
            const nlohmann::json document = json::JsonReader::parse(bodyText(body));
            const json::JsonReader reader(document);
            reader.requireObject();
            MeetingState state;
            state.status = reader.string("status");
            if (std::optional<json::JsonReader> audio = reader.optionalObject("audio"))
                state.audio = Audio{audio->boolean("complete")};
            return state;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The service holds the meeting's audio completely, or the meeting is gone.
    bool folderMayGo() const {
        return (status == "ready" && audio && audio->complete) || status == "deleted";
    }
};

// Where recording folders are removed: off the main executor.
Executor& removalTarget(Executor* where) {
    return where ? *where : static_cast<Executor&>(ThreadPool::blockingWorkers());
}

// Waits until the uploader's strand has taken every call posted to it so far (its cancel).
// Removes a recording's folder off the main executor and resumes the caller where it was.
Task<void> removeRecording(std::shared_ptr<audio::NativeRecordingArchive> store,
                           std::string recordingId, Executor* where) {
    // Named: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto removal = [store, recordingId] {
        store->remove(recordingId);
        return true;
    };
    bool removed = co_await runOn(removalTarget(where), std::move(removal));
    (void)removed;
}

} // namespace

AppDelegate::HousekeepingPorts& AppDelegate::housekeeping() {
    if (!housekeepingPorts)
        housekeepingPorts = std::make_shared<HousekeepingPorts>();
    return *housekeepingPorts;
}

bool AppDelegate::cancelRecovery(const std::string& recordingId) {
    if (!activeRecoveryRun || !activeRecoveryRecordingId || !activeRecovery ||
        !Uuid::sameValue(*activeRecoveryRecordingId, recordingId))
        return false;
    activeRecoveryRun->cancelled = true;
    activeRecovery->cancel();
    return true;
}

std::shared_ptr<AudioUploader> AppDelegate::cancelCaptureUpload(const std::string& recordingId) {
    if (isRecording() || busy_ || !recording_ || !recording_->uploader() ||
        !recording_->is(recordingId))
        return nullptr;
    recording_->uploader()->cancel();
    return recording_->uploader();
}

Task<void> AppDelegate::stopUploadsOf(std::string recordingId) {
    const std::shared_ptr<AppDelegate> self = shared_from_this();
    if (std::shared_ptr<AudioUploader> recovery = activeRecovery; cancelRecovery(recordingId)) {
        Task<void> taken = recovery->cancellationTaken();
        co_await taken;
    }
    if (std::shared_ptr<AudioUploader> own = cancelCaptureUpload(recordingId)) {
        Task<void> taken = own->cancellationTaken();
        co_await taken;
    }
}

Task<void> AppDelegate::processDeletions() {
    const std::shared_ptr<AppDelegate> self = shared_from_this();
    if (session && !session->signedIn())
        co_return;
    if (deletionBusy || !archive)
        co_return;
    deletionBusy = true;
    ClearOnExit clear{deletionBusy};
    housekeeping();
    const std::shared_ptr<HousekeepingPorts> ports = housekeepingPorts;
    const std::shared_ptr<audio::NativeRecordingArchive> store = archive;
    const auto capturing = [this] { return isRecording() || busy_; };

    service::LocalAPI::CallOptions listing;
    listing.session = ports->transport;
    std::optional<std::vector<audio::NativeDeletion>> orders;
    try {
        Task<http::Bytes> request = service::LocalAPI::call(
            "/devices/" + service::LocalAPI::pathSegment(store->deviceId()) + "/deletions", "GET",
            listing);
        http::Bytes body = co_await request;
        orders = audio::NativeDeletion::decodeList(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    } catch (const Cancelled&) {
        co_return;
    } catch (const std::exception&) {
        // Offline, refused or unreadable: the notice below says so once.
    }
    if (!orders) {
        if (!capturing() && shownBackgroundNotices.insert(offlineKey).second)
            report(L::t(offlineKey), CaptureState::info);
        co_return;
    }
    if (shownBackgroundNotices.erase(offlineKey) > 0 && !capturing())
        report(L::t("capture.ready"), CaptureState::idle);

    for (const audio::NativeDeletion& order : *orders) {
        if (!Uuid::isValid(order.meetingId))
            continue;
        // The recording in progress is never deleted by an order; a later pass handles it.
        if (captures(order.recordingId))
            continue;
        // Stop the uploads of this recording before its folder goes.
        Task<void> stopping = stopUploadsOf(order.recordingId);
        co_await stopping;

        std::optional<std::string> removalError;
        try {
            Task<void> removal = removeRecording(store, order.recordingId, ports->removalExecutor);
            co_await removal;
        } catch (const Cancelled&) {
            co_return;
        } catch (const std::exception& error) {
            removalError = error.what();
        }
        if (removalError) {
            captureLog.error("a recording's audio could not be removed: " + *removalError);
            if (shownBackgroundNotices.insert(removeFailedKey).second)
                report(L::t(removeFailedKey), CaptureState::error);
            continue;
        }
        shownBackgroundNotices.erase(removeFailedKey);

        service::LocalAPI::CallOptions ack;
        ack.session = ports->transport;
        try {
            const nlohmann::json body = {{"deviceId", store->deviceId()},
                                         {"recordingId", order.recordingId}};
            const std::string encoded = body.dump();
            ack.body = http::Bytes(encoded.begin(), encoded.end());
        } catch (const std::exception& error) {
            captureLog.error(std::string("a removal could not be confirmed: ") + error.what());
            continue;
        }
        std::optional<std::string> ackError;
        try {
            Task<http::Bytes> request = service::LocalAPI::call(
                "/meetings/" + service::LocalAPI::pathSegment(order.meetingId) + "/deletion-ack",
                "POST", ack);
            http::Bytes reply = co_await request;
            (void)reply;
        } catch (const Cancelled&) {
            co_return;
        } catch (const std::exception& error) {
            ackError = error.what();
        }
        if (ackError) {
            // The folder is gone; the order, still listed, is answered on a later pass.
            captureLog.error("a removal could not be confirmed: " + *ackError);
            continue;
        }
        if (!capturing())
            report(L::t("capture.removed"), CaptureState::info, MessageKind::success);
    }
}

void AppDelegate::recoveryLine(const std::string& line) {
    if (housekeeping().plainLog)
        housekeeping().plainLog(line);
    else
        plainLog(line);
}

void AppDelegate::noteRecoveryFailure(const std::exception_ptr& error) {
    recoveryLine("Korvu: recovery did not finish: " + describe(error));
    if (!isRecording() && !busy_ && shownBackgroundNotices.empty()) {
        shownBackgroundNotices.insert(recoveryRetryKey);
        report(L::t(recoveryRetryKey), CaptureState::info);
    }
}

void AppDelegate::setAside(const std::string& recordingId, const std::exception_ptr& error) {
    unsendableRecordings.insert(canonicalId(recordingId));
    std::optional<AudioUploader::LayoutRefused::Case> refused;
    try {
        std::rethrow_exception(error);
    } catch (const AudioUploader::LayoutRefused& layout) {
        refused = layout.which();
    } catch (...) {
    }
    // The uploader writes the line of a withdrawn tracks layout itself.
    if (refused == AudioUploader::LayoutRefused::Case::mixedFolder)
        recoveryLine("Korvu: recording " + recordingId +
                     " holds one mixed track for a meeting that takes two; it stays on "
                     "this computer");
    else if (!refused)
        recoveryLine("Korvu: recording " + recordingId + " cannot be finished (" + describe(error) +
                     "); it stays on this computer");
    if (!isRecording())
        report(L::t(recoveryRetryKey), CaptureState::info);
}

Task<bool> AppDelegate::processRecoveries() {
    const std::shared_ptr<AppDelegate> self = shared_from_this();
    if (session && !session->signedIn())
        co_return false;
    if (!archive)
        co_return false;
    if (recoveryBusy || busy_)
        co_return true;
    recoveryBusy = true;
    const std::shared_ptr<audio::NativeRecordingArchive> store = archive;
    bool began = false;
    std::exception_ptr failure;
    try {
        const std::vector<RecordingRecovery> recoveries = store->pendingRecoveries();
        for (const RecordingRecovery& r : recoveries) {
            // The recording being captured, and those set aside for this run.
            if (isRecording() && recording_->is(r.meetingId))
                continue;
            if (unsendableRecordings.contains(canonicalId(r.recordingId)))
                continue;
            Task<void> recovering = recoverRecording(store, r, began);
            co_await recovering;
        }
    } catch (const Cancelled&) {
        // Ended by whoever cancelled it: nothing to say.
    } catch (...) {
        failure = std::current_exception();
    }
    // A step that failed because its recording was being removed ends quietly as well.
    if (failure && !(activeRecoveryRun && activeRecoveryRun->cancelled))
        noteRecoveryFailure(failure);
    recoveryBusy = false;
    activeRecovery.reset();
    activeRecoveryRecordingId.reset();
    activeRecoveryRun.reset();
    co_return began;
}

Task<void> AppDelegate::recoverRecording(std::shared_ptr<audio::NativeRecordingArchive> store,
                                         RecordingRecovery r, bool& began) {
    housekeeping();
    const std::shared_ptr<HousekeepingPorts> ports = housekeepingPorts;
    const std::filesystem::path folder = store->directory(r.recordingId);
    const audio::AudioLayout sourceLayout = r.audioLayout.value_or(audio::AudioLayout::mixed);
    // A folder whose audio cannot be measured (deleted by the user, unreadable) fails only
    // itself: it would otherwise hold back every recording listed after it.
    std::optional<std::int64_t> bytes;
    std::int64_t wholeBytes = 0;
    try {
        bytes = AudioUploader::recoverableBytes(folder, sourceLayout);
        wholeBytes = AudioUploader::wholeBytes(folder, sourceLayout).value_or(0);
    } catch (const std::exception&) {
        noteRecoveryFailure(std::current_exception());
        co_return;
    }
    // Nothing to measure but a regular file: the recording ended before its first whole block
    // (killed early). It is finished empty, as a live finish would be; left as it is, its
    // meeting would stay open on the service for ever.
    if (!bytes && !regularFile(folder / std::string(audio::fileName(sourceLayout)))) {
        unsendableRecordings.insert(canonicalId(r.recordingId));
        recoveryLine("Korvu: recording " + r.recordingId +
                     " has no audio file whose size can be trusted; it stays on this computer");
        co_return;
    }
    const bool empty = !bytes;
    began = true;
    if (!isRecording() && shownBackgroundNotices.empty())
        report(L::t("capture.recovering"), CaptureState::info);

    std::string recordingId = r.recordingId;
    const std::shared_ptr<AudioUploader> uploader = AudioUploader::make(
        r.meetingId, folder / std::string(audio::fileName(sourceLayout)), sourceLayout,
        r.meetingLayout, [store, recordingId] { store->rememberTracks(recordingId); }, {},
        ports->audioTransport,
        ports->uploadExecutor ? *ports->uploadExecutor
                              : static_cast<Executor&>(ThreadPool::background()));
    const auto run = std::make_shared<RecoveryRun>(RecoveryRun{r.recordingId});
    activeRecovery = uploader;
    activeRecoveryRecordingId = r.recordingId;
    activeRecoveryRun = run;

    std::int64_t held = bytes.value_or(0);
    RecordingFinish end;
    end.meetingId = r.meetingId;
    end.audio = [uploader, sourceLayout, expected = held, wholeBytes, &held] {
        return recoverAudio(uploader, sourceLayout, expected, wholeBytes, held);
    };
    if (fileExists(folder / std::string(RecoveryUploads::screenEventsFileName)))
        end.screenLog = [upload = ports->uploads.screenEvents, id = r.meetingId, folder] {
            if (!upload)
                throw Error("KorvuRecovery", 1, "the screen events cannot be sent by this build");
            return upload(id, folder);
        };
    end.callLog = [self = shared_from_this(), ports, id = r.meetingId, folder] {
        return self->recoverCallLog(ports, id, folder);
    };
    end.service = ports->transport;
    end.mark = [store, r] {
        store->mark(r.meetingId, r.recordingId, "submitted", r.audioLayout, r.meetingLayout);
    };
    end.checkpoint = [run] {
        if (run->cancelled)
            throw Cancelled();
    };
    // The audio and the stop may fail for this recording alone: it is set aside and the pass
    // goes on. Any other failure ends the pass.
    std::exception_ptr ownFailure;
    try {
        Task<void> ending = end.run();
        co_await ending;
    } catch (const RecordingFinish::Failed& failed) {
        const bool own =
            (failed.step == RecordingFinish::Step::audio ||
             failed.step == RecordingFinish::Step::stop) &&
            (isLayoutRefusal(failed.error) || AudioUploader::belongsToRecording(failed.error));
        if (!own)
            std::rethrow_exception(failed.error);
        ownFailure = failed.error;
    }
    if (run->cancelled)
        throw Cancelled();
    if (ownFailure) {
        setAside(r.recordingId, ownFailure);
        co_return;
    }
    if (empty && held == 0)
        recoveryLine("Korvu: recording " + r.recordingId +
                     " ended before its first block of audio; its meeting is stopped empty");
    else
        recoveryLine("Korvu: recording " + r.recordingId + " recovered: " +
                     std::to_string((held + trackBlockBytes - 1) / trackBlockBytes) +
                     " blocks of audio are with the service");
    shownBackgroundNotices.erase(recoveryRetryKey);
    if (!isRecording())
        report(L::t("capture.recovered"), CaptureState::info, MessageKind::success);
    co_return;
}

Task<std::optional<std::int64_t>>
AppDelegate::recoverCallLog(std::shared_ptr<HousekeepingPorts> ports, std::string meetingId,
                            std::filesystem::path folder) {
    if (fileExists(folder / std::string(RecoveryUploads::callEventsFileName))) {
        std::optional<std::string> callFailure;
        if (!ports->uploads.callLog) {
            callFailure = "the call log cannot be sent by this build";
        } else {
            try {
                Task<void> sending = ports->uploads.callLog(meetingId, folder);
                co_await sending;
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception& error) {
                callFailure = error.what();
            }
        }
        if (callFailure)
            recoveryLine("Korvu: the call log did not finish uploading: " + *callFailure);
    }
    co_return ports->uploads.expectedCallSequence ? ports->uploads.expectedCallSequence(folder)
                                                  : std::nullopt;
}

Task<void> AppDelegate::processCleanups() {
    const std::shared_ptr<AppDelegate> self = shared_from_this();
    housekeeping();
    const std::shared_ptr<HousekeepingPorts> ports = housekeepingPorts;
    // Expired saved dictations go on every pass, signed in or not.
    if (ports->expireSavedDictations)
        ports->expireSavedDictations(executor().clock().wallNow());
    if (session && !session->signedIn())
        co_return;
    if (cleanupBusy || !archive)
        co_return;
    cleanupBusy = true;
    ClearOnExit clear{cleanupBusy};
    const std::shared_ptr<audio::NativeRecordingArchive> store = archive;

    std::vector<RecordingRecovery> submitted;
    try {
        submitted = store->submittedRecordings();
    } catch (const std::exception&) {
        co_return; // asked again on the next pass
    }
    for (const RecordingRecovery& r : submitted) {
        if (captures(r.recordingId))
            continue;
        if (activeRecoveryRecordingId && Uuid::sameValue(*activeRecoveryRecordingId, r.recordingId))
            continue;
        // Only a meeting id that is a UUID goes into the request's path.
        if (!Uuid::isValid(r.meetingId))
            continue;

        std::optional<MeetingState> state;
        service::LocalAPI::CallOptions options;
        options.session = ports->transport;
        try {
            Task<http::Bytes> request = service::LocalAPI::call(
                "/meetings/" + service::LocalAPI::pathSegment(r.meetingId), "GET", options);
            http::Bytes body = co_await request;
            state = MeetingState::decode(body);
        } catch (const Cancelled&) {
            co_return;
        } catch (const std::exception&) {
            // Offline or refused: silently asked again on the next pass.
        }
        if (!state || !state->folderMayGo())
            continue;
        try {
            Task<void> removal = removeRecording(store, r.recordingId, ports->removalExecutor);
            co_await removal;
        } catch (const Cancelled&) {
            co_return;
        } catch (const std::exception&) {
            // Still "submitted": tried again on the next pass.
        }
    }
}

} // namespace korvu
