/*
 * Provides streams for a machine that cannot capture: outputs are accepted and dropped, a start
 * fails with the `unavailable` error, and a stop succeeds without doing anything.
 */
#include "platform/capture/HeadlessScreenCapture.h"

#include "core/Error.h"

namespace korvu::platform {

namespace {

class HeadlessCaptureStream final : public CaptureStream {
public:
    media::CaptureStreamId id() const override { return id_; }
    void addOutput(media::OutputType, Output, std::shared_ptr<Executor>) override {}
    Task<void> startCapture() override {
        throw Error(HeadlessScreenCapture::errorDomain, HeadlessScreenCapture::unavailable,
                    "screen and system audio capture is not available on this machine");
        // Never reached, but it makes this function a coroutine, so the error travels in the task
        // instead of leaving the call directly.
        co_return;
    }
    Task<void> stopCapture() override { co_return; }

private:
    const media::CaptureStreamId id_ = media::CaptureStreamId::next();
};

} // namespace

std::shared_ptr<CaptureStream>
HeadlessScreenCapture::makeStream(std::shared_ptr<Display>, CaptureConfiguration, StopHandler) {
    return std::make_shared<HeadlessCaptureStream>();
}

} // namespace korvu::platform
