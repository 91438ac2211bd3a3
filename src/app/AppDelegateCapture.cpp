// The capture flow: the toggle, the start, the finish, the discard, the interruption and the
// watch over a running recording (microphone, stream replacement, three-hour limit).
#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/CaptureBar.h"
#include "app/CaptureLimits.h"
#include "app/CapturePorts.h"
#include "app/RecordingFinish.h"
#include "audio/AudioDevices.h"
#include "audio/AudioSink.h"
#include "audio/NativeRecordingArchive.h"
#include "audio/TimelineMixer.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/async/TaskHandle.h"
#include "core/http/HttpError.h"
#include "core/text/L.h"
#include "meetings/WorkspacePage.h"
#include "platform/app/ProcessActivity.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/displays/ShareableContent.h"
#include "platform/permissions/Permissions.h"
#include "platform/web/WorkspaceWebView.h"
#include "screen/ScreenContext.h"
#include "service/AudioUploader.h"
#include "service/LocalAPI.h"
#include "service/MeetingAudio.h"
#include "service/SessionController.h"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

namespace korvu {

using audio::AudioLayout;
using platform::CaptureStream;
using platform::media::OutputType;
using Bar = AppDelegate::CaptureBar;

namespace {

// What every end of a recording clears: the stream, the start, the limit watch and the
// activity that kept the machine awake.
void endRecording(AppDelegate& delegate) {
    delegate.stream.reset();
    delegate.recordingStartedAt.reset();
    if (delegate.limitTimer) {
        delegate.limitTimer->stop();
        delegate.limitTimer.reset();
    }
    delegate.recordingActivity.reset();
}

// The capture flow's own failures (domain of errors it throws itself).
constexpr const char* captureErrorDomain = "KorvuCapture";

// A failure of the HTTP client itself: no connection, a time-out and the like.
bool isURLLoadingError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.domain() == http::errorDomain;
    } catch (...) {
        return false;
    }
}

std::string recordingId(const std::optional<std::filesystem::path>& directory) {
    return directory ? directory->filename().string() : std::string();
}

// Runs a script in the page and resumes with its error text, none when it ran.
TaskHandle<std::optional<std::string>> evaluate(platform::WorkspaceWebView& view,
                                                std::string script) {
    auto state = std::make_shared<detail::HandleState<std::optional<std::string>>>();
    view.evaluateScript(std::move(script), platform::WorkspaceWebView::ScriptResult(
                                               [state](std::optional<nlohmann::json>,
                                                       std::optional<std::string> error) {
                                                   state->setValue(std::move(error));
                                               }));
    return TaskHandle<std::optional<std::string>>(std::move(state));
}

bool barConnecting(const std::shared_ptr<Bar>& bar) {
    return bar && bar->state() == Bar::State::connecting;
}

AppDelegate::CapturePorts& capturePortsOf(AppDelegate& delegate) {
    auto& ports = delegate.capturePorts;
    if (!ports || !ports->permissions || !ports->shareableContent || !ports->screenCapture) {
        AppDelegate::CapturePorts given = ports ? *ports : AppDelegate::CapturePorts{};
        given.desktop = given.desktop || onDesktop(delegate.ports().application);
        ports = std::make_shared<AppDelegate::CapturePorts>(
            AppDelegate::CapturePorts::completed(std::move(given)));
    }
    return *ports;
}

// The toggle's task: the finish when a stream runs, else the start and its outcome. A Stop whose
// recording an interruption ended before the task ran starts nothing: nobody asked to record.
Task<void> captureToggleTask(std::shared_ptr<AppDelegate> self, bool stopping) {
    if (self->stream) {
        Task<void> finishing = self->finishCapture();
        co_await finishing;
        co_return;
    }
    if (stopping) {
        self->busy = false;
        co_return;
    }
    std::exception_ptr failure;
    try {
        Task<void> starting = self->startCapture();
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (!self->stream && barConnecting(self->captureBar))
            self->captureBar->applyIdle();
        self->busy = false;
        co_return;
    }
    self->captureLog.error("a recording did not start: " + describe(failure));
    if (barConnecting(self->captureBar))
        self->captureBar->applyAttention(L::t("bar.recordFailed"));
    self->report(L::t(isURLLoadingError(failure) ? "capture.startOffline" : "capture.startFailed"),
                 AppDelegate::CaptureState::error);
    self->busy = false;
}

// Removes a recording's manifest, then its folder, off the main thread; what went wrong, empty
// when nothing of the folder is left.
Task<std::string> removeRecording(std::shared_ptr<audio::NativeRecordingArchive> archive,
                                  std::string folder) {
    if (!archive || folder.empty())
        co_return std::string("no recording folder");
    // Named first: GCC 12 destroys a lambda temporary of a co_await expression twice.
    auto removal = [archive, folder]() -> std::string {
        std::string failure;
        auto add = [&failure](const std::string& text) {
            failure += (failure.empty() ? "" : "; ") + text;
        };
        try {
            const std::filesystem::path path = archive->directory(folder);
            std::error_code ec;
            std::filesystem::remove(path / audio::NativeRecordingArchive::manifestName, ec);
            if (ec)
                add("its manifest: " + ec.message());
            try {
                archive->remove(folder);
            } catch (const std::exception& error) {
                add(error.what());
            }
            const std::filesystem::file_status left = std::filesystem::symlink_status(path, ec);
            if (left.type() == std::filesystem::file_type::not_found)
                return std::string(); // gone, whatever the manifest's removal said
            add(ec ? ec.message() : std::string("the folder is still there"));
        } catch (const std::exception& error) {
            add(error.what());
        }
        return failure;
    };
    std::string problem = co_await blocking(removal);
    co_return problem;
}

// The meeting's discard on the service; its failure, none when the service took it.
Task<std::exception_ptr> discardMeeting(std::string id, service::ApiTransport* session) {
    if (id.empty())
        co_return std::make_exception_ptr(Error(captureErrorDomain, 5, "no meeting id"));
    std::exception_ptr failure;
    try {
        Task<void> discarding = service::LocalAPI::discardMeeting(std::move(id), session);
        co_await discarding;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

// What a discard leaves of a recording: nothing on disk, the meeting asked to go. The folder goes
// only once the uploader has taken the cancel; the manifest goes first, so that no housekeeping
// can take up what is left of a folder whose removal failed half-way.
struct Removed {
    std::string removalFailure; // empty: the folder is gone
    std::exception_ptr requestFailure;
};
Task<Removed> removeEverywhere(std::shared_ptr<AppDelegate> self,
                               std::shared_ptr<service::AudioUploader> upload,
                               std::string meetingId, std::string folder) {
    if (upload) {
        upload->cancel();
        Task<void> taken = upload->cancellationTaken();
        co_await taken;
    }
    Removed removed;
    Task<std::string> removing = removeRecording(self->archive, std::move(folder));
    removed.removalFailure = co_await removing;
    Task<std::exception_ptr> asking =
        discardMeeting(std::move(meetingId), capturePortsOf(*self).service);
    removed.requestFailure = co_await asking;
    co_return removed;
}

// A start that failed once its meeting existed ends as a discard would: an empty meeting left
// open on the service, or a folder marked "recording" by this live process, would stay for ever.
Task<void> abandonStart(std::shared_ptr<AppDelegate> self, std::string id) {
    std::shared_ptr<service::AudioUploader> own =
        self->uploader && self->uploader->meetingId() == id ? self->uploader : nullptr;
    Task<Removed> removing = removeEverywhere(self, own, id, id);
    const Removed outcome = co_await removing;
    if (!outcome.removalFailure.empty())
        self->captureLog.error("the folder of a recording that did not start was not removed: " +
                               outcome.removalFailure);
    if (outcome.requestFailure)
        self->captureLog.error("the meeting of a recording that did not start was not discarded: " +
                               describe(outcome.requestFailure));
}

Task<void> discardTask(std::shared_ptr<AppDelegate> self, std::shared_ptr<CaptureStream> stopping) {
    AppDelegate::CapturePorts& ports = capturePortsOf(*self);
    // A stream that refuses to stop is thrown away all the same.
    try {
        Task<void> stop = stopping->stopCapture();
        co_await stop;
    } catch (...) {
        self->captureLog.error("a discarded recording's stream did not stop: " +
                               describe(std::current_exception()));
    }
    // The close waits for the buffers already queued; its count is not needed.
    std::int64_t blocks = co_await self->closeSink();
    (void)blocks;
    // Nothing more is sent.
    if (self->uploader)
        self->uploader->cancel();
    // The screen log is closed and its upload cancelled.
    if (const std::shared_ptr<screen::ScreenContext> screen = self->screenContext) {
        Task<void> discarding = screen->discard();
        co_await discarding;
    }
    // The call log is closed and its upload cancelled.
    Task<void> callDiscard = self->discardCallContext();
    co_await callDiscard;
    // The recording ends.
    self->sink.reset();
    endRecording(*self);
    // Bar and page.
    if (self->captureBar)
        self->captureBar->applyIdle();
    self->syncBarVisibility();
    self->report(L::t("capture.discarding"), AppDelegate::CaptureState::info);

    // The service is asked in any case: the meeting should go there too.
    Task<Removed> removing =
        removeEverywhere(self, self->uploader, self->meetingId.value_or(std::string()),
                         recordingId(self->directory));
    const Removed outcome = co_await removing;
    const bool removed = outcome.removalFailure.empty();
    const std::exception_ptr requestFailure = outcome.requestFailure;
    if (!removed)
        self->captureLog.error("a discarded recording was not removed: " + outcome.removalFailure);
    if (requestFailure)
        self->captureLog.error("a discarded meeting was not deleted: " + describe(requestFailure));

    // What the user is told: the folder matters most.
    if (!removed)
        self->report(L::t(captureDiscardNotRemovedKey), AppDelegate::CaptureState::error);
    else if (requestFailure)
        self->report(L::t("capture.discardFailed"), AppDelegate::CaptureState::error);
    else
        self->report(L::t("capture.discarded"), AppDelegate::CaptureState::idle,
                     AppDelegate::MessageKind::success);
    self->busy = false;
}

Task<std::int64_t> uploadLastBlocks(std::shared_ptr<service::AudioUploader> upload,
                                    std::int64_t blocks) {
    Task<void> uploading = upload->finish(service::AudioUploader::ExpectedBlocks{blocks});
    co_await uploading;
    co_return blocks* audio::TimelineMixer::blockBytes;
}

// The live finish fails alike whichever step failed.
Task<void> runUnwrapped(const RecordingFinish& end) {
    std::exception_ptr failure;
    try {
        Task<void> running = end.run();
        co_await running;
    } catch (const RecordingFinish::Failed& failed) {
        failure = failed.error;
    }
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> interruptTask(std::shared_ptr<AppDelegate> self) {
    Task<void> interrupting = self->interruptCapture();
    co_await interrupting;
}

Task<void> restartTask(std::shared_ptr<AppDelegate> self) {
    Task<void> restarting = self->restartStream();
    co_await restarting;
}

} // namespace

void AppDelegate::toggleCapture() {
    if (busy)
        return;
    busy = true;
    const bool stopping = stream != nullptr;
    if (!stopping) {
        report(L::t("capture.connecting"), CaptureState::connecting);
        if (captureBar)
            captureBar->applyConnecting();
    }
    spawn(*executor_, captureToggleTask(shared_from_this(), stopping));
}

Task<void> AppDelegate::startCapture() {
    CapturePorts& ports = capturePortsOf(*this);
    std::shared_ptr<platform::Permissions> permissions = ports.permissions;

    // Session.
    if (session && !session->signedIn()) {
        report(L::t("capture.signIn"), CaptureState::error);
        bringWindowToFront();
        co_return;
    }
    // Microphone.
    bool microphone = co_await permissions->requestMicrophoneAccess();
    if (!microphone) {
        report(L::t("capture.microphone"), CaptureState::error);
        co_return;
    }
    // Screen recording: the prompt is asked for, the answer not awaited.
    if (!permissions->screenCapturePreflight()) {
        permissions->requestScreenCaptureAccess();
        report(L::t("capture.screen"), CaptureState::error);
        co_return;
    }
    // The first display.
    std::shared_ptr<platform::ShareableContent> content = ports.shareableContent;
    std::vector<std::shared_ptr<platform::Display>> displays = co_await content->displays();
    if (displays.empty() || !displays.front()) {
        report(L::t("capture.noDisplay"), CaptureState::error);
        co_return;
    }
    std::shared_ptr<platform::Display> display = displays.front();
    // Archive; the meeting's calendar event (the reminder's or the one matching the meeting
    // window's link).
    if (!archive) {
        report(L::t("capture.storage"), CaptureState::error);
        co_return;
    }
    const std::optional<meetings::CalendarEvent> event =
        recordingEvent(executor_->clock().wallNow());

    std::string title = event ? event->title : std::string("New meeting");
    std::optional<std::string> eventId;
    if (event)
        eventId = event->id;
    Task<std::string> creating =
        service::LocalAPI::createMeeting(std::move(title), std::move(eventId), ports.service);
    const std::string id = co_await creating;
    meetingId = id;
    std::exception_ptr failure;
    try {
        Task<void> recording = recordMeeting(id, std::move(display));
        co_await recording;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Task<void> abandoning = abandonStart(shared_from_this(), id);
        co_await abandoning;
        std::rethrow_exception(failure);
    }
}

Task<void> AppDelegate::recordMeeting(std::string id, std::shared_ptr<platform::Display> display) {
    CapturePorts& ports = capturePortsOf(*this);
    const std::shared_ptr<audio::NativeRecordingArchive> store = archive;
    // The folder (the archive refuses an id that is not a UUID).
    directory = store->create(id);
    const std::filesystem::path folder = *directory;

    // Registration.
    Task<void> registering =
        service::LocalAPI::registerRecording(id, store->deviceId(), id, ports.service);
    co_await registering;

    // Meeting audio, asking for two tracks.
    AudioLayout layout = co_await service::LocalAPI::start(
        id, AudioLayout::tracks, service::LocalAPI::defaultStartAttempts, ports.service);
    meetingLayout = layout;
    audio::audioLog().notice(std::string("the meeting takes ") +
                             (layout == AudioLayout::tracks ? "two tracks" : "one mixed track"));

    // Uploader: it always reads the tracks file; it mixes when the service takes one track.
    uploader = service::AudioUploader::make(
        id, folder / std::string(audio::fileName(AudioLayout::tracks)), AudioLayout::tracks, layout,
        [store, id] { store->rememberTracks(id); }, {}, ports.uploadTransport,
        ports.uploadExecutor ? *ports.uploadExecutor : ThreadPool::background());
    raisedCaptureProblems.clear();

    // Sink.
    Weak weak = weak_from_this();
    Executor* main = executor_;
    audio::AudioSink::OnError problem = [weak, main](const std::string& text) {
        main->post([weak, text] {
            auto self = weak.lock();
            if (self && self->raisedCaptureProblems.insert(text).second)
                self->report(text, CaptureState::error);
        });
    };
    // The levels go to CallContext.noteLevels.
    audio::AudioSink::OnLevels levels = callLevels();
    audio::AudioSink::Environment environment;
    environment.clock = ports.hostClock;
    environment.defaults = ports.defaults;
    environment.localize = [](std::string_view key) { return L::t(key); };
    environment.devices = ports.devices;
    environment.openArchive = ports.openCaptureFile;
    const std::optional<std::string> input =
        ports.devices ? audio::AudioDevices::connected(*ports.devices, chosenMicrophone)
                      : std::nullopt;
    auto made = std::make_shared<audio::AudioSink>(folder, uploader, input, problem, levels,
                                                   std::move(environment));

    // From here a failure closes the sink, so that its route watch and files end with it.
    std::exception_ptr failure;
    try {
        made->reportError = problem;
        made->watchMicrophone([weak, main](audio::MicrophoneWatchdog::Event event,
                                           std::int64_t received, std::int64_t dropped) {
            main->post([weak, event, received, dropped] {
                if (auto self = weak.lock())
                    self->microphoneChanged(event, received, dropped);
            });
        });

        // The microphone drill acts on one recording.
        UserDefaults defaults = ports.defaults ? *ports.defaults : UserDefaults::standard();
        if (defaults.boolValue("KorvuMicrophoneDrill").value_or(false)) {
            try {
                defaults.remove("KorvuMicrophoneDrill");
            } catch (const std::exception& error) {
                microphoneLog.error(std::string("the microphone drill switch stays set: ") +
                                    error.what());
            }
            made->microphoneDrill = true;
            microphoneLog.notice("microphone drill for this recording: its buffers are ignored "
                                 "until the stream is replaced");
        }
        sink = made;

        // Manifest.
        store->mark(id, id, "recording", AudioLayout::tracks, layout);
    } catch (...) {
        failure = std::current_exception();
    }
    // Stream.
    std::shared_ptr<CaptureStream> opened;
    if (!failure) {
        try {
            opened = co_await openStream(display, made);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        auto close = [made] { return made->close(); };
        std::int64_t closed = co_await runOn(*audioQueue, close);
        (void)closed;
        std::rethrow_exception(failure);
    }
    stream = opened;
    captureDisplay = display;
    microphoneRestartsLeft = captureMicrophoneRestarts;
    clearCalendarNudge();
    sleptWhileRecording = false;
    recordingStartedAt = executor_->clock().wallNow();

    // Limit watch.
    if (limitTimer)
        limitTimer->stop();
    warnedOfLimit = false;
    stoppedAtLimit = false;
    limitTimer = std::make_unique<RepeatingTimer>(
        *executor_, RepeatingTimer::Options{captureLimitTick}, weak,
        std::function<void(AppDelegate&)>([](AppDelegate& self) {
            self.executor().post([weak = self.weak_from_this()] {
                if (auto strong = weak.lock())
                    strong->checkRecordingLimit();
            });
        }));

    // Screen following is offered; then the call context begins at the sink's origin.
    if (screenContext && meetingId && directory)
        screenContext->begin(*meetingId, *directory, *recordingStartedAt);
    beginCallContext(id, folder, made->originDate());

    // Activity.
    if (ports_.activity)
        recordingActivity = ports_.activity->begin(platform::ProcessActivity::Kind::userInitiated,
                                                   "Korvu is recording a meeting");

    // Bar and page.
    if (captureBar)
        captureBar->applyRecording(*recordingStartedAt);
    report(L::t("capture.recording"), CaptureState::recording, MessageKind::success);
    if (std::optional<std::string> script = meetings::WorkspacePage::meeting(id).script();
        script && webView) {
        std::shared_ptr<platform::WorkspaceWebView> view = webView;
        TaskHandle<std::optional<std::string>> selecting = evaluate(*view, std::move(*script));
        std::optional<std::string> scriptError = co_await selecting;
        // The recording runs: a page that could not select its meeting changes nothing.
        if (scriptError)
            captureLog.error("the workspace did not select the new meeting: " + *scriptError);
    }
}

Task<std::shared_ptr<CaptureStream>>
AppDelegate::openStream(std::shared_ptr<platform::Display> display,
                        std::shared_ptr<audio::AudioSink> target) {
    CapturePorts& ports = capturePortsOf(*this);
    platform::CaptureConfiguration configuration;
    configuration.microphoneCaptureDeviceID =
        ports.devices ? audio::AudioDevices::connected(*ports.devices, chosenMicrophone)
                      : std::nullopt;
    Weak weak = weak_from_this();
    Executor* main = executor_;
    std::shared_ptr<CaptureStream> made = ports.screenCapture->makeStream(
        std::move(display), configuration,
        [weak, main](std::shared_ptr<CaptureStream> stopped, std::exception_ptr) {
            main->post([weak, stopped] {
                if (auto self = weak.lock())
                    self->streamDidStop(stopped);
            });
        });
    CaptureStream::Output output = [target](platform::media::CaptureStreamId id,
                                            const platform::media::SampleBuffer& buffer,
                                            OutputType type) { target->stream(id, buffer, type); };
    made->addOutput(OutputType::audio, output, audioQueue);
    made->addOutput(OutputType::microphone, output, audioQueue);

    openingStream = made;
    openingStreamStopped = false;
    std::exception_ptr failure;
    try {
        Task<void> starting = made->startCapture();
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool stoppedMeanwhile = openingStream == made && openingStreamStopped;
    if (openingStream == made) {
        openingStream.reset();
        openingStreamStopped = false;
    }
    if (failure)
        std::rethrow_exception(failure);
    if (stoppedMeanwhile)
        throw Error(captureErrorDomain, 2, "the capture stream stopped as it started");
    co_return made;
}

Task<void> AppDelegate::finishCapture() {
    CapturePorts& ports = capturePortsOf(*this);
    const std::shared_ptr<CaptureStream> finishing = stream;
    bool pending = false;
    std::exception_ptr failure;
    try {
        if (!finishing)
            throw Error(captureErrorDomain, 3, "no recording runs");
        // A stop that fails leaves the recording running, unless an interruption ended it
        // meanwhile: then its audio is complete and the finish goes on.
        std::exception_ptr stopFailure;
        try {
            Task<void> stopping = finishing->stopCapture();
            co_await stopping;
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure && stream == finishing)
            std::rethrow_exception(stopFailure);

        // The sink, closed after every buffer queued before it (a second close of the same
        // sink, by an interruption, returns the same count).
        const std::shared_ptr<audio::AudioSink> closing = sink;
        std::int64_t blocks = co_await closeSink();

        // The recording ends; the bar is free again.
        endRecording(*this);
        if (captureBar)
            captureBar->applyIdle();
        syncBarVisibility();

        const std::shared_ptr<audio::NativeRecordingArchive> store = archive;
        const std::shared_ptr<service::AudioUploader> upload = uploader;
        if (!store || !meetingId || !directory || !upload)
            throw Error(captureErrorDomain, 4, "the recording lacks its storage or uploader");
        const std::string id = *meetingId;
        const std::string folder = recordingId(directory);
        const std::optional<AudioLayout> layout = meetingLayout;

        // From here a failure leaves the recording to the housekeeping.
        store->mark(id, folder, "pending", AudioLayout::tracks, layout);
        pending = true;
        report(L::t("capture.finishing"), CaptureState::info);

        RecordingFinish end;
        end.meetingId = id;
        end.audio = [upload, blocks] { return uploadLastBlocks(upload, blocks); };
        if (const std::shared_ptr<screen::ScreenContext> screen = screenContext)
            end.screenLog = [screen] { return screen->finish(); };
        end.callLog = [this] { return finishCallContext(); };
        end.health = closing ? closing->finalHealth() : std::optional<std::string>();
        end.service = ports.service;
        end.mark = [store, id, folder, layout] {
            store->mark(id, folder, "submitted", AudioLayout::tracks, layout);
        };
        Task<void> ending = runUnwrapped(end);
        co_await ending;

        // What the user is told.
        const bool atLimit = std::exchange(stoppedAtLimit, false);
        if (atLimit)
            report(L::t("capture.limitReached"), CaptureState::idle, MessageKind::info);
        else if (sleptWhileRecording)
            report(L::t("capture.savedSlept"), CaptureState::idle, MessageKind::success);
        else
            report(L::t("capture.saved"), CaptureState::idle, MessageKind::success);
        if (atLimit && captureBar)
            captureBar->applyAttention(L::t("capture.limitReached"));
        busy = false;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    captureLog.error("a recording did not finish: " + describe(failure));
    // A recording that ended stops its screen following too: its sampler would go on taking
    // screenshots into a folder the housekeeping sends and removes.
    if (!stream && screenContext)
        screenContext->audioStopped();
    if (stream) {
        report(L::t("capture.finishFailed"), CaptureState::error);
    } else if (pending) {
        // The housekeeping finishes the recording from disk with an uploader of its own; this
        // one, left retrying, would ask the service for ever when its audio is gone.
        if (uploader)
            uploader->cancel();
        shownBackgroundNotices.insert("capture.recoveryRetry");
        report(L::t("capture.recoveryRetry"), CaptureState::idle, MessageKind::info);
    } else {
        report(L::t("capture.storage"), CaptureState::error);
    }
    busy = false;
}

Task<std::int64_t> AppDelegate::closeSink() {
    const std::shared_ptr<audio::AudioSink> closing = sink;
    if (!closing)
        co_return 0;
    auto close = [closing] { return closing->close(); };
    std::int64_t count = co_await runOn(*audioQueue, close);
    co_return count;
}

void AppDelegate::discardCapture() {
    if (!stream || busy)
        return;
    busy = true;
    spawn(*executor_, discardTask(shared_from_this(), stream));
}

void AppDelegate::streamDidStop(std::shared_ptr<CaptureStream> stopped) {
    if (!stopped)
        return;
    // The replacement stopped it.
    if (retiredStream && retiredStream == stopped)
        return;
    // Stopped while it was opening: the opening fails, and its caller ends the recording.
    if (openingStream && openingStream == stopped) {
        openingStreamStopped = true;
        captureLog.error("the capture stream stopped as it started");
        return;
    }
    // Only the running recording's stream interrupts it; an old stream's stop, or one when
    // nothing records, changes nothing.
    if (!stream || stream != stopped) {
        captureLog.notice("a capture stream that no longer records stopped; nothing changes");
        return;
    }
    captureLog.error("the capture stream stopped on its own");
    spawn(*executor_, interruptTask(shared_from_this()));
}

Task<void> AppDelegate::interruptCapture() {
    const std::shared_ptr<CaptureStream> interrupted = stream;
    // A finish suspended meanwhile may close the same sink: the second close only returns
    // the count.
    std::int64_t blocks = co_await closeSink();
    (void)blocks;
    // A finish or discard that ended the recording while the sink closed does the rest.
    if (!stream)
        co_return;
    // A replacement made while the sink closed records into a closed sink: it ends too.
    const std::shared_ptr<CaptureStream> replacement = stream != interrupted ? stream : nullptr;
    // Screen following ends; its log stays on disk for the housekeeping.
    if (screenContext)
        screenContext->audioStopped();
    // The call context ends, and the recording.
    callAudioStopped();
    endRecording(*this);
    // Bar.
    if (captureBar)
        captureBar->applyAttention(L::t("capture.interrupted"));
    // Housekeeping finishes the recording from disk.
    if (archive && meetingId && directory) {
        try {
            archive->mark(*meetingId, recordingId(directory), "pending", AudioLayout::tracks,
                          meetingLayout);
        } catch (const std::exception& error) {
            captureLog.error(std::string("an interrupted recording stays marked recording: ") +
                             error.what());
        }
    }
    // Page.
    report(L::t("capture.interrupted"), CaptureState::error);
    if (replacement) {
        try {
            Task<void> stopping = replacement->stopCapture();
            co_await stopping;
        } catch (...) {
            captureLog.error("a replacement stream of an interrupted recording did not stop: " +
                             describe(std::current_exception()));
        }
    }
}

void AppDelegate::microphoneChanged(audio::MicrophoneWatchdog::Event event, std::int64_t received,
                                    std::int64_t dropped) {
    if (!stream)
        return;
    const std::string counts =
        "samples received " + std::to_string(received) + ", dropped " + std::to_string(dropped);
    if (event == audio::MicrophoneWatchdog::Event::recovered) {
        microphoneLog.notice("the microphone reaches the recording again (" + counts + ")");
        return;
    }
    microphoneLog.notice("no microphone in the recording for 3 seconds while the call plays (" +
                         counts + ", restarts left " + std::to_string(microphoneRestartsLeft) +
                         ")");
    if (microphoneRestartsLeft <= 0) {
        const std::string lost = L::t("capture.microphoneLost");
        if (captureBar)
            captureBar->notice(lost);
        report(lost, CaptureState::recording, MessageKind::error);
        return;
    }
    --microphoneRestartsLeft;
    spawn(*executor_, restartTask(shared_from_this()));
}

Task<void> AppDelegate::restartStream() {
    if (busy || !stream || !sink || !captureDisplay)
        co_return;
    busy = true;
    const std::shared_ptr<CaptureStream> old = stream;
    retiredStream = old;
    try {
        Task<void> stopping = old->stopCapture();
        co_await stopping;
    } catch (...) {
        microphoneLog.error("the replaced capture stream did not stop: " +
                            describe(std::current_exception()));
    }
    // An interruption ended the recording meanwhile: its sink is closed.
    if (stream != old) {
        busy = false;
        co_return;
    }
    // Queued before the new stream exists, so it runs before any of its buffers.
    const std::shared_ptr<audio::AudioSink> same = sink;
    audioQueue->post([same] {
        same->microphoneDrill = false;
        same->streamReplaced();
    });
    std::shared_ptr<CaptureStream> opened;
    std::exception_ptr failure;
    try {
        opened = co_await openStream(captureDisplay, same);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && stream != old) {
        // An interruption ended the recording while the new stream opened.
        try {
            Task<void> stopping = opened->stopCapture();
            co_await stopping;
        } catch (...) {
            microphoneLog.error("the replacement of an interrupted recording did not stop: " +
                                describe(std::current_exception()));
        }
        busy = false;
        co_return;
    }
    if (!failure) {
        stream = opened;
        microphoneLog.notice("the capture stream was replaced to bring the microphone back");
        busy = false;
        co_return;
    }
    microphoneLog.error("the capture stream could not be replaced: " + describe(failure));
    Task<void> interrupting = interruptCapture();
    co_await interrupting;
    busy = false;
}

void AppDelegate::checkRecordingLimit() {
    if (!stream || !recordingStartedAt) {
        if (limitTimer) {
            limitTimer->stop();
            limitTimer.reset();
        }
        return;
    }
    const double elapsed =
        std::chrono::duration<double>(executor_->clock().wallNow() - *recordingStartedAt).count();
    if (elapsed >= captureLimitWarning.count() && !warnedOfLimit) {
        warnedOfLimit = true;
        const std::string soon = L::t("capture.limitSoon");
        if (captureBar)
            captureBar->notice(soon);
        report(soon, CaptureState::recording);
    }
    if (elapsed >= captureLimit.count() && !busy) {
        // The timer stays until the finish ends the recording: past three hours the timeline
        // takes no audio, so a stop that fails is tried again at the next tick.
        stoppedAtLimit = true;
        toggleCapture();
    }
}

} // namespace korvu
