/*
 * Simulates a microphone whose engines all share the input's one tap, interruption handler and
 * record, guarded by the input's mutex. A test's samples pass through deliver to the tap, which
 * needs an engine that was started and a tap that was installed, in either order. Tap and handler
 * are called with the mutex released, so they may call back into the engine.
 */
#include "platform/audio/FakeAudioInput.h"

#include "core/Error.h"

#include <cmath>
#include <numbers>
#include <thread>

namespace korvu::platform {

class FakeAudioInput::FakeEngine final : public AudioInput::Engine {
public:
    // The engine keeps a plain reference, and even its destructor locks the input's mutex, so the
    // input must outlive its engines.
    explicit FakeEngine(FakeAudioInput& input) : input_(input) {}
    ~FakeEngine() override {
        std::lock_guard lock(input_.mutex_);
        // Installing a tap, starting or setting a handler makes an engine an owner. One that did
        // none of these leaves the shared state alone, so destroying it does not silence another
        // engine.
        if (owns_) {
            input_.tap_ = nullptr;
            input_.interruption_ = nullptr;
            input_.record_.running = false;
            input_.record_.tapped = false;
        }
    }

    bool setDevice(AudioDeviceNumber device) override {
        std::lock_guard lock(input_.mutex_);
        // Recorded even when the script makes the call fail.
        input_.record_.devicesSet.push_back(device);
        return input_.script.setDeviceSucceeds;
    }
    std::optional<Format> inputFormat() override { return input_.script.format; }
    void installTap(std::uint32_t frames, Tap tap) override {
        std::lock_guard lock(input_.mutex_);
        input_.record_.tapFrames = frames;
        input_.record_.tapped = true;
        input_.tap_ = std::move(tap);
        owns_ = true;
    }
    void removeTap() override {
        std::lock_guard lock(input_.mutex_);
        ++input_.record_.tapsRemoved;
        if (owns_) {
            input_.tap_ = nullptr;
            input_.record_.tapped = false;
        }
    }
    void start() override {
        std::lock_guard lock(input_.mutex_);
        // Tested before anything changes, so a failed start is neither counted nor marked as
        // running.
        if (input_.script.startFails)
            throw Error("KorvuAudio", 21, "the input did not start");
        ++input_.record_.starts;
        input_.record_.running = true;
        // Kept from the start on: a later change to script.format does not reach play until the
        // next start.
        input_.runningFormat_ = input_.script.format;
        owns_ = true;
    }
    void stop() override {
        std::lock_guard lock(input_.mutex_);
        ++input_.record_.stops;
        if (owns_) {
            input_.record_.running = false;
            // The handler goes with the stop and must be set again before a restart; the tap
            // stays.
            input_.interruption_ = nullptr;
        }
    }
    void setOnInterruption(Interruption handler) override {
        std::lock_guard lock(input_.mutex_);
        input_.interruption_ = std::move(handler);
        owns_ = true;
    }

private:
    FakeAudioInput& input_;
    bool owns_ = false;
};

Task<bool> FakeAudioInput::requestAccess() {
    {
        std::lock_guard lock(mutex_);
        ++record_.accessRequests;
    }
    co_return script.access;
}

std::unique_ptr<AudioInput::Engine> FakeAudioInput::makeEngine() {
    std::lock_guard lock(mutex_);
    ++record_.engines;
    return std::make_unique<FakeEngine>(*this);
}

FakeAudioInput::Record FakeAudioInput::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool FakeAudioInput::deliver(const std::vector<float>& samples, const Format& format) {
    Tap tap;
    {
        std::lock_guard lock(mutex_);
        if (!record_.running || !tap_)
            return false;
        // Copied so that it runs without the lock; a tap that calls stop or removeTap would
        // otherwise lock the mutex twice.
        tap = tap_;
    }
    // 4096 samples in 2 channels make 2048 frames. The lower bound of 1 avoids a division by zero.
    Buffer buffer{
        format, samples.data(),
        static_cast<std::int64_t>(samples.size() / std::max<std::uint32_t>(1, format.channels))};
    if (onOwnThread) {
        std::thread thread([&] { tap(buffer); });
        // The thread uses tap and buffer by reference, so it must finish before they go out of
        // scope.
        thread.join();
    } else {
        tap(buffer);
    }
    return true;
}

int FakeAudioInput::play(int buffers, std::uint32_t frames, float amplitude) {
    std::optional<Format> format;
    {
        std::lock_guard lock(mutex_);
        format = runningFormat_;
    }
    if (!format || format->channels == 0)
        return 0;
    int played = 0;
    std::vector<float> samples(static_cast<std::size_t>(frames) * format->channels);
    for (int b = 0; b < buffers; ++b) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            // phase_ counts the frames played so far, which keeps the sine unbroken between
            // buffers and calls: at 48000 Hz the second buffer of 2048 frames starts at 2048/48000
            // s.
            const double t = static_cast<double>(phase_ + f) / format->sampleRate;
            const float v =
                amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t));
            for (std::uint32_t c = 0; c < format->channels; ++c)
                samples[f * format->channels + c] = v;
        }
        // Checked for each buffer, so a tap that stops the engine ends the loop; phase_ counts
        // only delivered buffers.
        if (!deliver(samples, *format))
            break;
        phase_ += frames;
        ++played;
    }
    return played;
}

bool FakeAudioInput::interrupt(const std::string& why) {
    Interruption handler;
    {
        std::lock_guard lock(mutex_);
        if (!record_.running || !interruption_)
            return false;
        record_.running = false;
        handler = std::move(interruption_);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly; a
        // second interrupt then returns false.
        interruption_ = nullptr;
    }
    handler(std::make_exception_ptr(Error("KorvuAudio", 23, why)));
    return true;
}

bool FakeAudioInput::playSamples(const std::vector<float>& samples) {
    std::optional<Format> format;
    {
        std::lock_guard lock(mutex_);
        format = runningFormat_;
    }
    // The format is absent before the first start but outlasts a stop; deliver is what checks that
    // an engine runs.
    return format && deliver(samples, *format);
}

} // namespace korvu::platform
