#include "platform/linux/sound/SoundServerCapture.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/async/Await.h"
#include "core/async/ThreadPool.h"
#include "platform/linux/sound/SoundServerConnection.h"
#include "platform/linux/sound/SoundServerRecording.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <pulse/pulseaudio.h>

namespace korvu::platform::sound {

SoundServerSampleBuffer::SoundServerSampleBuffer(double sampleRate, std::uint32_t channels,
                                                 std::vector<float> samples,
                                                 double presentationSeconds)
    : format_{sampleRate, channels, media::SampleType::float32, true}, samples_(std::move(samples)),
      frames_(channels ? static_cast<std::int64_t>(samples_.size() / channels) : 0),
      time_(presentationSeconds) {}

std::int32_t
SoundServerSampleBuffer::copyPcmData(std::span<const media::BufferRegion> regions) const {
    const std::size_t bytes = static_cast<std::size_t>(frames_) * format_.channels * sizeof(float);
    if (regions.size() != 1 || !regions[0].data || regions[0].size < bytes)
        return media::copyBadRegions;
    std::memcpy(regions[0].data, samples_.data(), bytes);
    return media::copySucceeded;
}

namespace {

using Clock = SoundServerConnection::Clock;
constexpr std::chrono::seconds connectTimeout{3};
constexpr std::chrono::seconds setupTimeout{3};
// How much audio the server hands over at a time: each piece wakes the loop (a socket read, a
// release sent back), so fewer, larger pieces cost less (10 ms pieces cost half as much again as
// 40 ms ones, 100 ms ones halve the loop's cost again). PipeWire's PulseAudio service keeps its
// sources' timing with 100 ms pieces and the echo path stays put. PulseAudio itself was seen to
// make a looped-back echo path move while recording with them, half the time, so that the
// canceller kept relearning (about 12 dB removed instead of 37): 40 ms there.
constexpr std::uint64_t fragmentMicroseconds = 40'000;
constexpr std::uint64_t pipeWireFragmentMicroseconds = 100'000;
// How much of each source is gathered before it goes to the outputs: the consumer makes 100 ms
// blocks, and each hand-over costs a wake-up of its queue and cold caches for its work, so both
// sources go over together once each holds this much (or one twice as much, when the other
// stalls). 200 ms would save a fifth of the queue's work, but then a source whose server
// latency is larger falls behind the mixer's flush lag: gaps in the microphone.
constexpr double batchSeconds = 0.1;
// How long a stop waits for the outputs' queues to take what was gathered before it.
constexpr std::chrono::seconds handoverWait{1};

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Logger& soundLog() {
    static Logger log("sound");
    return log;
}

// Closed by the stop: a buffer already on an output queue is not handed over after it.
struct Gate {
    std::mutex mutex;
    bool open = true;
};

struct Route {
    media::OutputType type;
    CaptureStream::Output output;
    std::shared_ptr<Executor> queue;
};

class SoundServerStream;

// One record stream: the monitor or the microphone.
struct Source {
    SoundServerStream* owner = nullptr;
    media::OutputType type = media::OutputType::audio;
    pa_stream* stream = nullptr;
    std::shared_ptr<Route> route;
    double rate = 0;
    std::uint32_t channels = 0;
    pa_time_event* suspendTimer = nullptr;
    std::int64_t holes = 0;
    // The last latency asked: when the frame then at the read index was recorded, when it was
    // asked, and the frames read since. Between two timing updates from the server the answer
    // only moves by the frames read, so pieces arriving together reuse it.
    double askedStamp = std::numeric_limits<double>::quiet_NaN();
    double askedAt = 0;
    std::int64_t readSinceAsked = 0;
    bool timingUpdated = true;
    // Stamps: the frames counted from an anchor, plus the slowly followed difference to the
    // measured capture time (the source's clock drifts against the host clock). Measurements
    // jitter by the loop thread's scheduling; a jump beyond `reanchorSeconds` is a real break.
    double anchor = std::numeric_limits<double>::quiet_NaN();
    std::int64_t counted = 0;
    double offset = 0;
    // Gathered samples not yet handed over, contiguous from `pendingStamp`.
    std::vector<float> pending;
    double pendingStamp = 0;

    std::int64_t pendingFrames() const {
        return static_cast<std::int64_t>(pending.size() / channels);
    }

    // The stamp of the next `frames`; `reanchored` tells a break in the count.
    double stamp(double measured, std::int64_t frames, bool& reanchored) {
        constexpr double reanchorSeconds = 0.1;
        constexpr double followSeconds = 2.0;
        const double expected = anchor + static_cast<double>(counted) / rate;
        const double error = measured - expected;
        reanchored = !std::isfinite(anchor) || std::abs(error - offset) > reanchorSeconds;
        if (reanchored) {
            anchor = measured;
            counted = 0;
            offset = 0;
        } else {
            offset += (error - offset) *
                      std::min(1.0, static_cast<double>(frames) / rate / followSeconds);
        }
        const double at = anchor + static_cast<double>(counted) / rate + offset;
        counted += frames;
        return at;
    }
};

class SoundServerStream final : public CaptureStream,
                                public std::enable_shared_from_this<SoundServerStream> {
public:
    SoundServerStream(CaptureConfiguration configuration, ScreenCapture::StopHandler onStop,
                      std::string clientName)
        : configuration_(std::move(configuration)), onStop_(std::move(onStop)),
          clientName_(std::move(clientName)) {}
    ~SoundServerStream() override { tearDown(); }

    media::CaptureStreamId id() const override { return id_; }

    void addOutput(media::OutputType type, Output output,
                   std::shared_ptr<Executor> queue) override {
        std::lock_guard lock(mutex_);
        if (started_)
            throw Error(SoundServerConnection::errorDomain, SoundServerCapture::badOutput,
                        "outputs are added before the start");
        if (!output || !queue)
            throw Error(SoundServerConnection::errorDomain, SoundServerCapture::badOutput,
                        "an output needs a handler and a queue");
        routes_.push_back(
            std::make_shared<Route>(Route{type, std::move(output), std::move(queue)}));
    }

    Task<void> startCapture() override {
        auto start = [self = shared_from_this()] { self->start(); };
        co_await blocking(std::move(start));
    }

    Task<void> stopCapture() override {
        auto stop = [self = shared_from_this()] { self->stop(); };
        co_await blocking(std::move(stop));
    }

private:
    std::shared_ptr<Route> routeOf(media::OutputType type) const {
        for (const auto& route : routes_)
            if (route->type == type)
                return route;
        return nullptr;
    }

    [[noreturn]] void failStart(std::int64_t code, const std::string& text) const {
        throw Error(SoundServerConnection::errorDomain, code, text);
    }

    void start() {
        {
            std::lock_guard lock(mutex_);
            if (started_)
                failStart(SoundServerCapture::badOutput, "the stream was started before");
            started_ = true;
        }
        try {
            open();
        } catch (...) {
            tearDown();
            throw;
        }
    }

    void open() {
        connection_ = SoundServerConnection::connect(clientName_, connectTimeout);
        SoundServerConnection& connection = *connection_;
        const auto deadline = Clock::now() + setupTimeout;
        SoundServerConnection::Lock lock(connection);
        connection.onLost = [this] {
            report(Error(SoundServerConnection::errorDomain, SoundServerCapture::streamEnded,
                         "the sound server went away"));
        };

        const ServerDefaults server = readDefaults(connection, deadline);

        std::vector<std::pair<media::OutputType, std::string>> wanted;
        if (configuration_.capturesAudio) {
            const std::optional<std::string> monitor = monitorOf(connection, server.sink, deadline);
            if (!monitor)
                failStart(SoundServerCapture::noSuchDevice,
                          "there is no default output to record the call from");
            wanted.emplace_back(media::OutputType::audio, *monitor);
        }
        const bool chosen = configuration_.microphoneCaptureDeviceID.has_value();
        if (configuration_.captureMicrophone) {
            const std::string name =
                chosen ? *configuration_.microphoneCaptureDeviceID : server.source;
            if (name.empty())
                failStart(SoundServerCapture::noSuchDevice, "there is no microphone");
            wanted.emplace_back(media::OutputType::microphone, name);
        }

        sources_.reserve(wanted.size()); // the streams' callbacks point into it
        std::vector<pa_stream*> streams;
        for (auto& [type, name] : wanted) {
            const std::optional<SourceFormat> source = readSource(connection, name, deadline);
            if (!source)
                failStart(SoundServerCapture::noSuchDevice,
                          std::string(type == media::OutputType::audio ? "the call's output"
                                                                       : "the microphone") +
                              " is not there any more");
            Source& made = sources_.emplace_back();
            made.owner = this;
            made.type = type;
            made.route = routeOf(type);
            made.rate = source->rate;
            made.channels = std::min<std::uint32_t>(source->channels, 2);
            made.stream = makeRecordStream(
                connection, type == media::OutputType::audio ? "Call audio" : "Microphone",
                source->rate, static_cast<std::uint8_t>(made.channels));
            pa_stream_set_state_callback(made.stream, &stateChanged, &made);
            pa_stream_set_read_callback(made.stream, &readable, &made);
            pa_stream_set_latency_update_callback(made.stream, &timingUpdated, &made);
            pa_stream_set_suspended_callback(made.stream, &suspendedChanged, &made);
            pa_stream_set_moved_callback(made.stream, &moved, &made);
            const char* device =
                type == media::OutputType::microphone && !chosen ? nullptr : name.c_str();
            // A microphone the user chose stays that one: its removal ends the stream rather
            // than moving the recording to another input.
            connectRecordStream(
                connection, made.stream, device,
                server.pipeWire ? pipeWireFragmentMicroseconds : fragmentMicroseconds,
                type == media::OutputType::microphone && chosen ? PA_STREAM_DONT_MOVE
                                                                : PA_STREAM_NOFLAGS);
            streams.push_back(made.stream);
        }
        startTogether(connection, streams, deadline);
        running_ = true;
        for (Source& source : sources_) {
            const pa_buffer_attr* granted = pa_stream_get_buffer_attr(source.stream);
            soundLog().notice(
                std::string(source.type == media::OutputType::audio ? "call audio" : "microphone") +
                " from " + pa_stream_get_device_name(source.stream) + " at " +
                std::to_string(static_cast<int>(source.rate)) + " Hz, " +
                std::to_string(source.channels) + " channel(s), fragments of " +
                std::to_string(granted ? granted->fragsize : 0) + " bytes");
        }
    }

    // With the loop's lock or on its thread: hands every source's gathered samples to its
    // output, one post per queue; answers the queues posted to.
    std::vector<std::shared_ptr<Executor>> flush() {
        std::vector<std::shared_ptr<Executor>> queues;
        if (ended_.load())
            return queues;
        struct Handover {
            std::shared_ptr<Route> route;
            std::shared_ptr<SoundServerSampleBuffer> buffer;
        };
        std::vector<Handover> handovers;
        for (Source& source : sources_) {
            if (source.pending.empty())
                continue;
            std::vector<float> samples;
            samples.reserve(source.pending.capacity());
            samples.swap(source.pending);
            if (source.route)
                handovers.push_back({source.route, std::make_shared<SoundServerSampleBuffer>(
                                                       source.rate, source.channels,
                                                       std::move(samples), source.pendingStamp)});
        }
        // The earlier source first, as the server recorded them.
        std::sort(handovers.begin(), handovers.end(), [](const Handover& a, const Handover& b) {
            return a.buffer->presentationSeconds() < b.buffer->presentationSeconds();
        });
        while (!handovers.empty()) {
            std::shared_ptr<Executor> queue = handovers.front().route->queue;
            std::vector<Handover> batch;
            std::erase_if(handovers, [&](Handover& handover) {
                if (handover.route->queue != queue)
                    return false;
                batch.push_back(std::move(handover));
                return true;
            });
            queue->post([gate = gate_, batch = std::move(batch), id = id_] {
                std::lock_guard lock(gate->mutex);
                for (const Handover& handover : batch)
                    if (gate->open)
                        handover.route->output(id, *handover.buffer, handover.route->type);
            });
            queues.push_back(std::move(queue));
        }
        return queues;
    }

    // Gathers one piece; a break in the count hands over what came before it.
    void gather(Source& source, const float* samples, std::size_t count, double measured) {
        if (!source.route)
            return;
        const auto frames = static_cast<std::int64_t>(count / source.channels);
        bool reanchored = false;
        const double at = source.stamp(measured, frames, reanchored);
        if (reanchored && !source.pending.empty())
            flush();
        if (source.pending.empty()) {
            source.pendingStamp = at;
            source.pending.reserve(static_cast<std::size_t>(2 * batchSeconds * source.rate) *
                                   source.channels);
        }
        source.pending.insert(source.pending.end(), samples, samples + count);
        auto holds = [](const Source& s, double seconds) {
            return static_cast<double>(s.pendingFrames()) >= seconds * s.rate;
        };
        // A source that failed (a microphone that went) holds nothing back.
        const bool each = std::all_of(sources_.begin(), sources_.end(), [&](const Source& s) {
            return !s.route || !PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream)) ||
                   holds(s, batchSeconds);
        });
        if (each || holds(source, 2 * batchSeconds))
            flush();
    }

    static void readable(pa_stream* stream, std::size_t readableBytes, void* opaque) {
        auto& source = *static_cast<Source*>(opaque);
        const std::size_t frameBytes = source.channels * sizeof(float);
        // Every libpulse call checks for a fork with a getpid system call, and PulseAudio hands
        // a fragment over in several pieces, each with a callback of its own: the latency is
        // asked again only after a timing update or a pause, and each piece was recorded as many
        // frames after the asked one as were read before it. The loop ends at what the callback
        // announced rather than at a peek of nothing.
        constexpr double reuseSeconds = 0.005;
        const double now = monotonicSeconds();
        if (source.timingUpdated || !std::isfinite(source.askedStamp) ||
            now - source.askedAt > reuseSeconds) {
            source.timingUpdated = false;
            source.askedAt = now;
            source.readSinceAsked = 0;
            pa_usec_t latency = 0;
            int negative = 0;
            source.askedStamp =
                pa_stream_get_latency(stream, &latency, &negative) >= 0
                    ? now + (negative ? 1.0 : -1.0) * static_cast<double>(latency) * 1e-6
                    : std::numeric_limits<double>::quiet_NaN();
        }
        // Without timing yet, the arrival stands for the recording.
        const double first =
            std::isfinite(source.askedStamp)
                ? source.askedStamp + static_cast<double>(source.readSinceAsked) / source.rate
                : now;
        std::int64_t before = 0; // frames read in this call
        for (std::size_t taken = 0; taken < readableBytes;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                break;
            taken += bytes;
            const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
            if (!data) {
                // A hole: that time passed without audio; the next buffer's stamp shows the gap.
                source.owner->flush();
                ++source.holes;
                source.counted += frames;
            } else if (frames > 0) {
                source.owner->gather(source, static_cast<const float*>(data),
                                     static_cast<std::size_t>(frames) * source.channels,
                                     first + static_cast<double>(before) / source.rate);
            }
            before += frames;
            pa_stream_drop(stream);
        }
        source.readSinceAsked += before;
    }

    static void timingUpdated(pa_stream*, void* opaque) {
        static_cast<Source*>(opaque)->timingUpdated = true;
    }

    static void stateChanged(pa_stream* stream, void* opaque) {
        auto& source = *static_cast<Source*>(opaque);
        SoundServerStream& self = *source.owner;
        self.connection_->signal();
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (!self.running_ || PA_STREAM_IS_GOOD(state))
            return;
        // A microphone that goes away leaves the call recording on: its silence is what the
        // recording's microphone watch acts on (it replaces the stream, with the default input
        // when the chosen one is gone). Without the call's output there is no recording.
        if (source.type == media::OutputType::microphone) {
            soundLog().error("the microphone went away: " + self.connection_->lastError());
            return;
        }
        self.report(Error(SoundServerConnection::errorDomain, SoundServerCapture::streamEnded,
                          "the call's output went away"));
    }

    static void suspendedChanged(pa_stream* stream, void* opaque) {
        auto& source = *static_cast<Source*>(opaque);
        SoundServerStream& self = *source.owner;
        pa_context* context = self.connection_->context();
        const bool suspendedNow = pa_stream_is_suspended(stream) == 1;
        if (suspendedNow && !source.suspendTimer) {
            source.suspendTimer = pa_context_rttime_new(
                context,
                pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(
                                       SoundServerCapture::suspendedLimit)
                                       .count(),
                &suspendedTooLong, &source);
        } else if (!suspendedNow && source.suspendTimer) {
            pa_threaded_mainloop_get_api(self.connection_->loop())->time_free(source.suspendTimer);
            source.suspendTimer = nullptr;
        }
    }

    static void suspendedTooLong(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* opaque) {
        auto& source = *static_cast<Source*>(opaque);
        api->time_free(event);
        source.suspendTimer = nullptr;
        if (source.type == media::OutputType::microphone) {
            soundLog().error("the microphone stays suspended");
            return;
        }
        source.owner->report(Error(SoundServerConnection::errorDomain,
                                   SoundServerCapture::suspended,
                                   "the call's output stays suspended"));
    }

    static void moved(pa_stream* stream, void* opaque) {
        auto& source = *static_cast<Source*>(opaque);
        soundLog().notice(
            std::string(source.type == media::OutputType::audio ? "call audio" : "microphone") +
            " moved to " + pa_stream_get_device_name(stream));
    }

    // The asked stop: what the sources gathered reaches the outputs before the gate closes
    // (unless their queues do not get to it soon).
    void stop() {
        stopping_ = true;
        std::vector<std::shared_ptr<Executor>> queues;
        if (connection_) {
            SoundServerConnection::Lock lock(*connection_);
            if (running_)
                queues = flush();
        }
        if (!queues.empty()) {
            struct Latch {
                std::mutex mutex;
                std::condition_variable done;
                bool released = false;
            };
            // Released once every queue has run its copy of the mark, or dropped it (a queue
            // that stopped drops it at once).
            struct Mark {
                std::shared_ptr<Latch> latch;
                ~Mark() {
                    std::lock_guard lock(latch->mutex);
                    latch->released = true;
                    latch->done.notify_all();
                }
            };
            auto latch = std::make_shared<Latch>();
            {
                auto mark = std::make_shared<Mark>();
                mark->latch = latch;
                for (const auto& queue : queues)
                    queue->post([mark] {});
            }
            std::unique_lock lock(latch->mutex);
            latch->done.wait_for(lock, handoverWait, [&] { return latch->released; });
        }
        tearDown();
    }

    // On the loop's thread: an unasked stop, reported once on a thread of its own.
    void report(const Error& error) {
        if (!running_ || stopping_.load() || ended_.exchange(true))
            return;
        soundLog().error("the capture stopped: " + error.description());
        std::shared_ptr<SoundServerStream> self = weak_from_this().lock();
        if (!self || !onStop_)
            return;
        // The handler may drop the last reference: the stream must not end on the loop's thread.
        ThreadPool::background().post([self = std::move(self), error, handler = onStop_]() mutable {
            std::shared_ptr<CaptureStream> stream = std::move(self);
            handler(stream, std::make_exception_ptr(error));
        });
    }

    void tearDown() {
        stopping_ = true;
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = false;
        }
        if (!connection_)
            return;
        {
            SoundServerConnection::Lock lock(*connection_);
            connection_->onLost = nullptr;
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
            for (Source& source : sources_) {
                if (source.suspendTimer)
                    api->time_free(source.suspendTimer);
                source.suspendTimer = nullptr;
                if (!source.stream)
                    continue;
                pa_stream_set_state_callback(source.stream, nullptr, nullptr);
                pa_stream_set_read_callback(source.stream, nullptr, nullptr);
                pa_stream_set_latency_update_callback(source.stream, nullptr, nullptr);
                pa_stream_set_suspended_callback(source.stream, nullptr, nullptr);
                pa_stream_set_moved_callback(source.stream, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(source.stream)))
                    pa_stream_disconnect(source.stream);
                pa_stream_unref(source.stream);
                source.stream = nullptr;
                if (source.holes > 0)
                    soundLog().notice(
                        std::to_string(source.holes) + " hole(s) in the " +
                        (source.type == media::OutputType::audio ? "call audio" : "microphone"));
            }
        }
        connection_.reset();
        running_ = false;
    }

    const media::CaptureStreamId id_ = media::CaptureStreamId::next();
    const CaptureConfiguration configuration_;
    const ScreenCapture::StopHandler onStop_;
    const std::string clientName_;
    std::mutex mutex_; // guards routes_ and started_ before the start
    std::vector<std::shared_ptr<Route>> routes_;
    bool started_ = false;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::unique_ptr<SoundServerConnection> connection_;
    std::vector<Source> sources_; // reserved before the streams point into it
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
};

} // namespace

SoundServerCapture::SoundServerCapture(std::string clientName)
    : clientName_(std::move(clientName)) {}

std::shared_ptr<CaptureStream> SoundServerCapture::makeStream(std::shared_ptr<Display>,
                                                              CaptureConfiguration configuration,
                                                              StopHandler onStop) {
    return std::make_shared<SoundServerStream>(std::move(configuration), std::move(onStop),
                                               clientName_);
}

} // namespace korvu::platform::sound
