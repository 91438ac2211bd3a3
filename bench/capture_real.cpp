// The CPU cost of recording for real: N seconds (default 60) of call audio and microphone
// through the sound server (client, intake, timeline, mixer, canceller, files), against the same
// audio, kept as it came, fed from memory through one AudioSink as the recording_soak benchmark
// does, in the same run. Run it under scripts/with-sound-server: it plays a speech-like call into
// call_sink and an echo of it with a tone into mic_sink (players of their own, so their work is
// not counted). Prints {"cpuMsPerAudioSecond":…,"inMemoryCpuMsPerAudioSecond":…,"ratio":…}; on
// stderr, each thread's share and the same audio from memory once more at the pace it came
// (which takes another N seconds).

#include "Arguments.h"
#include "RecordingLoad.h"
#include "audio/AudioSink.h"
#include "audio/AudioUploadSink.h"
#include "core/async/ManualLoop.h"
#include "core/async/SerialQueue.h"
#include "core/async/TaskHandle.h"
#include "core/files/TemporaryFolder.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/linux/sound/SoundServerCapture.h"
#include "platform/media/FakeSampleBuffer.h"
#include "platform/media/HostClock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <signal.h>
#include <span>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace korvu;
using platform::media::FakeSampleBuffer;
using platform::media::OutputType;
using namespace korvu::bench;

struct CountingUploader final : audio::AudioUploadSink {
    void noteMicrophone(std::string) override {}
    void noteHealth(std::string) override {}
    void enqueue(std::int64_t) override { ++blocks; }
    std::atomic<std::int64_t> blocks{0};
};

double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Kept {
    double rate;
    std::uint32_t channels;
    std::span<const float> samples;
    double time;
    OutputType type;
    double arrival; // seconds after the first kept buffer reached the sink
};

// Where the real run keeps what it was handed, allocated and touched before it starts, so that
// keeping costs the capture queue a copy and no page faults: the reference does not keep.
class Arena {
public:
    explicit Arena(std::size_t floats) : floats_(floats, 0.0f) {}
    std::span<float> take(std::size_t count) {
        if (used_ + count <= floats_.size()) {
            used_ += count;
            return {floats_.data() + used_ - count, count};
        }
        overflow_.emplace_back(count); // more than foreseen (a higher rate): still kept
        return overflow_.back();
    }

private:
    std::vector<float> floats_;
    std::size_t used_ = 0;
    std::vector<std::vector<float>> overflow_;
};

std::shared_ptr<platform::FakeAudioDeviceDirectory> speakers() {
    platform::FakeAudioDeviceDirectory::Table table;
    platform::FakeAudioDevice device;
    device.number = 1;
    device.identity = "builtin-output";
    device.name = "Speakers";
    device.transport = platform::AudioTransportType::builtIn;
    device.dataSource = platform::AudioOutputDataSource::internalSpeaker;
    table.devices.push_back(device);
    table.defaultOutput = 1;
    return std::make_shared<platform::FakeAudioDeviceDirectory>(table);
}

std::unique_ptr<audio::AudioSink> makeSink(const std::filesystem::path& folder,
                                           std::shared_ptr<const platform::media::HostClock> clock,
                                           std::shared_ptr<CountingUploader> uploader) {
    std::filesystem::create_directories(folder);
    audio::AudioSink::Environment environment;
    environment.clock = std::move(clock);
    environment.localize = [](std::string_view key) { return std::string(key); };
    environment.devices = speakers();
    return std::make_unique<audio::AudioSink>(
        folder, std::move(uploader), std::nullopt, [](const std::string&) {}, nullptr,
        std::move(environment));
}

// The kept audio fed from memory into a fresh sink on this thread: as fast as it goes, or at the
// pace it arrived from the server. Answers the CPU used per second of audio.
double fromMemory(const std::vector<Kept>& kept, const std::filesystem::path& folder, double epoch,
                  bool paced) {
    std::vector<FakeSampleBuffer> buffers;
    buffers.reserve(kept.size());
    for (const Kept& k : kept)
        buffers.push_back(FakeSampleBuffer::floats(k.rate, k.channels, true, k.samples, k.time));
    auto clock = std::make_shared<platform::media::FakeHostClock>(epoch);
    auto sink = makeSink(folder, clock, std::make_shared<CountingUploader>());
    const auto id = platform::media::CaptureStreamId::next();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuMs();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (paced)
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(kept[i].arrival)));
        sink->stream(id, buffers[i], kept[i].type);
    }
    const std::int64_t blocks = sink->close();
    const double cpu = cpuMs() - cpuStart;
    if (blocks <= 0)
        throw Error("capture_real", 2, "nothing was recorded from memory");
    return cpu / (static_cast<double>(blocks) / 10.0);
}

// Runs a task to its end on a loop of its own.
void await(Task<void> task) {
    ManualLoop loop;
    auto handle = spawn(loop, std::move(task));
    while (!handle.isDone()) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handle.result();
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    if (argc > 1) {
        seconds = bench::numberArgument(argv[1]).value_or(-1);
        if (seconds < 5 || seconds > 3600) {
            std::fprintf(stderr, "usage: capture_real [seconds, 5 <= s <= 3600]\n");
            return 2;
        }
    }
    if (!std::getenv("PULSE_SERVER"))
        std::fprintf(stderr, "capture_real: no PULSE_SERVER; run it under "
                             "scripts/with-sound-server\n");
    std::vector<pid_t> players;
    try {
        TemporaryFolder folder("korvu-capture-real-");
        const auto config = folder.path() / "config";
        std::filesystem::create_directories(config);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        writeSignals(folder.path() / "call.raw", folder.path() / "mic.raw", seconds + 15);
        players.push_back(play(folder.path() / "call.raw", "call_sink"));
        players.push_back(play(folder.path() / "mic.raw", "mic_sink"));

        // The real path: buffers reach the sink on the capture queue from the moment both
        // sources deliver sound (an idle server may hold its monitors back a while).
        auto queue = std::make_shared<SerialQueue>("example.korvu.capture");
        auto hostClock = std::make_shared<platform::media::SystemHostClock>();
        auto uploader = std::make_shared<CountingUploader>();
        std::unique_ptr<audio::AudioSink> sink;
        std::vector<Kept> kept;
        kept.reserve(static_cast<std::size_t>(seconds * 250));
        // Two sources of up to two channels at 48 kHz, and the seconds before the start.
        Arena arena(static_cast<std::size_t>((seconds + 15) * 4 * 48000));
        int heard = 0;
        double epoch = 0;
        bool measuring = false;
        std::chrono::steady_clock::time_point firstKept;
        double inSinkMs = 0; // the capture queue's CPU inside the sink
        auto threadCpuMs = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
        };
        auto output = [&](platform::media::CaptureStreamId id,
                          const platform::media::SampleBuffer& buffer, OutputType type) {
            if (!measuring) {
                heard |= type == OutputType::audio ? 1 : 2;
                if (heard != 3)
                    return;
                epoch = hostClock->nowSeconds();
                sink = makeSink(folder.path() / "real", hostClock, uploader);
                measuring = true;
                firstKept = std::chrono::steady_clock::now();
            }
            const double before = threadCpuMs();
            sink->stream(id, buffer, type);
            inSinkMs += threadCpuMs() - before;
            const auto format = *buffer.pcmFormat();
            const std::span<float> samples =
                arena.take(static_cast<std::size_t>(buffer.sampleCount()) * format.channels);
            platform::media::BufferRegion region{reinterpret_cast<std::byte*>(samples.data()),
                                                 samples.size() * sizeof(float)};
            buffer.copyPcmData(std::span(&region, 1));
            kept.push_back(Kept{
                format.sampleRate, format.channels, samples, buffer.presentationSeconds(), type,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - firstKept)
                    .count()});
        };
        platform::sound::SoundServerCapture capture;
        auto stream = capture.makeStream(nullptr, platform::CaptureConfiguration{}, {});
        stream->addOutput(OutputType::audio, output, queue);
        stream->addOutput(OutputType::microphone, output, queue);
        await(stream->startCapture());
        const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool started = false;
        while (!started && std::chrono::steady_clock::now() < waitUntil) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            queue->sync([&] { started = measuring; });
        }
        if (!started)
            throw Error("capture_real", 1, "the sound server's sources delivered no sound");
        queue->sync([&] { inSinkMs = 0; });
        const auto threadsStart = threadUse();
        const double cpuStart = cpuMs();
        const auto wallStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto threadsEnd = threadUse(); // the loop's thread ends with the stop
        await(stream->stopCapture());
        std::int64_t realBlocks = 0;
        queue->sync([&] { realBlocks = sink->close(); });
        const double realCpu = cpuMs() - cpuStart;
        const double realSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        for (pid_t pid : players)
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        players.clear();

        // The same audio from memory, on one thread, as fast as it goes; then at the pace it
        // came, which tells the cost of working in pieces between sleeps from the cost of the
        // server's client and the hand-over.
        const double memory = fromMemory(kept, folder.path() / "memory", epoch, false);
        const double paced = fromMemory(kept, folder.path() / "paced", epoch, true);

        const double audioSeconds = static_cast<double>(realBlocks) / 10.0;
        if (audioSeconds <= 0)
            throw Error("capture_real", 2, "nothing was recorded");
        const double real = realCpu / audioSeconds;
        std::fprintf(stderr, "capture_real: %.1f s recorded in %.1f s, %lld blocks, %zu buffers\n",
                     audioSeconds, realSeconds, static_cast<long long>(realBlocks), kept.size());
        printThreadUse("capture_real", threadsStart, threadsEnd, audioSeconds);
        std::fprintf(stderr,
                     "capture_real: in the sink on the capture queue %.2f ms/s; from memory at "
                     "the pace it came %.2f ms/s (second reference, not the ratio's: real "
                     "against it %.2f)\n",
                     inSinkMs / audioSeconds, paced, real / paced);
        std::printf("{\"cpuMsPerAudioSecond\":%.2f,\"inMemoryCpuMsPerAudioSecond\":%.2f,"
                    "\"ratio\":%.2f}\n",
                    real, memory, real / memory);
        return 0;
    } catch (const std::exception& failure) {
        for (pid_t pid : players)
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        std::fprintf(stderr, "capture_real: %s\n", failure.what());
        return 1;
    }
}
