// The capture flow: the toggle, the start, the finish, the discard, the interruption and the
// watch over a running recording (microphone, stream replacement, three-hour limit).
#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/CaptureBar.h"
#include "app/CaptureLimits.h"
#include "app/CapturePorts.h"
#include "app/Recording.h"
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
Task<Removed> removeEverywhere(std::shared_ptr<audio::NativeRecordingArchive> archive,
                               service::ApiTransport* service,
                               std::shared_ptr<service::AudioUploader> upload,
                               std::string meetingId, std::string folder) {
    if (upload) {
        upload->cancel();
        Task<void> taken = upload->cancellationTaken();
        co_await taken;
    }
    Removed removed;
    Task<std::string> removing = removeRecording(std::move(archive), std::move(folder));
    removed.removalFailure = co_await removing;
    Task<std::exception_ptr> asking = discardMeeting(std::move(meetingId), service);
    removed.requestFailure = co_await asking;
    co_return removed;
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

AppDelegate::CapturePorts& AppDelegate::capture() {
    if (!capturePorts || !capturePorts->permissions || !capturePorts->shareableContent ||
        !capturePorts->screenCapture || !capturePorts->audioQueue) {
        CapturePorts given = capturePorts ? *capturePorts : CapturePorts{};
        given.desktop = given.desktop || onDesktop(ports_.application);
        capturePorts = std::make_shared<CapturePorts>(CapturePorts::completed(std::move(given)));
    }
    return *capturePorts;
}

// The flow's steps that reach the recording and the busy flag.
struct AppDelegate::CaptureSteps {
    // The toggle's task: the finish when a stream runs, else the start and its outcome. A Stop
    // whose recording an interruption ended before the task ran starts nothing: nobody asked.
    static Task<void> toggle(std::shared_ptr<AppDelegate> self, bool stopping) {
        if (self->isRecording()) {
            Task<void> finishing = self->finishCapture();
            co_await finishing;
            co_return;
        }
        if (stopping) {
            self->busy_ = false;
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
            if (!self->isRecording() && barConnecting(self->captureBar))
                self->captureBar->applyIdle();
            self->busy_ = false;
            co_return;
        }
        self->captureLog.error("a recording did not start: " + describe(failure));
        if (barConnecting(self->captureBar))
            self->captureBar->applyAttention(L::t("bar.recordFailed"));
        self->report(
            L::t(isURLLoadingError(failure) ? "capture.startOffline" : "capture.startFailed"),
            AppDelegate::CaptureState::error);
        self->busy_ = false;
    }

    // The meeting on the service, titled by the recording's calendar event (the reminder's or
    // the one matching the meeting window's link); its id.
    static Task<std::string> createMeeting(std::shared_ptr<AppDelegate> self) {
        const std::optional<meetings::CalendarEvent> event =
            self->recordingEvent(self->executor_->clock().wallNow());
        std::string title = event ? event->title : std::string("New meeting");
        std::optional<std::string> eventId;
        if (event)
            eventId = event->id;
        Task<std::string> creating = service::LocalAPI::createMeeting(
            std::move(title), std::move(eventId), self->capture().service);
        std::string id = co_await creating;
        co_return id;
    }

    // The start once its meeting exists: the folder, the uploads, the sink and the stream.
    static Task<void> record(std::shared_ptr<AppDelegate> self,
                             std::shared_ptr<Recording> recording,
                             std::shared_ptr<platform::Display> display) {
        const std::shared_ptr<audio::NativeRecordingArchive> store = self->archive;
        const std::string id = recording->id();
        // The folder is named by the id (the archive refuses one that is not a UUID).
        recording->setFolder(store->create(id));
        Task<void> starting = startAudio(self, recording, store);
        co_await starting;
        const std::shared_ptr<audio::AudioSink> made = makeSink(*self, *recording);
        // From here a failure closes the sink, so that its route watch and files end with it.
        std::exception_ptr failure;
        try {
            armSink(*self, *made);
            recording->setSink(made);
            store->mark(id, id, "recording", AudioLayout::tracks, recording->layout());
        } catch (...) {
            failure = std::current_exception();
        }
        std::shared_ptr<CaptureStream> opened;
        if (!failure) {
            try {
                opened = co_await self->openStream(display, made);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            auto close = [made] { return made->close(); };
            std::int64_t closed = co_await runOn(*recording->queue(), close);
            (void)closed;
            std::rethrow_exception(failure);
        }
        recording->begin(opened, display, self->executor_->clock().wallNow(),
                         captureMicrophoneRestarts);
        self->clearCalendarNudge();
        watch(*self, *recording, made->originDate());
        Task<void> announcing = announce(self, *recording->startedAt(), id);
        co_await announcing;
    }

    // The registration, the meeting's audio asking for two tracks, and the uploader, which always
    // reads the tracks file and mixes when the service takes one track.
    static Task<void> startAudio(std::shared_ptr<AppDelegate> self,
                                 std::shared_ptr<Recording> recording,
                                 std::shared_ptr<audio::NativeRecordingArchive> store) {
        CapturePorts& ports = self->capture();
        const std::string id = recording->id();
        Task<void> registering =
            service::LocalAPI::registerRecording(id, store->deviceId(), id, ports.service);
        co_await registering;
        AudioLayout layout = co_await service::LocalAPI::start(
            id, AudioLayout::tracks, service::LocalAPI::defaultStartAttempts, ports.service);
        recording->setLayout(layout);
        audio::audioLog().notice(std::string("the meeting takes ") + (layout == AudioLayout::tracks
                                                                          ? "two tracks"
                                                                          : "one mixed track"));
        recording->setUploader(service::AudioUploader::make(
            id, *recording->folder() / std::string(audio::fileName(AudioLayout::tracks)),
            AudioLayout::tracks, layout, [store, id] { store->rememberTracks(id); }, {},
            ports.uploadTransport,
            ports.uploadExecutor ? *ports.uploadExecutor : ThreadPool::background()));
        self->raisedCaptureProblems.clear();
    }

    // A sink's problem, shown once per recording.
    static audio::AudioSink::OnError problems(AppDelegate& self) {
        return [weak = self.weak_from_this(), main = self.executor_](const std::string& text) {
            main->post([weak, text] {
                auto strong = weak.lock();
                if (strong && strong->raisedCaptureProblems.insert(text).second)
                    strong->report(text, CaptureState::error);
            });
        };
    }

    // The sink of the recording's folder and uploader, its levels going to the call context.
    static std::shared_ptr<audio::AudioSink> makeSink(AppDelegate& self, Recording& recording) {
        CapturePorts& ports = self.capture();
        audio::AudioSink::Environment environment;
        environment.clock = ports.hostClock;
        environment.defaults = ports.defaults;
        environment.localize = [](std::string_view key) { return L::t(key); };
        environment.devices = ports.devices;
        environment.openArchive = ports.openCaptureFile;
        const std::optional<std::string> input =
            ports.devices ? audio::AudioDevices::connected(*ports.devices, self.chosenMicrophone_)
                          : std::nullopt;
        return std::make_shared<audio::AudioSink>(*recording.folder(), recording.uploader(), input,
                                                  problems(self), self.callLevels(),
                                                  std::move(environment));
    }

    // The sink's problems and microphone watch to the delegate; the microphone drill, which acts
    // on one recording.
    static void armSink(AppDelegate& self, audio::AudioSink& sink) {
        sink.reportError = problems(self);
        sink.watchMicrophone([weak = self.weak_from_this(),
                              main = self.executor_](audio::MicrophoneWatchdog::Event event,
                                                     std::int64_t received, std::int64_t dropped) {
            main->post([weak, event, received, dropped] {
                if (auto strong = weak.lock())
                    strong->microphoneChanged(event, received, dropped);
            });
        });
        CapturePorts& ports = self.capture();
        UserDefaults defaults = ports.defaults ? *ports.defaults : UserDefaults::standard();
        if (!defaults.boolValue("KorvuMicrophoneDrill").value_or(false))
            return;
        try {
            defaults.remove("KorvuMicrophoneDrill");
        } catch (const std::exception& error) {
            self.microphoneLog.error(std::string("the microphone drill switch stays set: ") +
                                     error.what());
        }
        sink.microphoneDrill = true;
        self.microphoneLog.notice("microphone drill for this recording: its buffers are ignored "
                                  "until the stream is replaced");
    }

    // The running recording's watches: the length limit, screen following, the call context
    // from the sink's origin, and the activity that keeps the machine awake.
    static void watch(AppDelegate& self, Recording& recording, Date origin) {
        recording.watchLimit(std::make_unique<RepeatingTimer>(
            *self.executor_,
            RepeatingTimer::Options{
                captureLimitTick, {}, RepeatingTimer::FirstTick::afterInterval, true},
            self.weak_from_this(), std::function<void(AppDelegate&)>([](AppDelegate& delegate) {
                delegate.executor().post([weak = delegate.weak_from_this()] {
                    if (auto strong = weak.lock())
                        strong->checkRecordingLimit();
                });
            })));
        if (self.screenContext)
            self.screenContext->begin(recording.id(), *recording.folder(), *recording.startedAt());
        self.beginCallContext(recording.id(), *recording.folder(), origin);
        if (self.ports_.activity)
            recording.keepAwake(self.ports_.activity->begin(
                platform::ProcessActivity::Kind::userInitiated, "Korvu is recording a meeting"));
    }

    // Bar and page: the recording runs, and the page selects its meeting.
    static Task<void> announce(std::shared_ptr<AppDelegate> self, Date startedAt, std::string id) {
        if (self->captureBar)
            self->captureBar->applyRecording(startedAt);
        self->report(L::t("capture.recording"), CaptureState::recording, MessageKind::success);
        std::optional<std::string> script = meetings::WorkspacePage::meeting(id).script();
        if (!script || !self->webView)
            co_return;
        std::shared_ptr<platform::WorkspaceWebView> view = self->webView;
        TaskHandle<std::optional<std::string>> selecting = evaluate(*view, std::move(*script));
        std::optional<std::string> scriptError = co_await selecting;
        // The recording runs: a page that could not select its meeting changes nothing.
        if (scriptError)
            self->captureLog.error("the workspace did not select the new meeting: " + *scriptError);
    }

    // A start that failed once its meeting existed ends as a discard would: an empty meeting
    // left open on the service, or a folder marked "recording" by this live process, would stay
    // for ever.
    static Task<void> abandonStart(std::shared_ptr<AppDelegate> self,
                                   std::shared_ptr<Recording> recording) {
        const std::string id = recording->id();
        Task<Removed> removing =
            removeEverywhere(self->archive, self->capture().service, recording->uploader(), id, id);
        const Removed outcome = co_await removing;
        if (!outcome.removalFailure.empty())
            self->captureLog.error(
                "the folder of a recording that did not start was not removed: " +
                outcome.removalFailure);
        if (outcome.requestFailure)
            self->captureLog.error(
                "the meeting of a recording that did not start was not discarded: " +
                describe(outcome.requestFailure));
    }

    static Task<void> discard(std::shared_ptr<AppDelegate> self,
                              std::shared_ptr<Recording> recording,
                              std::shared_ptr<CaptureStream> stopping) {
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
        if (recording->uploader())
            recording->uploader()->cancel();
        // The screen log is closed and its upload cancelled.
        if (const std::shared_ptr<screen::ScreenContext> screen = self->screenContext) {
            Task<void> discarding = screen->discard();
            co_await discarding;
        }
        // The call log is closed and its upload cancelled.
        Task<void> callDiscard = self->discardCallContext();
        co_await callDiscard;
        recording->dropSink();
        recording->end();
        if (self->captureBar)
            self->captureBar->applyIdle();
        self->syncBarVisibility();
        self->report(L::t("capture.discarding"), AppDelegate::CaptureState::info);

        // The service is asked in any case: the meeting should go there too.
        const std::string id = recording->id();
        Task<Removed> removing =
            removeEverywhere(self->archive, self->capture().service, recording->uploader(), id, id);
        const Removed outcome = co_await removing;
        const bool removed = outcome.removalFailure.empty();
        if (!removed)
            self->captureLog.error("a discarded recording was not removed: " +
                                   outcome.removalFailure);
        if (outcome.requestFailure)
            self->captureLog.error("a discarded meeting was not deleted: " +
                                   describe(outcome.requestFailure));
        // What the user is told: the folder matters most.
        if (!removed)
            self->report(L::t(captureDiscardNotRemovedKey), AppDelegate::CaptureState::error);
        else if (outcome.requestFailure)
            self->report(L::t("capture.discardFailed"), AppDelegate::CaptureState::error);
        else
            self->report(L::t("capture.discarded"), AppDelegate::CaptureState::idle,
                         AppDelegate::MessageKind::success);
        self->busy_ = false;
    }

    // The end's steps for the live finish, its audio being the sink's `blocks`.
    static RecordingFinish finish(AppDelegate& self, const Recording& recording,
                                  std::shared_ptr<service::AudioUploader> upload,
                                  std::int64_t blocks) {
        const std::shared_ptr<audio::NativeRecordingArchive> store = self.archive;
        RecordingFinish end;
        end.meetingId = recording.id();
        end.audio = [upload, blocks] { return uploadLastBlocks(upload, blocks); };
        if (const std::shared_ptr<screen::ScreenContext> screen = self.screenContext)
            end.screenLog = [screen] { return screen->finish(); };
        end.callLog = [&self] { return self.finishCallContext(); };
        end.health = recording.sink() ? recording.sink()->finalHealth() : std::nullopt;
        end.service = self.capture().service;
        end.mark = [store, id = recording.id(), layout = recording.layout()] {
            store->mark(id, id, "submitted", AudioLayout::tracks, layout);
        };
        return end;
    }

    // What the user is told of a finished recording.
    static void tellFinished(AppDelegate& self, Recording& recording) {
        const bool atLimit = recording.takeStoppedAtLimit();
        if (atLimit)
            self.report(L::t("capture.limitReached"), CaptureState::idle, MessageKind::info);
        else if (recording.slept())
            self.report(L::t("capture.savedSlept"), CaptureState::idle, MessageKind::success);
        else
            self.report(L::t("capture.saved"), CaptureState::idle, MessageKind::success);
        if (atLimit && self.captureBar)
            self.captureBar->applyAttention(L::t("capture.limitReached"));
    }

    // A finish that failed: a recording still running stays; one that ended is the
    // housekeeping's once marked pending.
    static void tellUnfinished(AppDelegate& self, Recording* recording, bool pending,
                               const std::exception_ptr& failure) {
        self.captureLog.error("a recording did not finish: " + describe(failure));
        const bool running = self.isRecording();
        // A recording that ended stops its screen following too: its sampler would go on taking
        // screenshots into a folder the housekeeping sends and removes.
        if (!running && self.screenContext)
            self.screenContext->audioStopped();
        if (running) {
            self.report(L::t("capture.finishFailed"), CaptureState::error);
        } else if (pending) {
            // The housekeeping finishes the recording from disk with an uploader of its own;
            // this one, left retrying, would ask the service for ever when its audio is gone.
            if (recording && recording->uploader())
                recording->uploader()->cancel();
            self.shownBackgroundNotices.insert("capture.recoveryRetry");
            self.report(L::t("capture.recoveryRetry"), CaptureState::idle, MessageKind::info);
        } else {
            self.report(L::t("capture.storage"), CaptureState::error);
        }
    }
};

bool AppDelegate::isRecording() const {
    return recording_ && recording_->running();
}

bool AppDelegate::captures(std::string_view recordingId) const {
    return recording_ && (recording_->running() || busy_) && recording_->is(recordingId);
}

void AppDelegate::useMicrophone(std::optional<std::string> id) {
    chosenMicrophone_ = std::move(id);
    if (dictation)
        dictation->microphone = chosenMicrophone_;
}

void AppDelegate::toggleCapture() {
    if (busy_)
        return;
    busy_ = true;
    const bool stopping = isRecording();
    if (!stopping) {
        // Seen at the press: the connecting state hides the card before the meeting is named.
        pressedOnCard_ = captureBar && captureBar->showsDetectionCard();
        report(L::t("capture.connecting"), CaptureState::connecting);
        if (captureBar)
            captureBar->applyConnecting();
    }
    spawn(*executor_, CaptureSteps::toggle(shared_from_this(), stopping));
}

Task<void> AppDelegate::startCapture() {
    CapturePorts& ports = capture();
    std::shared_ptr<platform::Permissions> permissions = ports.permissions;

    if (session && !session->signedIn()) {
        report(L::t("capture.signIn"), CaptureState::error);
        bringWindowToFront();
        co_return;
    }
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
    if (!archive) {
        report(L::t("capture.storage"), CaptureState::error);
        co_return;
    }
    const std::shared_ptr<AppDelegate> self = shared_from_this();
    Task<std::string> creating = CaptureSteps::createMeeting(self);
    const std::string id = co_await creating;
    const auto recording = std::make_shared<Recording>(id, ports.audioQueue);
    recording_ = recording;
    std::exception_ptr failure;
    try {
        Task<void> recordingTask = CaptureSteps::record(self, recording, std::move(display));
        co_await recordingTask;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Task<void> abandoning = CaptureSteps::abandonStart(self, recording);
        co_await abandoning;
        std::rethrow_exception(failure);
    }
}

Task<std::shared_ptr<CaptureStream>>
AppDelegate::openStream(std::shared_ptr<platform::Display> display,
                        std::shared_ptr<audio::AudioSink> target) {
    CapturePorts& ports = capture();
    const std::shared_ptr<Recording> recording = recording_;
    platform::CaptureConfiguration configuration;
    configuration.microphoneCaptureDeviceID =
        ports.devices ? audio::AudioDevices::connected(*ports.devices, chosenMicrophone_)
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
    made->addOutput(OutputType::audio, output, recording->queue());
    made->addOutput(OutputType::microphone, output, recording->queue());

    recording->opening(made);
    std::exception_ptr failure;
    try {
        Task<void> starting = made->startCapture();
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool stoppedMeanwhile = recording->opened(made);
    if (failure)
        std::rethrow_exception(failure);
    if (stoppedMeanwhile)
        throw Error(captureErrorDomain, 2, "the capture stream stopped as it started");
    co_return made;
}

Task<void> AppDelegate::finishCapture() {
    const std::shared_ptr<Recording> recording = isRecording() ? recording_ : nullptr;
    bool pending = false;
    std::exception_ptr failure;
    try {
        if (!recording)
            throw Error(captureErrorDomain, 3, "no recording runs");
        const std::shared_ptr<CaptureStream> finishing = recording->stream();
        // A stop that fails leaves the recording running, unless an interruption ended it
        // meanwhile: then its audio is complete and the finish goes on.
        std::exception_ptr stopFailure;
        try {
            Task<void> stopping = finishing->stopCapture();
            co_await stopping;
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure && recording->stream() == finishing)
            std::rethrow_exception(stopFailure);

        // The sink, closed after every buffer queued before it (a second close of the same
        // sink, by an interruption, returns the same count).
        std::int64_t blocks = co_await closeSink();

        // The recording ends; the bar is free again.
        recording->end();
        if (captureBar)
            captureBar->applyIdle();
        syncBarVisibility();

        const std::shared_ptr<service::AudioUploader> upload = recording->uploader();
        if (!archive || !recording->folder() || !upload)
            throw Error(captureErrorDomain, 4, "the recording lacks its storage or uploader");
        // From here a failure leaves the recording to the housekeeping.
        archive->mark(recording->id(), recording->id(), "pending", AudioLayout::tracks,
                      recording->layout());
        pending = true;
        report(L::t("capture.finishing"), CaptureState::info);

        const RecordingFinish end = CaptureSteps::finish(*this, *recording, upload, blocks);
        Task<void> ending = runUnwrapped(end);
        co_await ending;
        CaptureSteps::tellFinished(*this, *recording);
        busy_ = false;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    CaptureSteps::tellUnfinished(*this, recording.get(), pending, failure);
    busy_ = false;
}

Task<std::int64_t> AppDelegate::closeSink() {
    const std::shared_ptr<Recording> recording = recording_;
    const std::shared_ptr<audio::AudioSink> closing = recording ? recording->sink() : nullptr;
    if (!closing)
        co_return 0;
    auto close = [closing] { return closing->close(); };
    std::int64_t count = co_await runOn(*recording->queue(), close);
    co_return count;
}

void AppDelegate::discardCapture() {
    if (!isRecording() || busy_)
        return;
    busy_ = true;
    spawn(*executor_, CaptureSteps::discard(shared_from_this(), recording_, recording_->stream()));
}

void AppDelegate::streamDidStop(std::shared_ptr<CaptureStream> stopped) {
    if (!stopped)
        return;
    switch (recording_ ? recording_->stopped(stopped) : Recording::Stop::stale) {
    case Recording::Stop::retired: // the replacement stopped it
        return;
    case Recording::Stop::opening:
        // Stopped while it was opening: the opening fails, and its caller ends the recording.
        captureLog.error("the capture stream stopped as it started");
        return;
    case Recording::Stop::stale:
        // Only the running recording's stream interrupts it; an old stream's stop, or one when
        // nothing records, changes nothing.
        captureLog.notice("a capture stream that no longer records stopped; nothing changes");
        return;
    case Recording::Stop::running:
        break;
    }
    captureLog.error("the capture stream stopped on its own");
    spawn(*executor_, interruptTask(shared_from_this()));
}

Task<void> AppDelegate::interruptCapture() {
    const std::shared_ptr<Recording> recording = recording_;
    if (!recording)
        co_return;
    const std::shared_ptr<CaptureStream> interrupted = recording->stream();
    // A finish suspended meanwhile may close the same sink: the second close only returns
    // the count.
    std::int64_t blocks = co_await closeSink();
    (void)blocks;
    // A finish or discard that ended the recording while the sink closed does the rest.
    if (!recording->running())
        co_return;
    // A replacement made while the sink closed records into a closed sink: it ends too.
    const std::shared_ptr<CaptureStream> replacement =
        recording->stream() != interrupted ? recording->stream() : nullptr;
    // Screen following ends; its log stays on disk for the housekeeping.
    if (screenContext)
        screenContext->audioStopped();
    // The call context ends, and the recording.
    callAudioStopped();
    recording->end();
    if (captureBar)
        captureBar->applyAttention(L::t("capture.interrupted"));
    // Housekeeping finishes the recording from disk.
    if (archive && recording->folder()) {
        try {
            archive->mark(recording->id(), recording->id(), "pending", AudioLayout::tracks,
                          recording->layout());
        } catch (const std::exception& error) {
            captureLog.error(std::string("an interrupted recording stays marked recording: ") +
                             error.what());
        }
    }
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
    if (!isRecording())
        return;
    const std::string counts =
        "samples received " + std::to_string(received) + ", dropped " + std::to_string(dropped);
    if (event == audio::MicrophoneWatchdog::Event::recovered) {
        microphoneLog.notice("the microphone reaches the recording again (" + counts + ")");
        return;
    }
    microphoneLog.notice("no microphone in the recording for 3 seconds while the call plays (" +
                         counts + ", restarts left " + std::to_string(recording_->restartsLeft()) +
                         ")");
    if (!recording_->takeRestart()) {
        const std::string lost = L::t("capture.microphoneLost");
        if (captureBar)
            captureBar->notice(lost);
        report(lost, CaptureState::recording, MessageKind::error);
        return;
    }
    spawn(*executor_, restartTask(shared_from_this()));
}

Task<void> AppDelegate::restartStream() {
    const std::shared_ptr<Recording> recording = recording_;
    if (busy_ || !recording || !recording->running() || !recording->sink() || !recording->display())
        co_return;
    busy_ = true;
    const std::shared_ptr<CaptureStream> old = recording->stream();
    recording->retire(old);
    try {
        Task<void> stopping = old->stopCapture();
        co_await stopping;
    } catch (...) {
        microphoneLog.error("the replaced capture stream did not stop: " +
                            describe(std::current_exception()));
    }
    // An interruption ended the recording meanwhile: its sink is closed.
    if (recording->stream() != old) {
        busy_ = false;
        co_return;
    }
    // Queued before the new stream exists, so it runs before any of its buffers.
    const std::shared_ptr<audio::AudioSink> same = recording->sink();
    recording->queue()->post([same] {
        same->microphoneDrill = false;
        same->streamReplaced();
    });
    std::shared_ptr<CaptureStream> opened;
    std::exception_ptr failure;
    try {
        opened = co_await openStream(recording->display(), same);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && recording->stream() != old) {
        // An interruption ended the recording while the new stream opened.
        try {
            Task<void> stopping = opened->stopCapture();
            co_await stopping;
        } catch (...) {
            microphoneLog.error("the replacement of an interrupted recording did not stop: " +
                                describe(std::current_exception()));
        }
        busy_ = false;
        co_return;
    }
    if (!failure) {
        recording->replaceStream(opened);
        microphoneLog.notice("the capture stream was replaced to bring the microphone back");
        busy_ = false;
        co_return;
    }
    microphoneLog.error("the capture stream could not be replaced: " + describe(failure));
    Task<void> interrupting = interruptCapture();
    co_await interrupting;
    busy_ = false;
}

void AppDelegate::checkRecordingLimit() {
    Recording* recording = recording_.get();
    if (!recording)
        return;
    if (!recording->running() || !recording->startedAt()) {
        recording->stopLimitWatch();
        return;
    }
    const double elapsed =
        std::chrono::duration<double>(executor_->clock().wallNow() - *recording->startedAt())
            .count();
    if (elapsed >= captureLimitWarning.count() && recording->warnOfLimit()) {
        const std::string soon = L::t("capture.limitSoon");
        if (captureBar)
            captureBar->notice(soon);
        report(soon, CaptureState::recording);
    }
    if (elapsed >= captureLimit.count() && !busy_) {
        // The timer stays until the finish ends the recording: past three hours the timeline
        // takes no audio, so a stop that fails is tried again at the next tick.
        recording->stopAtLimit();
        toggleCapture();
    }
}

} // namespace korvu
