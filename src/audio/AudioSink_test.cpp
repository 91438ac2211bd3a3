/*
 * Drives the sink with fake sample buffers and checks what comes out at each end: files, uploader
 * calls, level bytes, error texts and log lines. The fixture builds the sink on a fake clock, a
 * temporary folder and a defaults suite of its own, and feeds it on the test's thread, so results
 * are complete when a call returns. Most tests build the sink, feed buffers timed from the clock's
 * epoch, close it to drain the last blocks and then compare. Failures are brought about through
 * replaced parts of the environment, such as the files' writer, or through spoiled buffers.
 */
#include "audio/AudioFormatKey.h"
#include "audio/AudioSink.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/async/ManualLoop.h"
#include "core/files/TemporaryFolder.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/media/FakeSampleBuffer.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace korvu::audio {
namespace {

using platform::media::CaptureStreamId;
using platform::media::FakeSampleBuffer;
using platform::media::OutputType;

// Records the calls in order. It needs no lock because the sink calls it on the thread that feeds
// or closes it.
struct FakeUploader final : AudioUploadSink {
    void noteMicrophone(std::string header) override { headers.push_back(std::move(header)); }
    void noteHealth(std::string record) override { health.push_back(std::move(record)); }
    void enqueue(std::int64_t sequence) override { sequences.push_back(sequence); }
    std::vector<std::string> headers;
    std::vector<std::string> health;
    std::vector<std::int64_t> sequences;
};

std::mutex linesLock;
std::vector<std::string> lines; // "<category>: <message>"

// Puts the category in front of the message, so a test can pick lines by a prefix such as
// "capture: ".
void collect(LogLevel, const std::string&, const std::string& category, std::string_view message) {
    std::lock_guard guard(linesLock);
    lines.push_back(category + ": " + std::string(message));
}

// Where the fake clock stands when a sink is built; presentation times count from here.
constexpr double epoch = 5000.0;

class AudioSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any defaults suite is opened, to keep the tests away from the user's own
        // configuration.
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        {
            std::lock_guard guard(linesLock);
            lines.clear();
        }
        Logger::setTestSink(collect);
    }
    void TearDown() override {
        // The sink goes first, while the log collector and the fixture's vectors its callbacks
        // write to are still there.
        sink.reset();
        Logger::setTestSink(nullptr);
        UserDefaults::removeSuite(suite);
    }

    // Sets no devices, so there is no route watch unless a test adds one. The "L:" prefix shows
    // that a text went through the localizer and is not the bare key.
    AudioSink::Environment environment() {
        AudioSink::Environment env;
        env.clock = clock;
        env.defaults = UserDefaults(suite);
        env.localize = [](std::string_view key) { return "L:" + std::string(key); };
        return env;
    }

    void make(AudioSink::Environment env) {
        sink = std::make_unique<AudioSink>(
            folder.path(), uploader, std::nullopt,
            [this](const std::string& text) { errors.push_back(text); },
            [this](std::uint8_t m, std::uint8_t c) {
                levels.push_back({m, c});
            },
            std::move(env));
        // Not a constructor argument, so it is set on the finished sink; until then copy failures
        // have nobody to report to.
        sink->reportError = [this](const std::string& text) { copyReports.push_back(text); };
    }
    void make() { make(environment()); }

    // `seconds` of 10 ms buffers: microphone 48 kHz mono, system 48 kHz stereo (interleaved
    // or not), from `start` seconds after the epoch.
    void feed(double seconds, double start = 0, float microphone = 0.25f, float call = 0.1f) {
        // Rounded rather than cut, because a product such as 0.29 * 100 comes out just under 29 in
        // floating point.
        const int buffers = static_cast<int>(std::lround(seconds * 100));
        std::vector<float> mono(480, microphone);
        // 960 values are 480 stereo frames, the same 10 ms as the 480 mono samples.
        std::vector<float> stereo(960, call);
        for (int i = 0; i < buffers; ++i) {
            // Computed from the index instead of summed up, so rounding errors do not pile up over
            // thousands of buffers.
            const double time = epoch + start + i * 0.01;
            sink->stream(stream, FakeSampleBuffer::floats(48000, 1, false, mono, time),
                         OutputType::microphone);
            sink->stream(stream, FakeSampleBuffer::floats(48000, 2, false, stereo, time),
                         OutputType::audio);
        }
    }

    std::vector<std::string> logged(const std::string& prefix) {
        std::lock_guard guard(linesLock);
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    TemporaryFolder config{"korvu-sink-config-"};
    TemporaryFolder folder{"korvu-sink-"};
    // The process number keeps test programs that run side by side out of each other's settings.
    std::string suite = "sink-test-" + std::to_string(getpid());
    std::shared_ptr<platform::media::FakeHostClock> clock =
        std::make_shared<platform::media::FakeHostClock>(epoch);
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::unique_ptr<AudioSink> sink;
    std::vector<std::string> errors;
    std::vector<std::string> copyReports;
    std::vector<std::array<std::uint8_t, 2>> levels;
    CaptureStreamId stream = CaptureStreamId::next();
};

TEST_F(AudioSinkTest, WritesEveryBlockAndOffersEachSequenceOnce) {
    make();
    EXPECT_EQ(sink->epoch(), epoch);
    feed(10.0);
    const std::int64_t count = sink->close();
    // 10 s of audio whose last sample lies a converter delay past 10 s.
    EXPECT_GE(count, 100);
    EXPECT_LE(count, 101);

    std::vector<std::int64_t> expected(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(uploader->sequences, expected);
    // A block takes 6400 bytes: 1600 samples of 2 bytes for each of the two tracks. The levels
    // file holds one byte per source and block.
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "tracks.pcm"),
              static_cast<std::uintmax_t>(count * 6400));
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "levels.bin"),
              static_cast<std::uintmax_t>(count * 2));
    ASSERT_EQ(levels.size(), static_cast<std::size_t>(count));
    // 20 * log10(0.1) is -20, stored as the positive byte 20. Block 50 lies well inside the
    // recording, away from the start and the drained end.
    EXPECT_EQ(levels[50][1], 20); // a 0.1 call is 20 dB below full scale
    // A thousand microphone buffers of one format give a single header, whose numbers match the
    // rate, channel count and frames per buffer that were fed.
    EXPECT_EQ(uploader->headers, std::vector<std::string>{"48000;1;480"});
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "microphone.caf"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "system.caf"));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(sink->finalHealth().has_value());
    EXPECT_EQ(sink->finalHealth()->rfind("v=1;kind=stop;minute=0;route=0;canceller=on;", 0), 0u);

    // Closing again only returns the count; later buffers change nothing.
    feed(1.0, 10.0);
    EXPECT_EQ(sink->close(), count);
    EXPECT_EQ(uploader->sequences.size(), static_cast<std::size_t>(count));
}

TEST_F(AudioSinkTest, IgnoresBuffersItMustNotPassOn) {
    make();
    // Full scale, so that a buffer slipping through would show on the meter as well as in the
    // intake's generation.
    const std::vector<float> loud(480, 1.0f);
    struct Case {
        const char* what;
        OutputType type;
        bool drill;
        std::function<void(FakeSampleBuffer&)> spoil;
    };
    // One reason to be dropped per row; the buffer is otherwise good, so a failing row points at a
    // single check. The first two rows spoil nothing, because the output type or the drill alone
    // must be enough.
    const std::vector<Case> cases = {
        {"screen output", OutputType::screen, false, {}},
        {"microphone while drilling", OutputType::microphone, true, {}},
        {"invalid", OutputType::microphone, false, [](auto& b) { b.valid = false; }},
        {"data not ready", OutputType::microphone, false, [](auto& b) { b.ready = false; }},
        {"no audio format", OutputType::microphone, false, [](auto& b) { b.format.reset(); }},
        {"unknown sample type", OutputType::microphone, false,
         [](auto& b) { b.format->sampleType = platform::media::SampleType::other; }},
        {"rate not a number", OutputType::audio, false,
         [](auto& b) { b.format->sampleRate = std::nan(""); }},
        {"no channels", OutputType::audio, false, [](auto& b) { b.format->channels = 0; }},
        {"negative sample count", OutputType::audio, false, [](auto& b) { b.frames = -1; }},
        {"no samples", OutputType::microphone, false,
         [](auto& b) {
             b.frames = 0;
             b.regions = {{}};
         }},
    };
    for (const auto& c : cases) {
        auto buffer = FakeSampleBuffer::floats(48000, 1, false, loud, epoch);
        if (c.spoil)
            c.spoil(buffer);
        sink->microphoneDrill = c.drill;
        sink->stream(stream, buffer, c.type);
        EXPECT_EQ(sink->audio().generation(), 0) << c.what;
        EXPECT_EQ(sink->meter()->peak(), 0.0f) << c.what;
    }
    // Dropping such buffers is normal and must be silent: no report to the user and no log line.
    EXPECT_TRUE(copyReports.empty());
    EXPECT_TRUE(logged("capture: ").empty());

    // A stream replacement ends the drill.
    sink->microphoneDrill = true;
    sink->streamReplaced();
    EXPECT_FALSE(sink->microphoneDrill);
    sink->stream(stream, FakeSampleBuffer::floats(48000, 1, false, loud, epoch),
                 OutputType::microphone);
    // The same loud buffer now gets through, which also shows that the rows above did not fail for
    // some reason of the buffer itself.
    EXPECT_EQ(sink->audio().generation(), 1);
    EXPECT_FLOAT_EQ(sink->meter()->level(), 1.0f);
}

TEST_F(AudioSinkTest, MetersTheFirstMicrophoneChannelOnly) {
    make();
    // Channel 0 at -40 dB, channel 1 at full scale, interleaved.
    std::vector<float> frames;
    // The values stay in frame order for both layouts below; the fake splits them into planes when
    // asked for separate channels.
    for (int i = 0; i < 480; ++i) {
        frames.push_back(0.01f);
        frames.push_back(1.0f);
    }
    sink->stream(stream, FakeSampleBuffer::floats(48000, 2, true, frames, epoch),
                 OutputType::microphone);
    // -40 dB reads as 0.2 and full scale as 1.0, so a value near 0.2 shows that the loud second
    // channel was not mixed in or read by mistake.
    EXPECT_NEAR(sink->meter()->level(), 0.2f, 1e-4);
    sink->stream(stream, FakeSampleBuffer::floats(48000, 2, false, frames, epoch + 0.01),
                 OutputType::microphone);
    EXPECT_NEAR(sink->meter()->level(), 0.2f, 1e-4);
    // System audio and 16-bit microphone buffers leave the meter alone.
    const std::vector<float> loud(960, 1.0f);
    sink->stream(stream, FakeSampleBuffer::floats(48000, 2, false, loud, epoch), OutputType::audio);
    const std::vector<std::int16_t> ints(480, 32767);
    sink->stream(stream, FakeSampleBuffer::int16s(48000, 1, false, ints, epoch + 0.02),
                 OutputType::microphone);
    // The peak is checked rather than the level, since it would still show a loud buffer that had
    // been metered in between.
    EXPECT_NEAR(sink->meter()->peak(), 0.2f, 1e-4);
}

// What reaches the capture files is each buffer as it was delivered, whatever came before it:
// a longer buffer of the same source, or one of another layout, rate or sample type.
TEST_F(AudioSinkTest, EachBufferReachesTheCaptureFilesAsDelivered) {
    struct Written {
        std::string file;
        AudioFormatKey format;
        std::vector<float> frames; // frame-interleaved
    };
    std::vector<Written> written;
    auto env = environment();
    // Stands in for the capture files: the intake gets a function that notes each buffer along
    // with the name of the file it was meant for.
    env.openArchive = [&written](const std::filesystem::path& path, const AudioFormat&) {
        return [&written, file = path.filename().string()](const PcmBuffer& buffer) {
            const AudioFormat& format = buffer.format();
            Written w{file, AudioFormatKey(format), {}};
            // Copies the samples out at once, because the sink reuses the buffer for the next
            // delivery. Both layouts are flattened to frame order so they compare directly with
            // what was fed.
            for (std::int64_t f = 0; f < buffer.frameLength(); ++f)
                for (std::uint32_t c = 0; c < format.channels; ++c)
                    w.frames.push_back(format.interleaved
                                           ? buffer.floatData(0)[f * format.channels + c]
                                           : buffer.floatData(c)[f]);
            written.push_back(std::move(w));
        };
    };
    make(std::move(env));

    // The values climb by a millionth and each delivery starts 0.1 higher, while the longest ramp
    // climbs less than 0.01. No two deliveries share a value, so a stale sample cannot pass for a
    // fresh one.
    auto ramp = [](std::size_t count, float from) {
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i)
            values[i] = from + static_cast<float>(i) * 1e-6f;
        return values;
    };
    struct Delivery {
        double rate;
        std::uint32_t channels;
        bool interleaved;
        std::vector<float> frames;
        OutputType type;
    };
    // Chosen to strain the reused buffers: a short delivery after a long one, then a new layout,
    // then a new rate for the microphone. The system deliveries in between keep one format but
    // shrink from 480 frames to 48.
    const std::vector<Delivery> deliveries = {
        {48000, 1, false, ramp(4800, 0.1f), OutputType::microphone},
        {48000, 1, false, ramp(480, 0.2f), OutputType::microphone},
        {48000, 2, true, ramp(960, 0.3f), OutputType::audio},
        {48000, 2, false, ramp(200, 0.4f), OutputType::microphone},
        {44100, 2, false, ramp(9600, 0.5f), OutputType::microphone},
        {48000, 2, true, ramp(96, 0.6f), OutputType::audio},
    };
    double time = epoch;
    for (const Delivery& d : deliveries) {
        sink->stream(stream,
                     FakeSampleBuffer::floats(d.rate, d.channels, d.interleaved, d.frames, time),
                     d.type);
        // The steps do not match the buffers' lengths, which is fine here: only the contents and
        // the files are compared.
        time += 0.01;
    }
    // Each change of the microphone's format opens the next numbered file, while the system's
    // format stays the same and so does its file.
    const char* files[] = {"microphone.caf",   "microphone.caf",   "system.caf",
                           "microphone-2.caf", "microphone-3.caf", "system.caf"};
    ASSERT_EQ(written.size(), deliveries.size());
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        const Delivery& d = deliveries[i];
        EXPECT_EQ(written[i].file, files[i]) << i;
        EXPECT_TRUE(
            written[i].format ==
            AudioFormatKey(AudioFormat{d.rate, d.channels, CommonFormat::float32, d.interleaved}))
            << i;
        EXPECT_EQ(written[i].frames, d.frames) << i;
    }
}

// A copy failure repeated buffer after buffer is one line: the log folds the repeats.
TEST_F(AudioSinkTest, ACopyFailureIsReportedOnceAndLoggedOnceAMinute) {
    make();
    const std::vector<float> samples(480, 0.5f);
    for (int i = 0; i < 3; ++i) {
        auto buffer = FakeSampleBuffer::floats(48000, 1, false, samples, epoch + i * 0.01);
        buffer.copyStatus = -12731;
        sink->stream(stream, buffer, OutputType::microphone);
    }
    // The user hears of it once, although all three buffers failed.
    EXPECT_EQ(copyReports, std::vector<std::string>{"L:capture.audioGap"});
    ASSERT_EQ(logged("capture: ").size(), 1u);
    EXPECT_EQ(logged("capture: ")[0],
              "capture: an audio buffer could not be copied: OSStatus -12731");
    // A buffer that could not be copied goes neither to the intake nor to the meter, as its memory
    // may hold anything.
    EXPECT_EQ(sink->audio().generation(), 0);
    EXPECT_EQ(sink->meter()->peak(), 0.0f);
}

// A writer of the tracks that fails, with a full disk, for the blocks `fails` names.
RecordingFiles::Writer failingTracks(bool (*fails)(off_t block)) {
    return [fails](RecordingFiles::Target target, int fd, const void* data, std::size_t size,
                   off_t offset) -> ssize_t {
        // Tracks are written at 6400 bytes a block, so offset 19200 is block 3. Writes of the
        // levels pass through, which keeps the failure to one of the two files.
        if (target == RecordingFiles::Target::tracks && fails(offset / 6400)) {
            // Set as a real failing pwrite would, because the reason in the log line is taken from
            // it.
            errno = ENOSPC;
            return -1;
        }
        return pwrite(fd, data, size, offset);
    };
}

TEST_F(AudioSinkTest, AFailedBlockIsNeitherMeteredNorOffered) {
    auto env = environment();
    // Block 4 succeeds between the two failures and ends the first one, so the second counts as
    // new and is logged again.
    env.filesWriter = failingTracks([](off_t block) { return block == 3 || block == 5; });
    make(std::move(env));
    feed(1.0);
    const std::int64_t count = sink->close();
    ASSERT_GE(count, 10);

    EXPECT_EQ(errors, (std::vector<std::string>{"L:capture.saveFailed", "L:capture.saveFailed"}));
    EXPECT_EQ(logged("capture: the recording file could not be written: ").size(), 2u);
    // The failed numbers are left out and not reused: the sequence runs 0, 1, 2, 4, 6 and so on.
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < count; ++i)
        if (i != 3 && i != 5)
            expected.push_back(i);
    EXPECT_EQ(uploader->sequences, expected);
    EXPECT_EQ(levels.size(), expected.size());
}

// A full disk fails every block from one on: one line, not one a block.
TEST_F(AudioSinkTest, AFailureOfEveryBlockIsOneLine) {
    auto env = environment();
    env.filesWriter = failingTracks([](off_t block) { return block >= 3; });
    make(std::move(env));
    feed(1.0);
    const std::int64_t count = sink->close();
    ASSERT_GE(count, 10);
    const auto lines = logged("capture: the recording file could not be written: ");
    ASSERT_EQ(lines.size(), 1u);
    // The line must carry the system's own reason, not only the fact that writing failed.
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
}

TEST_F(AudioSinkTest, EchoCancellerOffDefaultReachesTheHealthRecords) {
    struct Case {
        const char* what;
        std::optional<bool> value;
        const char* canceller;
    };
    for (const auto& c :
         {Case{"absent", std::nullopt, "canceller=on"}, Case{"false", false, "canceller=on"},
          Case{"true", true, "canceller=off"}}) {
        SCOPED_TRACE(c.what);
        // A second handle on the suite the sink will read, written before the sink is built
        // because the setting is read only in the constructor.
        UserDefaults defaults(suite);
        if (c.value)
            defaults.setBool("KorvuEchoCancellerOff", *c.value);
        else
            defaults.remove("KorvuEchoCancellerOff");
        {
            std::lock_guard guard(linesLock);
            lines.clear();
        }
        make();
        // One second more than a minute: the full minute yields a record for the uploader, and the
        // remainder leaves something for the stop record.
        feed(61.0);
        sink->close();
        ASSERT_FALSE(uploader->health.empty());
        // The semicolons on both sides make the whole field match, not a part of some longer one.
        EXPECT_NE(uploader->health.front().find(std::string(";") + c.canceller + ";"),
                  std::string::npos)
            << uploader->health.front();
        ASSERT_TRUE(sink->finalHealth());
        EXPECT_NE(sink->finalHealth()->find(std::string(";") + c.canceller + ";"),
                  std::string::npos);
        const auto notes =
            logged("audio: the echo canceller is off for this recording (KorvuEchoCancellerOff)");
        EXPECT_EQ(notes.size(), c.value.value_or(false) ? 1u : 0u);
        uploader->health.clear();
        // Destroyed before the next round, so that two sinks do not hold the same folder's files
        // open at once.
        sink.reset();
    }
}

TEST_F(AudioSinkTest, CloseOnAMinuteBoundaryLeavesNoFinalHealth) {
    make();
    // Exactly 60 s of 16 kHz mono float microphone: no converter, no delay.
    const std::vector<float> samples(1600, 0.1f);
    // 600 buffers of 1600 samples at 16 kHz are 0.1 s each, so each one fills exactly one block
    // and the total ends on the minute.
    for (int i = 0; i < 600; ++i)
        sink->stream(stream, FakeSampleBuffer::floats(16000, 1, false, samples, epoch + i * 0.1),
                     OutputType::microphone);
    EXPECT_EQ(sink->close(), 600);
    // The minute record has already covered all 600 blocks, so there is nothing left for a stop
    // record to say.
    EXPECT_FALSE(sink->finalHealth().has_value());
    ASSERT_EQ(uploader->health.size(), 1u);
    EXPECT_EQ(
        uploader->health[0].rfind("v=1;kind=minute;minute=1;route=0;canceller=on;frames=3000;", 0),
        0u);
    EXPECT_EQ(uploader->sequences.size(), 600u);
}

TEST_F(AudioSinkTest, RouteWatchPostsIntoTheMixer) {
    ManualLoop loop;
    platform::FakeAudioDeviceDirectory::Table table;
    platform::FakeAudioDevice speakers;
    speakers.number = 7;
    speakers.identity = "speakers";
    speakers.name = "Speakers";
    speakers.transport = platform::AudioTransportType::builtIn;
    speakers.dataSource = platform::AudioOutputDataSource::internalSpeaker;
    table.devices.push_back(speakers);
    table.defaultOutput = 7;
    auto env = environment();
    env.devices = std::make_shared<platform::FakeAudioDeviceDirectory>(table);
    // With the test's loop as executor, the watch ticks only when the test says so.
    env.routeExecutor = &loop;
    make(std::move(env));
    // Must come before the feeding: the route then waits in the mailbox when mixing begins, and
    // its record is the first one sent.
    loop.runUntilIdle(); // the first tick comes at once
    feed(1.0);
    sink->close();
    ASSERT_FALSE(uploader->health.empty());
    // The input's value is left open, because the table names no default input. Sinks without a
    // watch report route=0 in their records, as the tests above expect.
    EXPECT_EQ(uploader->health[0].rfind("v=1;kind=route;route=1;input=", 0), 0u)
        << uploader->health[0];
    EXPECT_NE(uploader->health[0].find("output=builtin;headphones=no"), std::string::npos);
    // Stopped with the close: later ticks post nothing.
    loop.advance(std::chrono::seconds(10));
}

TEST_F(AudioSinkTest, FailsWhenTheFilesCannotBeMade) {
    // Takes the folder away before the sink is built, so creating the files fails. The constructor
    // throws, the pointer stays empty, and the teardown copes with that.
    std::filesystem::remove_all(folder.path());
    EXPECT_THROW(make(), Error);
}

} // namespace
} // namespace korvu::audio
