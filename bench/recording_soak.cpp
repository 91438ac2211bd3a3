// Feeds one AudioSink N minutes (default 60) of synthetic capture as fast as it can: 48 kHz mono
// float microphone and 48 kHz stereo float system audio in 10 ms buffers, writing the real
// tracks, levels and capture files into a temporary folder that is removed at the end.
// Prints {"realtimeFactor":…,"peakRssMiB":…,"blocks":…}.

#include "Arguments.h"
#include "RecordingLoad.h"
#include "audio/AudioSink.h"
#include "audio/AudioUploadSink.h"
#include "core/files/TemporaryFolder.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/media/FakeSampleBuffer.h"
#include "platform/media/HostClock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace korvu;
using platform::media::FakeSampleBuffer;
using platform::media::OutputType;

// Counts what the uploader would be told; returns at once as the real one must.
struct CountingUploader final : audio::AudioUploadSink {
    void noteMicrophone(std::string) override { ++formats; }
    void noteHealth(std::string) override { ++records; }
    void enqueue(std::int64_t) override { ++blocks; }
    std::int64_t formats = 0;
    std::int64_t records = 0;
    // Compared at the end with the count that AudioSink::close() returns.
    std::int64_t blocks = 0;
};

// The high-water mark of the whole process, so it includes this program's own signal buffers.
double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    if (argc > 1) {
        // An argument that yields no number becomes -1 and fails the same range check as a bad
        // length.
        minutes = bench::numberArgument(argv[1]).value_or(-1);
        if (minutes <= 0 || minutes > 180) {
            std::fprintf(stderr, "usage: recording_soak [minutes, 0 < m <= 180]\n");
            return 2;
        }
    }
    try {
        // Declared before the sink, so the sink is destroyed first, while the folder still stands.
        // Being inside the try block, it is also cleaned up on an early return or an exception.
        TemporaryFolder folder("korvu-soak-");
        // Defaults come from an empty configuration of the run's own.
        const auto config = folder.path() / "config";
        const auto recording = folder.path() / "recording";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(recording);
        // Set before the sink is built, so that a lookup of the configuration folder from then on
        // finds the empty one. It changes only this process's environment.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);

        // The fake clock and the first buffers share this start time.
        constexpr double epoch = 1000.0;
        constexpr std::size_t frames = 480;         // 10 ms
        const auto call = bench::callSignal(48000); // one second, looped
        std::vector<float> microphone(48000);
        // The length is added before 1920 is taken away, so the unsigned index cannot wrap below
        // zero: sample 0 takes call sample 46080, and sample 1920 takes sample 0.
        for (std::size_t i = 0; i < microphone.size(); ++i) {
            // An attenuated echo of the call 40 ms late plus the user's own tone.
            const std::size_t late = (i + microphone.size() - 1920) % microphone.size();
            // 220 Hz makes whole cycles in one second, so the tone has no jump where the loop
            // restarts.
            microphone[i] =
                0.3f * call[late] + 0.05f * std::sin(2.0f * 3.14159265f * 220.0f * i / 48000.0f);
        }

        platform::FakeAudioDeviceDirectory::Table table;
        platform::FakeAudioDevice speakers;
        speakers.number = 1;
        speakers.identity = "builtin-output";
        speakers.name = "Speakers";
        speakers.transport = platform::AudioTransportType::builtIn;
        speakers.dataSource = platform::AudioOutputDataSource::internalSpeaker;
        table.devices.push_back(speakers);
        // Refers to the device by its number, so it must match the one given to the speakers
        // above.
        table.defaultOutput = 1;

        audio::AudioSink::Environment environment;
        // The loop below does not advance this clock; progress shows only in the buffers' own
        // times.
        environment.clock = std::make_shared<platform::media::FakeHostClock>(epoch);
        environment.localize = [](std::string_view key) { return std::string(key); };
        environment.devices = std::make_shared<platform::FakeAudioDeviceDirectory>(table);
        auto uploader = std::make_shared<CountingUploader>();
        // The error callback holds a reference to this counter, so it is declared before the sink
        // and outlives it.
        std::int64_t errors = 0;
        audio::AudioSink sink(
            recording, uploader, std::nullopt, [&](const std::string&) { ++errors; }, {},
            std::move(environment));

        // Both sources share one stream id and are told apart by the output type passed with each
        // buffer.
        const auto stream = platform::media::CaptureStreamId::next();
        std::vector<float> first(frames, 0.0f), second(frames, 0.0f);
        // The two sample buffers are made once and refilled on every pass, which keeps their
        // allocation out of the timed loop.
        auto mic = FakeSampleBuffer::floats(48000, 1, false, first, epoch);
        auto system =
            FakeSampleBuffer::floats(48000, 2, false, std::vector<float>(2 * frames), epoch);

        // 100 buffers make a second, so 60 minutes are 360000. Rounding serves fractional lengths:
        // 0.5 gives 3000.
        const auto buffers = static_cast<std::int64_t>(std::llround(minutes * 60 * 100));
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t b = 0; b < buffers; ++b) {
            // Walks through the one-second signals and starts again after 100 buffers: b = 250
            // gives 24000. The largest offset, 47520, plus 480 ends exactly at 48000, so the
            // copies stay inside.
            const std::size_t offset = static_cast<std::size_t>(b % 100) * frames;
            // Computed from the index instead of summed, so rounding errors do not pile up over a
            // long run: b = 250 is 1002.5.
            const double time = epoch + static_cast<double>(b) * 0.01;
            std::memcpy(mic.regions[0].data(), &microphone[offset], frames * sizeof(float));
            std::memcpy(system.regions[0].data(), &call[offset], frames * sizeof(float));
            // Both channels carry the same call samples, the ones the microphone's echo was made
            // from.
            std::memcpy(system.regions[1].data(), &call[offset], frames * sizeof(float));
            mic.time = time;
            system.time = time;
            sink.stream(stream, mic, OutputType::microphone);
            sink.stream(stream, system, OutputType::audio);
        }
        // Closing is inside the timed span, so the work it does counts towards the factor.
        const std::int64_t blocks = sink.close();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // Either a reported error or a block count that differs from the uploader's ends the run
        // with 1 and prints no figures.
        if (errors != 0 || uploader->blocks != blocks) {
            std::fprintf(stderr, "recording_soak: %lld write errors, %lld of %lld blocks offered\n",
                         static_cast<long long>(errors), static_cast<long long>(uploader->blocks),
                         static_cast<long long>(blocks));
            return 1;
        }
        // Uses the buffers really fed, not the minutes asked for: 3600 s of audio done in 36 s
        // prints 100.0.
        const double audioSeconds = static_cast<double>(buffers) * 0.01;
        std::printf("{\"realtimeFactor\":%.1f,\"peakRssMiB\":%.1f,\"blocks\":%lld}\n",
                    audioSeconds / seconds, peakRssMiB(), static_cast<long long>(blocks));
        return 0;
    } catch (const std::exception& failure) {
        // A failed run returns 1, while 2 is kept for a bad argument.
        std::fprintf(stderr, "recording_soak: %s\n", failure.what());
        return 1;
    }
}
