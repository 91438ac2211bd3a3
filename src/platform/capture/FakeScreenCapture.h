#pragma once

#include "core/Error.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/media/HostClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvu::platform {

// A capture stream for tests that plays synthetic two-source audio: the system audio a tone, the
// microphone a seeded murmur of its own, both float32 non-interleaved at the configuration's
// rate and channels, in buffers of 10 ms stamped on the host clock from the moment it started.
//
// Pace: virtual (the test calls play(), which hands the buffers of that much audio to the output
// queues at once) or real (a thread of its own hands each buffer over when its time has come).
// The test can stall the microphone (its buffers are skipped, time goes on), fail the start or
// the stop, and stop the stream by itself, which reports to the stop handler on a thread of its
// own like the platform does.
class FakeCaptureStream final : public CaptureStream,
                                public std::enable_shared_from_this<FakeCaptureStream> {
public:
    enum class Pace { virtualTime, realTime };

    struct Signal {
        // One channel's value at time t (seconds since the stream started).
        std::function<float(double t)> system;
        std::function<float(double t)> microphone;
        std::int64_t framesPerBuffer = 0; // 0: 10 ms at the configuration's rate
    };
    // A 440 Hz tone at half scale, and a 220 Hz tone under seeded noise at a quarter scale.
    static Signal defaultSignal(std::uint64_t seed = 1);

    FakeCaptureStream(std::shared_ptr<Display> display, CaptureConfiguration configuration,
                      ScreenCapture::StopHandler onStop, Signal signal,
                      std::shared_ptr<const media::HostClock> clock, Pace pace);
    ~FakeCaptureStream() override;

    media::CaptureStreamId id() const override { return id_; }
    void addOutput(media::OutputType type, Output output, std::shared_ptr<Executor> queue) override;
    Task<void> startCapture() override;
    Task<void> stopCapture() override;

    // Virtual pace: hands the buffers of the next `duration` of audio to the output queues.
    // Nothing while the stream is not running.
    void play(std::chrono::milliseconds duration);
    // The microphone's buffers are skipped while stalled.
    void stallMicrophone(bool stalled);
    // Stops without being asked: nothing more is delivered and the stop handler is called on a
    // thread of the stream's own with `error`. Once; nothing while not running.
    void stopByItself(Error error = Error("FakeCapture", -3821, "the stream stopped"));

    // The next start (stop) throws this error instead.
    std::optional<Error> startFailure;
    std::optional<Error> stopFailure;
    // An output of this type cannot be added.
    std::optional<media::OutputType> refusedOutput;

    const std::shared_ptr<Display>& display() const { return display_; }
    const CaptureConfiguration& configuration() const { return configuration_; }
    bool running() const { return running_.load(); }
    int starts() const { return starts_; }
    int stops() const { return stops_; }
    // Output types in the order they were added.
    std::vector<media::OutputType> outputTypes() const;
    // Seconds of audio handed over so far.
    double position() const;
    // Buffers of each source handed over so far.
    std::int64_t delivered(media::OutputType type) const;

private:
    struct Route {
        media::OutputType type;
        Output output;
        std::shared_ptr<Executor> queue;
    };
    void deliverUntil(double seconds);
    void deliver(media::OutputType type, std::int64_t buffer);
    void runRealTime();
    void endRealTime();

    const media::CaptureStreamId id_ = media::CaptureStreamId::next();
    const std::shared_ptr<Display> display_;
    const CaptureConfiguration configuration_;
    const ScreenCapture::StopHandler onStop_;
    const Signal signal_;
    const std::shared_ptr<const media::HostClock> clock_;
    const Pace pace_;
    const std::int64_t frames_;
    const double rate_;

    mutable std::mutex mutex_; // guards the fields below and serialises deliveries
    std::vector<Route> routes_;
    double start_ = 0;            // host-clock seconds of the first buffer
    std::int64_t nextBuffer_ = 0; // per source, both sources advance together
    std::map<media::OutputType, std::int64_t> delivered_;
    std::atomic<bool> running_{false};
    std::atomic<bool> microphoneStalled_{false};
    bool stoppedByItself_ = false;
    int starts_ = 0;
    int stops_ = 0;

    std::condition_variable wake_;
    bool endRealTime_ = false;
    std::thread realTime_;
    std::thread notifier_;
};

// Makes fake streams and keeps every one of them, in order, for the test to drive.
class FakeScreenCapture final : public ScreenCapture {
public:
    explicit FakeScreenCapture(std::shared_ptr<const media::HostClock> clock,
                               FakeCaptureStream::Pace pace = FakeCaptureStream::Pace::virtualTime);

    std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<Display> display,
                                              CaptureConfiguration configuration,
                                              StopHandler onStop) override;

    // Called with every new stream before it is handed out: set its failures here.
    std::function<void(FakeCaptureStream&)> prepare;
    FakeCaptureStream::Signal signal = FakeCaptureStream::defaultSignal();

    std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;
    std::shared_ptr<FakeCaptureStream> last() const;

private:
    std::shared_ptr<const media::HostClock> clock_;
    FakeCaptureStream::Pace pace_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
};

} // namespace korvu::platform
