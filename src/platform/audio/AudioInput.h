#pragma once

#include "core/async/Task.h"
#include "platform/audio/AudioDeviceDirectory.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace korvu::platform {

// The microphone side of the sound system as dictation uses it: permission, an engine per
// use that can be pointed at one input device, the input's format and a tap that delivers
// 32-bit float buffers on the engine's own thread.
class AudioInput {
public:
    // The input's format: rate and channel count; samples are 32-bit float, interleaved.
    struct Format {
        double sampleRate = 0;
        std::uint32_t channels = 0;
        bool operator==(const Format&) const = default;
    };
    // One buffer of `frames` frames; `samples` holds frames × channels values, interleaved.
    // Valid only during the tap's call.
    struct Buffer {
        Format format;
        const float* samples = nullptr;
        std::int64_t frames = 0;
    };
    using Tap = std::function<void(const Buffer& buffer)>;
    // A running input that stopped without being asked (its device or the sound system went
    // away): called once, on the engine's thread, after the last tap call.
    using Interruption = std::function<void(std::exception_ptr error)>;

    // One use of the microphone: made stopped and without a tap.
    class Engine {
    public:
        virtual ~Engine() = default;
        // Points the input at that device; false when it cannot (the default input stays).
        virtual bool setDevice(AudioDeviceNumber device) = 0;
        // The input's format on bus 0; none when it cannot be read.
        virtual std::optional<Format> inputFormat() = 0;
        // Installs the tap; buffers of about `frames` frames reach it on the engine's thread.
        virtual void installTap(std::uint32_t frames, Tap tap) = 0;
        // After it returns the tap is not called again.
        virtual void removeTap() = 0;
        // Throws korvu::Error when the input does not start.
        virtual void start() = 0;
        virtual void stop() = 0;
        // Set before the start; an input that cannot be interrupted never calls it.
        virtual void setOnInterruption(Interruption handler) { (void)handler; }
    };

    virtual ~AudioInput() = default;
    // Asks for microphone access (the system may ask the user); whether it is granted.
    virtual Task<bool> requestAccess() = 0;
    virtual std::unique_ptr<Engine> makeEngine() = 0;
    // The directory whose device numbers `setDevice` takes; none when there is none.
    virtual std::shared_ptr<AudioDeviceDirectory> devices() = 0;
};

} // namespace korvu::platform
