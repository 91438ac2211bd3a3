/*
 * Lets tests work against a real sound server: it plays known tones into sinks, puts the machine's
 * own ports into a harness, waits until capture carries sound, and measures what was recorded. The
 * measuring half works on plain mono float samples, which trackOf and rawCapture extract from
 * recorded data. firstSound then finds where sound begins, while zeroCrossingHertz and tonePower
 * tell which tone is there and how strong it is.
 */
#include "app/testing/SoundServerTesting.h"

#include "app/CapturePorts.h"
#include "core/async/Executor.h"
#include "core/async/ManualLoop.h"
#include "core/async/SerialQueue.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/sound/SoundServerCapture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <sndfile.h>

namespace korvu::testing {

// Tests only that the variable is set, even to an empty value; no server is contacted.
bool soundServerRuns() {
    return std::getenv("KORVU_SOUND_SERVER") != nullptr;
}

TonePlayer::TonePlayer(std::string sink, double hertz, float amplitude) {
    // With exec the player takes the shell's place, so pclose waits for the player itself.
    const std::string command = "exec pacat --playback --raw --format=float32le --rate=48000 "
                                "--channels=1 --latency-msec=100 --device=" +
                                sink;
    pipe_ = popen(command.c_str(), "w");
    if (!pipe_)
        return;
    writer_ = std::thread([this, hertz, amplitude] {
        std::vector<float> chunk(480);
        // Counts on across chunks, so that the sine has no phase jump at each 480-sample (10 ms)
        // boundary.
        std::int64_t n = 0;
        while (!quit_.load()) {
            for (float& sample : chunk) {
                sample = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hertz *
                                                                 static_cast<double>(n) / 48000.0));
                ++n;
            }
            // The player's buffer paces the writes.
            if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), pipe_) != chunk.size())
                return;
        }
    });
}

TonePlayer::~TonePlayer() {
    // The order matters: the thread writes to the pipe, so it must have ended before pclose. When
    // popen failed there is neither thread nor pipe, hence both checks.
    quit_ = true;
    if (writer_.joinable())
        writer_.join();
    if (pipe_)
        pclose(pipe_);
}

void useRealCapturePorts(CaptureHarness& h) {
    // Works on a copy, so the ports object already shared with others stays unchanged. The fields
    // set to null are left for completed() to fill; the others keep the harness's values.
    AppDelegate::CapturePorts ports = *h.delegate->capturePorts;
    ports.permissions = nullptr;
    ports.shareableContent = nullptr;
    ports.screenCapture = nullptr;
    ports.devices = nullptr;
    ports.hostClock = nullptr;
    ports.microphoneHolders = nullptr;
    h.delegate->capturePorts =
        std::make_shared<AppDelegate::CapturePorts>(AppDelegate::CapturePorts::completed(ports));
}

bool waitForMonitors(std::chrono::seconds timeout) {
    platform::sound::SoundServerCapture capture;
    auto stream = capture.makeStream(nullptr, platform::CaptureConfiguration{}, {});
    auto queue = std::make_shared<SerialQueue>("sound-probe");
    std::atomic<int> heard{0};
    auto output = [&heard](platform::media::CaptureStreamId, const platform::media::SampleBuffer& b,
                           platform::media::OutputType type) {
        std::vector<float> samples(static_cast<std::size_t>(b.sampleCount()) *
                                   b.pcmFormat()->channels);
        platform::media::BufferRegion region{reinterpret_cast<std::byte*>(samples.data()),
                                             samples.size() * sizeof(float)};
        b.copyPcmData(std::span(&region, 1));
        float loudest = 0;
        for (float s : samples)
            loudest = std::max(loudest, std::abs(s));
        // Bit 1 stands for audio and bit 2 for the microphone, so 3 means both were heard. Buffers
        // of silence don't count: a sample must exceed 0.01.
        if (loudest > 0.01f)
            heard |= type == platform::media::OutputType::audio ? 1 : 2;
    };
    stream->addOutput(platform::media::OutputType::audio, output, queue);
    stream->addOutput(platform::media::OutputType::microphone, output, queue);
    // Runs a task to its end on a loop of its own, sleeping between polls so that other threads
    // can make progress.
    auto run = [](Task<void> task) {
        ManualLoop loop;
        auto handle = spawn(loop, std::move(task));
        while (!handle.isDone()) {
            loop.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        handle.result();
    };
    run(stream->startCapture());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (heard.load() != 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run(stream->stopCapture());
    // Waits behind the outputs already queued, since they write to the local `heard`.
    queue->sync([] {});
    return heard.load() == 3;
}

std::vector<float> trackOf(const std::vector<std::uint8_t>& tracks, int track) {
    std::vector<float> out;
    // Each half holds 1600 samples of two bytes, 100 ms at 16000 Hz. An incomplete last block is
    // dropped: 10000 bytes yield 1600 samples.
    constexpr std::size_t block = 6400, half = 3200;
    for (std::size_t at = 0; at + block <= tracks.size(); at += block) {
        const std::uint8_t* p = tracks.data() + at + (track ? half : 0);
        for (std::size_t i = 0; i < half; i += 2) {
            // Low byte first: 0x00 0x80 becomes -32768, and so -1.0.
            const auto value = static_cast<std::int16_t>(p[i] | (p[i + 1] << 8));
            out.push_back(static_cast<float>(value) / 32768.0f);
        }
    }
    return out;
}

double zeroCrossingHertz(const std::vector<float>& samples, std::size_t begin, std::size_t end,
                         double rate) {
    // The median over the 100 ms blocks that hold sound: a player that falls behind leaves
    // silent or broken blocks.
    const auto size = static_cast<std::size_t>(rate / 10);
    std::vector<double> rates;
    end = std::min(end, samples.size());
    for (std::size_t block = begin; block + size <= end; block += size) {
        double energy = 0;
        std::int64_t crossings = 0;
        for (std::size_t i = block; i < block + size; ++i) {
            energy += samples[i] * samples[i];
            if (i > block && (samples[i - 1] < 0) != (samples[i] < 0))
                ++crossings;
        }
        // A tone crosses zero twice per cycle: 88 crossings in 0.1 s give 440 Hz. One crossing
        // more or less shifts the result by 5 Hz.
        if (std::sqrt(energy / static_cast<double>(size)) >= 0.01)
            rates.push_back(static_cast<double>(crossings) / 2.0 / 0.1);
    }
    if (rates.empty())
        return 0;
    // Only the middle element needs its sorted place; for four rates that is the third smallest.
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

double tonePower(const std::vector<float>& samples, double hertz, std::size_t begin,
                 std::size_t end, double rate) {
    // Per 100 ms block, so that a phase jump (a player that fell behind) costs nothing.
    const auto block = static_cast<std::size_t>(rate / 10);
    end = std::min(end, samples.size());
    // Silent blocks count in the mean and lower it, unlike in zeroCrossingHertz.
    double total = 0;
    std::int64_t blocks = 0;
    for (std::size_t at = begin; at + block <= end; at += block, ++blocks) {
        double re = 0, im = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            // Phase restarts with each block. Multiples of 10 Hz fit whole cycles into 100 ms, so
            // other such tones cancel out.
            const double phase = 2.0 * M_PI * hertz * static_cast<double>(i - at) / rate;
            re += samples[i] * std::cos(phase);
            im += samples[i] * std::sin(phase);
        }
        const double n = static_cast<double>(block);
        // Amplitude 0.5 over 1600 samples gives re² + im² = 400² = 160000, and times 2 / 1600²
        // that is 0.125.
        total += (re * re + im * im) * 2.0 / (n * n); // a tone of amplitude a gives a²/2
    }
    return blocks ? total / static_cast<double>(blocks) : 0;
}

std::vector<float> rawCapture(const std::filesystem::path& file, double& rate) {
    SF_INFO info{};
    SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
    // On failure `rate` keeps the caller's value.
    if (!in)
        return {};
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * info.channels);
    // May return fewer frames than the header announced; only those read are kept.
    const sf_count_t read = sf_readf_float(in, frames.data(), info.frames);
    sf_close(in);
    rate = info.samplerate;
    std::vector<float> first;
    for (sf_count_t i = 0; i < read; ++i)
        first.push_back(frames[static_cast<std::size_t>(i * info.channels)]);
    return first;
}

std::size_t firstSound(const std::vector<float>& samples, float threshold) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > threshold)
            return i;
    return samples.size();
}

} // namespace korvu::testing
