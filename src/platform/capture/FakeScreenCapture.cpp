/*
 * Generates audio from formulas and posts it in numbered buffers to the queues of the added
 * outputs. Starting fixes the host-clock origin and sets the buffer index to zero; then either
 * play() or the stream's own thread moves that index forward through the same delivery loop.
 * Sample values and stamps derive from the index, so they do not depend on how delivery was paced.
 * One mutex covers the routes, the index and the posting, so a stop waits for a delivery in
 * progress and none follows it. The factory at the end builds streams and keeps them for the test.
 */
#include "platform/capture/FakeScreenCapture.h"

#include "platform/media/FakeSampleBuffer.h"

#include <cmath>
#include <numbers>
#include <span>

namespace korvu::platform {

using media::OutputType;

namespace {

// SplitMix64: a small seeded generator, so that a murmur is the same in every run.
std::uint64_t mix(std::uint64_t x) {
    // The arithmetic wraps modulo 2^64. Each step can be undone, so different inputs never give
    // the same result, and no state is kept between calls.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

} // namespace

FakeCaptureStream::Signal FakeCaptureStream::defaultSignal(std::uint64_t seed) {
    Signal signal;
    signal.system = [](double t) {
        return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    };
    signal.microphone = [seed](double t) {
        // Noise drawn from the sample's own time, so the value does not depend on buffering.
        const auto tick = static_cast<std::uint64_t>(std::llround(t * 1e6));
        // The top 53 bits times 2^-53 give a value in [0, 1), shifted to [-0.5, 0.5). Scaled by
        // 0.05 it adds at most 0.025, so the microphone stays within 0.225. At 16000 Hz samples
        // are 62.5 microseconds apart, so neighbours get different ticks.
        const double noise = static_cast<double>(mix(seed ^ tick) >> 11) * 0x1.0p-53 - 0.5;
        return static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 220 * t) + 0.05 * noise);
    };
    return signal;
}

// Frames and rate are computed from the members, not the parameters, which have been moved from by
// then. A rate of 16000 gives 160 frames, and 22050 gives 220, slightly under 10 ms. A rate below
// 100 still gives one frame, so the index always advances time. A null clock is replaced by the
// system one.
FakeCaptureStream::FakeCaptureStream(std::shared_ptr<Display> display,
                                     CaptureConfiguration configuration,
                                     ScreenCapture::StopHandler onStop, Signal signal,
                                     std::shared_ptr<const media::HostClock> clock, Pace pace)
    : display_(std::move(display)), configuration_(std::move(configuration)),
      onStop_(std::move(onStop)), signal_(std::move(signal)),
      clock_(clock ? std::move(clock) : std::make_shared<media::SystemHostClock>()), pace_(pace),
      frames_(signal_.framesPerBuffer > 0
                  ? signal_.framesPerBuffer
                  : std::max<std::int64_t>(1, configuration_.sampleRate / 100)),
      rate_(configuration_.sampleRate > 0 ? configuration_.sampleRate : 16000) {}

FakeCaptureStream::~FakeCaptureStream() {
    // The pacing thread uses a plain pointer to this object, so it has to finish before the fields
    // go.
    endRealTime();
    if (notifier_.joinable()) {
        // The stop handler may drop the last reference on the notifier's own thread.
        if (notifier_.get_id() == std::this_thread::get_id())
            notifier_.detach();
        else
            notifier_.join();
    }
}

void FakeCaptureStream::addOutput(OutputType type, Output output, std::shared_ptr<Executor> queue) {
    if (refusedOutput == type)
        throw Error("FakeCapture", -3802, "the output could not be added");
    if (!output || !queue)
        throw Error("FakeCapture", -3802, "an output needs a handler and a queue");
    std::lock_guard lock(mutex_);
    // A type may be added more than once; each of its outputs then gets the buffer.
    routes_.push_back({type, std::move(output), std::move(queue)});
}

Task<void> FakeCaptureStream::startCapture() {
    ++starts_;
    if (startFailure) {
        Error failure = *startFailure;
        // Cleared before throwing, so only one start fails and the next can succeed. The copy is
        // needed because the reset destroys the stored error.
        startFailure.reset();
        throw failure;
    }
    {
        std::lock_guard lock(mutex_);
        // A stream that stopped by itself stays unusable, while one stopped by stopCapture() may
        // start again.
        if (running_ || stoppedByItself_)
            throw Error("FakeCapture", -3805, "the stream cannot start again");
        start_ = clock_->nowSeconds();
        // position() starts again from zero after a restart, but the delivered counts carry on.
        nextBuffer_ = 0;
        running_ = true;
        // Must be cleared before the thread exists, or a restarted stream's thread would leave at
        // once.
        endRealTime_ = false;
    }
    if (pace_ == Pace::realTime)
        realTime_ = std::thread([this] { runRealTime(); });
    co_return;
}

Task<void> FakeCaptureStream::stopCapture() {
    ++stops_;
    // Thrown before any state changes, so after a failed stop the stream is still running.
    if (stopFailure) {
        Error failure = *stopFailure;
        stopFailure.reset();
        throw failure;
    }
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            throw Error("FakeCapture", -3808, "the stream is not running");
        running_ = false;
    }
    // Called with the mutex released, because the pacing thread needs it to finish and is joined
    // here.
    endRealTime();
    co_return;
}

void FakeCaptureStream::play(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    if (!running_)
        return;
    // Time is counted from the last whole buffer, so a remainder is not carried over. With 10 ms
    // buffers, play(25ms) hands over two; a second such call starts at 20 ms, ends at 45 ms and
    // hands over two more.
    const double end = static_cast<double>(nextBuffer_ * frames_) / rate_ +
                       std::chrono::duration<double>(duration).count();
    deliverUntil(end);
}

// The caller holds the mutex. The small tolerance keeps a buffer that ends exactly at the limit
// from being held back by floating-point rounding.
void FakeCaptureStream::deliverUntil(double seconds) {
    // Buffer k covers [k·frames, (k+1)·frames) / rate; it is handed over once it has ended.
    while (static_cast<double>((nextBuffer_ + 1) * frames_) / rate_ <= seconds + 1e-9) {
        deliver(OutputType::audio, nextBuffer_);
        if (!microphoneStalled_)
            deliver(OutputType::microphone, nextBuffer_);
        // Advances even when the microphone is stalled, so its later buffers carry the right
        // stamps and leave a gap.
        ++nextBuffer_;
    }
}

void FakeCaptureStream::deliver(OutputType type, std::int64_t buffer) {
    const auto& generator = type == OutputType::microphone ? signal_.microphone : signal_.system;
    const std::uint32_t channels = configuration_.channelCount > 0
                                       ? static_cast<std::uint32_t>(configuration_.channelCount)
                                       : 1;
    std::vector<float> samples(static_cast<std::size_t>(frames_) * channels);
    for (std::int64_t f = 0; f < frames_; ++f) {
        // Taken from the overall frame number, so the wave runs on across buffers without drift:
        // buffer 2, frame 5 at 160 frames and 16000 Hz is 325 / 16000 = 0.0203125 s.
        const double t = static_cast<double>(buffer * frames_ + f) / rate_;
        const float value = generator ? generator(t) : 0.0f;
        // Channels carry equal values side by side: with two channels, frame 3 fills samples 6 and
        // 7.
        for (std::uint32_t c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(f) * channels + c] = value;
    }
    const double stamp = start_ + static_cast<double>(buffer * frames_) / rate_;
    auto sample = std::make_shared<media::FakeSampleBuffer>(media::FakeSampleBuffer::floats(
        rate_, channels, false, std::span<const float>(samples), stamp));
    for (const Route& route : routes_) {
        if (route.type != type)
            continue;
        // The task owns copies of the handler and id and shares the sample, so it can still run
        // after the stream is gone. The post happens under the mutex: a queue that runs tasks
        // inside post() would deadlock if the output called position().
        route.queue->post(
            [output = route.output, sample, id = id_, type] { output(id, *sample, type); });
    }
    // Counts the buffer once, however many outputs took it, even none.
    delivered_[type] += 1;
}

void FakeCaptureStream::runRealTime() {
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!endRealTime_) {
        // Due times are measured from the start, not from the last wake-up, so delays do not add
        // up; a late wake delivers the buffers missed meanwhile.
        const auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(
                                         static_cast<double>((nextBuffer_ + 1) * frames_) / rate_));
        if (wake_.wait_until(lock, due, [this] { return endRealTime_; }))
            break;
        // A stop clears this flag before it asks the thread to end, so a wake between the two
        // delivers nothing.
        if (running_)
            deliverUntil(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
}

void FakeCaptureStream::endRealTime() {
    {
        // Setting the flag under the mutex prevents the wake-up from being lost between the
        // thread's check and its wait.
        std::lock_guard lock(mutex_);
        endRealTime_ = true;
    }
    wake_.notify_all();
    if (realTime_.joinable() && realTime_.get_id() != std::this_thread::get_id())
        realTime_.join();
}

void FakeCaptureStream::stallMicrophone(bool stalled) {
    microphoneStalled_ = stalled;
}

void FakeCaptureStream::stopByItself(Error error) {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stoppedByItself_)
            return;
        running_ = false;
        stoppedByItself_ = true;
    }
    // Delivery has ended before the stop handler hears of it.
    endRealTime();
    if (!onStop_)
        return;
    // The thread waits until notifier_ is assigned: its handler may drop the last reference.
    std::lock_guard lock(mutex_);
    // The captured reference keeps the stream alive while the handler runs, and requires that a
    // shared_ptr already owns the stream. The handler is called without the mutex, so it may use
    // the stream.
    notifier_ = std::thread([self = shared_from_this(), error = std::move(error)]() mutable {
        { std::lock_guard started(self->mutex_); }
        self->onStop_(self, std::make_exception_ptr(std::move(error)));
    });
}

std::vector<OutputType> FakeCaptureStream::outputTypes() const {
    std::lock_guard lock(mutex_);
    std::vector<OutputType> types;
    for (const Route& route : routes_)
        types.push_back(route.type);
    return types;
}

double FakeCaptureStream::position() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(nextBuffer_ * frames_) / rate_;
}

std::int64_t FakeCaptureStream::delivered(OutputType type) const {
    std::lock_guard lock(mutex_);
    auto it = delivered_.find(type);
    return it == delivered_.end() ? 0 : it->second;
}

FakeScreenCapture::FakeScreenCapture(std::shared_ptr<const media::HostClock> clock,
                                     FakeCaptureStream::Pace pace)
    : clock_(std::move(clock)), pace_(pace) {}

std::shared_ptr<CaptureStream> FakeScreenCapture::makeStream(std::shared_ptr<Display> display,
                                                             CaptureConfiguration configuration,
                                                             StopHandler onStop) {
    auto stream = std::make_shared<FakeCaptureStream>(std::move(display), std::move(configuration),
                                                      std::move(onStop), signal, clock_, pace_);
    // Runs before the stream is listed and without the mutex, so a call to last() from here is
    // allowed and gives the previous stream.
    if (prepare)
        prepare(*stream);
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
}

// Returns a copy, so the caller can loop over it while further streams are made.
std::vector<std::shared_ptr<FakeCaptureStream>> FakeScreenCapture::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<FakeCaptureStream> FakeScreenCapture::last() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

} // namespace korvu::platform
