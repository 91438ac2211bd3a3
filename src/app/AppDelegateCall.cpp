// The call context's part of the delegate: its launch, its calls from the capture flow, the
// recovery of call logs and the "--call-self-test" mode.
#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/CaptureBar.h"
#include "app/HousekeepingPorts.h"
#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "call/CallReaders.h"
#include "call/CallSelfTest.h"
#include "call/CallUploader.h"
#include "call/ReaderPictures.h"
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"
#include "core/text/L.h"
#include "platform/windows/HeadlessOnScreenWindows.h"

#include <cstdio>

namespace korvu {

namespace {

const Logger& callLog() {
    static const Logger log("call");
    return log;
}

// A recovered recording's call log: a new uploader for the folder, enqueued and finished.
Task<void> sendCallLog(std::string meetingId, std::filesystem::path folder,
                       call::CallUploader::Transport transport, Executor* executor) {
    const std::shared_ptr<call::CallUploader> uploader =
        call::CallUploader::make(std::move(meetingId), std::move(folder), std::move(transport),
                                 executor ? *executor : ThreadPool::background());
    uploader->enqueue();
    Task<void> finishing = uploader->finish();
    co_await finishing;
}

Task<void> runCallCheck(MainLoop* loop, int* status) {
    try {
        Task<void> checking = call::checkCallContext();
        co_await checking;
        *status = 0;
    } catch (const std::exception& error) {
        std::printf("Native call test failed: %s\n", error.what());
        std::fflush(stdout);
        *status = 1;
    }
    loop->quit();
}

} // namespace

namespace {

// A page's reader with the accessibility and window-picture services it reads through, kept
// alive as long as the reader and released after it. The readers share one accessibility
// connection: a browser's switch, which outlives a reader, is set and restored through it.
std::shared_ptr<call::CallReading>
pageReader(const meetings::MeetingWindow& window, const std::string& page, const Clock& clock,
           std::shared_ptr<platform::AccessibilityElements> elements,
           std::shared_ptr<platform::WindowPictures> pictures) {
    struct Held {
        std::shared_ptr<platform::AccessibilityElements> elements;
        std::shared_ptr<platform::WindowPictures> pictures;
        std::shared_ptr<call::CallReading> reader;
    };
    auto held = std::make_shared<Held>();
    held->elements = std::move(elements);
    held->pictures = std::move(pictures);
    // The reader ticks where the accessibility port reads; its pictures are taken on the main
    // executor and answered there.
    if (Executor* home = held->elements->readExecutor())
        held->pictures = std::make_shared<call::ReaderPictures>(std::move(held->pictures),
                                                                mainExecutor(), *home);
    held->reader = call::makeCallReader({*held->elements, *held->pictures, clock}, window, page);
    if (!held->reader)
        return nullptr;
    call::CallReading* reader = held->reader.get();
    return std::shared_ptr<call::CallReading>(std::move(held), reader);
}

} // namespace

call::CallContext::ReaderFactory
productionCallReaders(const Clock& clock, std::shared_ptr<platform::WindowPictures> pictures) {
    return [clock = &clock, pictures = std::move(pictures),
            elements = std::shared_ptr<platform::AccessibilityElements>(), connected = false](
               const meetings::MeetingWindow& window, const std::string& page) mutable {
        // Made again until the bus answers once, then kept: switches held refer to it.
        if (!connected) {
            elements.reset(); // not held here, so that an unanswered one can be made again
            elements = machine::accessibility();
            connected = elements->isProcessTrusted();
        }
        return pageReader(window, page, *clock, elements, pictures);
    };
}

void AppDelegate::launchCallContext() {
    HousekeepingPorts& recovery = housekeeping();
    if (!recovery.uploads.callLog) {
        call::CallUploader::Transport transport =
            call::CallUploader::localTransport(recovery.transport);
        Executor* executor = recovery.uploadExecutor;
        recovery.uploads.callLog = [transport, executor](std::string meetingId,
                                                         std::filesystem::path folder) {
            return sendCallLog(std::move(meetingId), std::move(folder), transport, executor);
        };
    }
    if (!recovery.uploads.expectedCallSequence)
        recovery.uploads.expectedCallSequence = [](const std::filesystem::path& folder) {
            return call::CallEventStore::expectedCallSequence(folder);
        };
    if (callContext)
        return; // given with the ports
    if (!callWindows)
        callWindows = ports().onScreenWindows
                          ? ports().onScreenWindows
                          : std::make_shared<platform::HeadlessOnScreenWindows>();
    BridgePorts& system = bridge();
    call::CallContext::Ports ports;
    ports.windows = callWindows;
    ports.permissions = system.permissions;
    ports.accessibility = system.accessibility;
    ports.readers = productionCallReaders(executor_->clock(),
                                          productionWindowPictures(this->ports().application));
    ports.showCaptionsHint = [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->captureBar)
            self->captureBar->notice(L::t("bar.call.captionsHint"));
    };
    callContext = call::CallContext::make(std::move(ports), *executor_);
}

void AppDelegate::beginCallContext(const std::string& meetingId,
                                   const std::filesystem::path& directory,
                                   std::chrono::system_clock::time_point origin) {
    if (callContext)
        callContext->begin(meetingId, directory, origin);
}

std::function<void(std::uint8_t, std::uint8_t)> AppDelegate::callLevels() const {
    if (!callContext)
        return {};
    return [context = callContext](std::uint8_t mic, std::uint8_t call) {
        context->noteLevels(mic, call);
    };
}

Task<std::optional<std::int64_t>> AppDelegate::finishCallContext() {
    const std::shared_ptr<call::CallContext> context = callContext;
    if (!context)
        co_return std::nullopt;
    try {
        Task<void> finishing = context->finish();
        co_await finishing;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        // The log stays on disk; the recovery sends it again.
        callLog().error(std::string("the call log did not finish uploading: ") + error.what());
    }
    co_return context->expectedCallSequence();
}

Task<void> AppDelegate::discardCallContext() {
    if (const std::shared_ptr<call::CallContext> context = callContext) {
        Task<void> discarding = context->discard();
        co_await discarding;
    }
}

void AppDelegate::callAudioStopped() {
    if (callContext)
        callContext->audioStopped();
}

int AppDelegate::runCallSelfTest() {
    // Kept for the whole process, as the application's: nothing resumes on a destroyed loop.
    static MainLoop* const mainLoop = new MainLoop();
    ScopedMainExecutor main(*mainLoop);
    int status = 1;
    spawn(*mainLoop, runCallCheck(mainLoop, &status));
    mainLoop->run();
    return status;
}

} // namespace korvu
