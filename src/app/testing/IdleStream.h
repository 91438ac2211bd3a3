#pragma once

#include "platform/capture/CaptureStream.h"

namespace korvu::testing {

// A capture stream that delivers nothing: stands for a recording under way.
class IdleStream final : public platform::CaptureStream {
public:
    platform::media::CaptureStreamId id() const override { return {}; }
    void addOutput(platform::media::OutputType, Output, std::shared_ptr<Executor>) override {}
    Task<void> startCapture() override { co_return; }
    Task<void> stopCapture() override { co_return; }
};

} // namespace korvu::testing
