#pragma once

#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "platform/media/CaptureStreamId.h"
#include "platform/media/SampleBuffer.h"

#include <functional>
#include <memory>

namespace korvu::platform {

// One capture stream of a display: delivers the sample buffers of the outputs added to it, each
// on the queue it was added with, from its start until it stops.
class CaptureStream {
public:
    using Output = std::function<void(media::CaptureStreamId stream,
                                      const media::SampleBuffer& buffer, media::OutputType type)>;

    virtual ~CaptureStream() = default;

    // Never reused, so that a replaced stream is never taken for its successor.
    virtual media::CaptureStreamId id() const = 0;
    // Buffers of `type` go to `output`, called on `queue` one at a time in order. Before the
    // start only; throws korvu::Error when the output cannot be added.
    virtual void addOutput(media::OutputType type, Output output,
                           std::shared_ptr<Executor> queue) = 0;
    // Starts capturing; throws the system's error. Resumes on the caller's executor.
    virtual Task<void> startCapture() = 0;
    // Stops capturing; throws the system's error (the stream then goes on). After it returns no
    // further buffer is handed to an output queue. Resumes on the caller's executor.
    virtual Task<void> stopCapture() = 0;
};

} // namespace korvu::platform
