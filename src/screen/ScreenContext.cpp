/*
 * Controls the following of a shared screen during a recording and shows each change of phase on
 * the bar and the page. begin() readies a recording, follow() opens the picker, and start() builds
 * the chain in which a sampler hands pictures to a pipeline, whose events are counted and prompt
 * the uploader. Stopping takes the chain down but keeps the store and uploader for a further
 * follow in the same recording. The callbacks hold weak references, and those that may arrive late
 * check that their selection or pipeline is still the current one. audioStopped(), finish() and
 * discard() each end the recording.
 */
#include "screen/ScreenContext.h"

#include "core/Logger.h"
#include "core/PageEvent.h"
#include "core/async/TaskHandle.h"
#include "core/json/JsonEncoder.h"
#include "core/text/L.h"
#include "meetings/MeetingDetector.h"
#include "screen/IsoTime.h"
#include "screen/MaskKey.h"
#include "screen/ScreenEventStore.h"
#include "screen/ScreenPipeline.h"
#include "screen/ScreenSampler.h"
#include "service/LocalAPI.h"

#include <nlohmann/json.hpp>

namespace korvu::screen {
namespace {

using platform::ContentFilter;

constexpr std::string_view settingsPath = "/settings";

const Logger& screenLog() {
    static const Logger log("screen");
    return log;
}

bar::ScreenBarStatus status(ScreenContext::Phase phase, std::int64_t slides, bool diagrams,
                            const std::string& target) {
    switch (phase) {
    case ScreenContext::Phase::none:
        return bar::ScreenBarStatus::hidden();
    case ScreenContext::Phase::available:
        return bar::ScreenBarStatus::available();
    case ScreenContext::Phase::selecting:
        return bar::ScreenBarStatus::selecting();
    case ScreenContext::Phase::following:
        return bar::ScreenBarStatus::following(slides, diagrams, target);
    case ScreenContext::Phase::sharingEnded:
        return bar::ScreenBarStatus::ended();
    }
    // Reached only by a value outside the enumeration. As the switch has no default, a compiler
    // can warn when a new phase lacks a case.
    return bar::ScreenBarStatus::hidden();
}

// The bar's label of what is followed.
std::string targetLabel(const platform::PickedContent& content) {
    // The general label stays when a window or application gives neither name nor title. "Keynote"
    // with the title "Deck" gives "Keynote: Deck", and either one alone stands without the colon.
    // An unnamed display with id 3 becomes "Display 3".
    std::string label = L::t("bar.screen.selected");
    if (content.filter.kind == ContentFilter::Kind::display) {
        label = content.displayName.empty() ? "Display " + std::to_string(content.filter.id)
                                            : content.displayName;
    } else {
        std::string joined = content.applicationName;
        if (!content.title.empty())
            joined += (joined.empty() ? "" : ": ") + content.title;
        if (!joined.empty())
            label = joined;
    }
    return label;
}

// The view points into the given string, which must outlive it.
std::optional<std::string_view> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
}

} // namespace

std::string_view ScreenContext::text(Phase phase) {
    switch (phase) {
    case Phase::none:
        return "none";
    case Phase::available:
        return "available";
    case Phase::selecting:
        return "selecting";
    case Phase::following:
        return "following";
    case Phase::sharingEnded:
        return "sharingEnded";
    }
    return "none";
}

// Inverts text() by trying each phase, so the match is exact, case included. A new phase must be
// added to this list too, or its name will not be recognised.
std::optional<ScreenContext::Phase> ScreenContext::phase(std::string_view text) {
    for (Phase p :
         {Phase::none, Phase::available, Phase::selecting, Phase::following, Phase::sharingEnded})
        if (ScreenContext::text(p) == text)
            return p;
    return std::nullopt;
}

std::shared_ptr<ScreenContext> ScreenContext::make(std::shared_ptr<ScreenBar> bar,
                                                   std::shared_ptr<ScreenPicking> picker, Post post,
                                                   Ports ports) {
    return std::make_shared<ScreenContext>(Passkey{}, std::move(bar), std::move(picker),
                                           std::move(post), std::move(ports));
}

// Members are built in the order the class declares them, so ports_ must be declared ahead of
// executor_, which reads it. The bar and the post function may be empty and are tested before use;
// the picker is not, so it must be given.
ScreenContext::ScreenContext(Passkey, std::shared_ptr<ScreenBar> bar,
                             std::shared_ptr<ScreenPicking> picker, Post post, Ports ports)
    : bar_(std::move(bar)), picker_(std::move(picker)), post_(std::move(post)),
      ports_(std::move(ports)), executor_(ports_.executor ? *ports_.executor : mainExecutor()) {}

ScreenContext::~ScreenContext() {
    if (sampler_)
        sampler_->stop();
}

// Time since the recording began, by the wall clock. It is 0 once startedAt_ is cleared, so
// whatever is stamped with it must be closed before clear().
std::int64_t ScreenContext::elapsedMs() const {
    if (!startedAt_)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(executor_.clock().wallNow() -
                                                                 *startedAt_)
        .count();
}

std::string ScreenContext::pageScript(Phase phase, std::int64_t slides, bool diagrams,
                                      const std::optional<std::string>& meetingId) {
    nlohmann::json detail = nlohmann::json::object();
    detail["phase"] = std::string(text(phase));
    detail["slides"] = slides;
    detail["diagrams"] = diagrams;
    // Without a meeting the key is still sent, with a JSON null.
    detail["meetingId"] = meetingId ? json::JsonEncoder::outsideText(*meetingId) : nullptr;
    return PageEvent::script("screen", json::JsonEncoder::encode(detail));
}

void ScreenContext::present() {
    if (bar_)
        bar_->setScreen(status(phase_, slides_, diagramsOn_, followedTarget_));
    if (post_)
        post_(pageScript(phase_, slides_, diagramsOn_, meetingId_));
}

void ScreenContext::begin(std::string meetingId, std::filesystem::path directory, Date startedAt) {
    // What an earlier recording left running must not go on into this one's.
    stopChain();
    // Both closing steps stamp the time elapsed since the earlier recording's start, so they must
    // come before startedAt_ is replaced.
    closeStore();
    meetingId_ = std::move(meetingId);
    directory_ = std::move(directory);
    startedAt_ = startedAt;
    slides_ = 0;
    phase_ = Phase::available;
    // Makes the answers of an open picker or consent question stale. The meeting id alone would
    // not do so if the same meeting were begun again.
    ++selectionGeneration_;
    picker_->dismiss();
    consecutiveFailures_ = 0;
    // start() uses an existing store and uploader again, so these must go, or the new recording
    // would write into the earlier one's.
    store_.reset();
    pipeline_.reset();
    uploader_.reset();
    present();
}

// While a selection is open, or outside a recording, requestFollow() returns at once and the
// toggle has no effect.
void ScreenContext::toggleFollow() {
    if (phase_ == Phase::following)
        stopFollowing(StopReason::user);
    else
        requestFollow();
}

void ScreenContext::requestFollow() {
    if (!meetingId_ || (phase_ != Phase::available && phase_ != Phase::sharingEnded))
        return;
    if (settings.consentShownAt) {
        follow();
        return;
    }
    // Without a bar the question cannot be asked, so nothing is followed.
    if (!bar_)
        return;
    // Noted now and compared when the answer comes, since another recording or selection may have
    // begun in between. Declining changes nothing, so the next request asks again.
    const std::string noted = *meetingId_;
    const std::uint64_t generation = selectionGeneration_;
    std::weak_ptr<ScreenContext> weak = weak_from_this();
    bar_->showScreenConsent(
        [weak, noted, generation] {
            const std::shared_ptr<ScreenContext> self = weak.lock();
            if (!self || self->meetingId_ != noted || self->selectionGeneration_ != generation)
                return;
            const std::string at = isoSecondsUtc(self->executor_.clock().wallNow());
            // Set in memory before the write is even started, so a further request does not ask
            // again while the write is under way.
            self->settings.consentShownAt = at;
            spawn(self->executor_, writeConsent(weak, at));
            self->follow();
        },
        [] {});
}

// Saves the consent through the local API. It copies what it needs from the context first, because
// the context may go away during the request.
Task<void> ScreenContext::writeConsent(std::weak_ptr<ScreenContext> weak, std::string consentAt) {
    std::shared_ptr<ScreenContext> self = weak.lock();
    if (!self)
        co_return;
    const Post post = self->post_;
    service::LocalAPI::CallOptions options;
    options.session = self->ports_.api;
    nlohmann::json body = nlohmann::json::object();
    body["screenContext"] = {{"describeDiagrams", self->settings.describeDiagrams},
                             {"consentShownAt", consentAt}};
    const std::string text = json::JsonEncoder::encode(body);
    options.body = http::Bytes(text.begin(), text.end());
    // Lets go of the context before waiting, so that a slow request does not keep it alive.
    self.reset();
    try {
        Task<http::Bytes> request =
            service::LocalAPI::call(std::string(settingsPath), "PATCH", std::move(options));
        co_await request;
    } catch (const Cancelled&) {
        // A cancellation leaves the function here and skips the message to the page; a failure
        // caught below is logged and goes on to it.
        throw;
    } catch (const std::exception& error) {
        // The stamp stays in memory until the next settings refresh.
        screenLog().notice(std::string("the screen consent was not saved: ") + error.what());
    }
    if (post)
        post(PageEvent::script("settings-changed"));
}

void ScreenContext::follow() {
    if (!meetingId_ || !directory_ || !startedAt_ ||
        (phase_ != Phase::available && phase_ != Phase::sharingEnded))
        return;
    phase_ = Phase::selecting;
    // The number identifies this selection. If it becomes 5 here and a stop raises it to 6, a pick
    // that arrives for 5 is dropped.
    const std::uint64_t generation = ++selectionGeneration_;
    present();
    std::weak_ptr<ScreenContext> weak = weak_from_this();
    const std::string meeting = *meetingId_;
    const std::filesystem::path folder = *directory_;
    const Date startedAt = *startedAt_;
    // Gives the context only while this very selection is still open: same generation, same
    // meeting, phase still selecting. Otherwise it gives null and the picker's callback does
    // nothing.
    auto current = [weak, generation, meeting]() -> std::shared_ptr<ScreenContext> {
        std::shared_ptr<ScreenContext> self = weak.lock();
        if (!self || self->selectionGeneration_ != generation || self->meetingId_ != meeting ||
            self->phase_ != Phase::selecting)
            return nullptr;
        return self;
    };
    picker_->present(
        ports_.ownBundleId,
        [current, meeting, folder, startedAt](platform::PickedContent content) {
            const std::shared_ptr<ScreenContext> self = current();
            if (!self)
                return;
            std::optional<std::string> application;
            // Only a window gets a page key, never a display. Empty texts are passed as absent
            // ones, which lets a browser without a title fall back to the usual page.
            if (self->ports_.picksDescribed && content.filter.kind == ContentFilter::Kind::window)
                application = maskKey(nonEmpty(content.bundleId), nonEmpty(content.title));
            self->start(content, std::move(application), meeting, folder, startedAt);
        },
        [current] {
            const std::shared_ptr<ScreenContext> self = current();
            if (!self)
                return;
            self->picker_->dismiss();
            // Backing out leads to available even when the selection was opened from sharingEnded.
            self->phase_ = Phase::available;
            self->present();
        });
}

void ScreenContext::start(const platform::PickedContent& content,
                          std::optional<std::string> application, const std::string& meetingId,
                          const std::filesystem::path& directory, Date startedAt) {
    if (meetingId_ != meetingId || phase_ != Phase::selecting)
        return;
    followedTarget_ = ports_.picksDescribed ? targetLabel(content) : L::t("bar.screen.selected");
    application_ = application;
    // The diagram setting goes into a copy, so config itself stays unchanged. The chain keeps the
    // setting as it is now; a later change takes effect with the next start.
    ScreenConfig configuration = config;
    configuration.describeDiagrams = settings.describeDiagrams;
    diagramsOn_ = settings.describeDiagrams;

    // A store opened by an earlier follow of this recording is used again, so following anew goes
    // on in the same log.
    if (!store_) {
        try {
            store_ = std::make_shared<ScreenEventStore>(directory, meetingId, configuration);
        } catch (const std::exception& error) {
            screenLog().error(std::string("the screen log could not be opened: ") + error.what());
            stopFollowing(StopReason::followingFailed);
            return;
        }
    }
    // Nothing can be captured without this port, so the attempt ends as a failed one, with the
    // notice on the bar.
    if (!ports_.screenshots) {
        stopFollowing(StopReason::followingFailed);
        return;
    }
    auto pipeline = std::make_shared<ScreenPipeline>(configuration, store_, application);
    if (!uploader_)
        uploader_ = ScreenUploader::make(
            meetingId, directory,
            ports_.transport ? ports_.transport : ScreenUploader::localTransport(),
            ports_.uploadExecutor ? *ports_.uploadExecutor : ThreadPool::background());

    std::weak_ptr<ScreenContext> weak = weak_from_this();
    // The callbacks are stored in the pipeline itself, so a shared pointer in them would keep it
    // alive for ever.
    std::weak_ptr<ScreenPipeline> weakPipeline = pipeline;
    const std::shared_ptr<ScreenUploader> upload = uploader_;
    Executor& main = executor_;
    // The work is posted to the context's executor, so the count and the bar are changed there and
    // not wherever the pipeline reports from.
    pipeline->onEvent = [weak, weakPipeline, upload, &main](const ScreenEvent&) {
        main.post([weak, weakPipeline, upload] {
            const std::shared_ptr<ScreenContext> self = weak.lock();
            const std::shared_ptr<ScreenPipeline> sender = weakPipeline.lock();
            // An event still queued from a pipeline that has been stopped or replaced must not
            // count towards the present one.
            if (!self || !sender || self->pipeline_ != sender)
                return;
            ++self->slides_;
            upload->enqueue();
            self->present();
        });
    };
    pipeline->onWriteFailure = [weak, weakPipeline, &main](std::exception_ptr) {
        main.post([weak, weakPipeline] {
            const std::shared_ptr<ScreenContext> self = weak.lock();
            const std::shared_ptr<ScreenPipeline> sender = weakPipeline.lock();
            if (!self || !sender || self->pipeline_ != sender)
                return;
            self->stopFollowing(StopReason::followingFailed);
        });
    };
    pipeline_ = pipeline;

    sampler_ = ScreenSampler::make(
        configuration, content.filter, startedAt,
        [weak](image::Image picture, std::int64_t tMs) {
            const std::shared_ptr<ScreenContext> self = weak.lock();
            if (!self)
                return;
            // Only failures in a row count: after two failures, one good picture starts the count
            // again from 0.
            self->consecutiveFailures_ = 0;
            if (self->pipeline_)
                self->pipeline_->submit(std::move(picture), tMs);
        },
        [weak](std::exception_ptr error) {
            const std::shared_ptr<ScreenContext> self = weak.lock();
            if (!self)
                return;
            // Rethrowing is the way to reach the message inside an exception_ptr. An exception of
            // another type is not logged but still counts below.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                screenLog().notice(std::string("a screenshot failed: ") + e.what());
            } catch (...) {
            }
            if (self->pipeline_)
                self->pipeline_->noteCaptureFailure();
            // With the default limit of 3, the third failure in a row ends the following.
            if (++self->consecutiveFailures_ >= self->config.consecutiveFailureLimit)
                self->stopFollowing(StopReason::followingFailed);
        },
        ports_.screenshots, executor_);
    consecutiveFailures_ = 0;
    // The phase is set and shown before the sampler starts, so a change made by one of its
    // callbacks comes later and is not overwritten.
    phase_ = Phase::following;
    present();
    sampler_->start();
}

// Takes the chain down from its source: the sampler first, so that no new picture reaches a
// pipeline being stopped. Calling it with no chain does nothing.
void ScreenContext::stopChain() {
    if (sampler_) {
        sampler_->stop();
        sampler_.reset();
    }
    // The member is emptied before stop() runs, so callbacks the pipeline posted no longer match
    // it and are ignored. The local pointer keeps the pipeline alive until it has stopped.
    if (const std::shared_ptr<ScreenPipeline> pipeline = std::move(pipeline_)) {
        pipeline_.reset();
        if (startedAt_) {
            try {
                pipeline->stop(elapsedMs());
            } catch (const std::exception& error) {
                screenLog().error(std::string("the screen log's last event was not closed: ") +
                                  error.what());
            }
        }
    }
}

// Ends the following, or a start that failed halfway, but not the recording: the store and
// uploader stay for another follow.
void ScreenContext::stopFollowing(StopReason reason) {
    ++selectionGeneration_;
    picker_->dismiss();
    stopChain();
    // Events still queued are ignored once the pipeline is gone, so the uploader is prompted here
    // for what they would have announced.
    if (uploader_)
        uploader_->enqueue();
    // Following can be requested again from either resulting phase. Only a failure shows the
    // notice, since the other two stops were asked for.
    switch (reason) {
    case StopReason::user:
        phase_ = Phase::available;
        break;
    case StopReason::recordingStopped:
        phase_ = Phase::sharingEnded;
        break;
    case StopReason::followingFailed:
        phase_ = Phase::sharingEnded;
        if (bar_)
            bar_->showScreenNotice(L::t("bar.screen.stopped"));
        break;
    }
    present();
}

// Logs a failure instead of passing it on, so that the caller's clean-up goes ahead. The store
// stays referenced until the caller drops it.
void ScreenContext::closeStore() {
    if (!store_)
        return;
    try {
        store_->finish(elapsedMs());
    } catch (const std::exception& error) {
        screenLog().error(std::string("the screen log was not closed: ") + error.what());
    }
}

void ScreenContext::leave(StopReason reason) {
    if (phase_ == Phase::following)
        stopFollowing(reason);
    // A chain left by a failed stop or an unfinished start ends here too.
    stopChain();
    // Needed also when nothing was being followed, since a picker may still be open and its answer
    // must find no match.
    ++selectionGeneration_;
    picker_->dismiss();
    phase_ = Phase::none;
    present();
}

void ScreenContext::audioStopped() {
    leave(StopReason::recordingStopped);
    // Must precede clear(), which drops both the store and the start time used for its closing
    // stamp.
    closeStore();
    // The uploader goes unfinished: the recovery of the recording sends what is on disk.
    clear();
}

Task<void> ScreenContext::finish() {
    // Keeps the context alive while the coroutine waits for the uploads.
    std::shared_ptr<ScreenContext> self = shared_from_this();
    leave(StopReason::user);
    if (store_)
        store_->finish(elapsedMs()); // a failure keeps the recording's references
    // Held locally because uploader_ may be replaced during the wait; the comparison below then
    // tells whether this recording is still the current one.
    const std::shared_ptr<ScreenUploader> upload = uploader_;
    if (!upload) {
        clear();
        co_return;
    }
    upload->enqueue();
    std::exception_ptr failure;
    try {
        Task<void> finishing = upload->finish();
        co_await finishing;
    } catch (...) {
        // Kept rather than thrown at once, so that the references are cleared first and the caller
        // still learns of the failure.
        failure = std::current_exception();
    }
    // A new recording may have begun meanwhile: its references are not this one's to drop.
    if (uploader_ == upload)
        clear();
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> ScreenContext::discard() {
    std::shared_ptr<ScreenContext> self = shared_from_this();
    leave(StopReason::user);
    closeStore();
    // The recording is being dropped, so its uploads are cancelled instead of finished.
    if (uploader_)
        uploader_->cancel();
    clear();
    co_return;
}

// Only lets go of references and closes nothing, so the chain must be stopped and the store closed
// beforehand. present() comes last, so the page is told of phase none without a meeting id.
void ScreenContext::clear() {
    ++selectionGeneration_;
    picker_->dismiss();
    meetingId_.reset();
    directory_.reset();
    startedAt_.reset();
    store_.reset();
    pipeline_.reset();
    uploader_.reset();
    phase_ = Phase::none;
    present();
}

std::optional<std::string> ScreenContext::maskKey(std::optional<std::string_view> bundleId,
                                                  std::optional<std::string_view> title) {
    // The qualifier is needed: a plain maskKey here would find this member and call itself without
    // end.
    return screen::maskKey(bundleId, title);
}

} // namespace korvu::screen
