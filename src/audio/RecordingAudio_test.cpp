/*
 * Drives the audio intake with synthetic buffers and checks what comes out: capture files, log
 * lines, user reports, microphone headers and mixer blocks. The fixture wires one RecordingAudio
 * over a real TimelineMixer, and each hook appends to a vector that the tests compare. Buffers go
 * in through feed(), which derives their times from a shared epoch, so a test controls gaps and
 * stream order by its start offsets alone. finish() closes a run, returning the block count and
 * logging the summary. The last test swaps the fake capture writer for the real one and reads the
 * files back with libsndfile.
 */
#include "audio/RecordingAudio.h"
#include "core/Error.h"
#include "core/files/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <vector>

namespace korvu::audio {
namespace {

using Source = TimelineMixer::Source;
using StreamId = platform::media::CaptureStreamId;

// The mixer is built with this origin and feed() adds it to each time, so the offsets in the tests
// are seconds on the mixer's own timeline.
constexpr double epoch = 1000.0;

// Planar is the default. Passing true for interleaved changes nothing but the layout, which is
// enough to count as a new format in the capture file test.
AudioFormat floatFormat(double rate, std::uint32_t channels, bool interleaved = false) {
    return AudioFormat{rate, channels, CommonFormat::float32, interleaved};
}

// Fills each plane with one constant. The loop runs to frames times the plane stride, so
// interleaved buffers are filled across their channels too. With 0 frames nothing is written and
// the buffer is empty, which the finish test relies on.
PcmBuffer makeBuffer(const AudioFormat& format, std::int64_t frames, float value = 0.1f) {
    PcmBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t p = 0; p < buffer.planeCount(); ++p) {
        float* data = buffer.floatData(p);
        for (std::int64_t i = 0; i < frames * buffer.planeStride(); ++i)
            data[i] = value;
    }
    return buffer;
}

// An intake over a real mixer, with every hook recorded and capture files faked.
class RecordingAudioTest : public ::testing::Test {
protected:
    struct Opened {
        std::string name;
        AudioFormat format;
        int writes = 0;
    };

    void SetUp() override { make(); }

    // Replaces the intake and its mixer but keeps what the vectors have recorded, so a test that
    // calls it again must clear those it compares afterwards. An empty `open` selects the fake
    // that counts writes per file.
    void make(RecordingAudio::OpenArchive open = {}) {
        if (!open)
            open = [this](const std::filesystem::path& path, const AudioFormat& format) {
                opened.push_back({path.filename().string(), format, 0});
                // The writer keeps an index rather than a reference, because a later push_back may
                // reallocate `opened` while earlier writers are still in use.
                const std::size_t index = opened.size() - 1;
                return [this, index](const PcmBuffer&) { opened[index].writes += 1; };
            };
        auto mixer = std::make_unique<TimelineMixer>(
            epoch, [this](TimelineMixer::Block block) { blocks.push_back(block.sequence); });
        // The text lookup is faked as "text of " plus the key, so the reports show which key was
        // asked for without depending on real wording.
        audio = std::make_unique<RecordingAudio>(
            folder.path(), std::move(mixer),
            [this](const std::string& line) { logs.push_back(line); },
            [this](const std::string& text) { reports.push_back(text); },
            [](std::string_view key) { return "text of " + std::string(key); }, std::move(open));
        audio->onMicrophoneFormat = [this](const RecordingAudio::MicrophoneFormat& format) {
            headers.push_back(format.header());
        };
    }

    // Buffers of one source, back to back in time from `start` seconds after the epoch.
    void feed(Source source, const AudioFormat& format, std::int64_t frames, int count,
              StreamId stream, double start = 0) {
        // Each buffer starts where the one before ends: 480 frames at 48000 Hz advance the time by
        // 0.01 s. A follow-up call has to pass the end of the previous one as `start` to continue
        // without a gap.
        for (int i = 0; i < count; ++i)
            audio->receive(makeBuffer(format, frames),
                           epoch + start + i * static_cast<double>(frames) / format.sampleRate,
                           source, stream);
    }

    // The spaces around the word keep both "microphone format 48000 Hz" and "microphone format
    // changed to" while leaving out summaries and failure lines.
    std::vector<std::string> formatLogs() const {
        std::vector<std::string> out;
        for (const auto& line : logs)
            if (line.find(" format ") != std::string::npos)
                out.push_back(line);
        return out;
    }

    TemporaryFolder folder{"korvu-intake-"};
    std::unique_ptr<RecordingAudio> audio;
    std::vector<Opened> opened;
    std::vector<std::string> logs;
    std::vector<std::string> reports;
    std::vector<std::string> headers;
    std::vector<std::int64_t> blocks;
    StreamId stream = StreamId::next();
};

TEST_F(RecordingAudioTest, EachFormatChangeStartsTheNextCaptureFile) {
    struct Step {
        Source source;
        AudioFormat format;
        std::int64_t frames;
        const char* log;  // nullptr: the format is not new
        const char* file; // the file opened by this step, nullptr: none
    };
    // Parts are numbered per source: the system's second format is part 2 although it is the
    // fourth file opened. Going back to 48000 Hz opens part 3 instead of resuming the first file,
    // and the interleaved step differs from its predecessor in layout alone. The last step changes
    // only the frame count, 480 to 960, which is not a new format.
    const std::vector<Step> steps = {
        {Source::microphone, floatFormat(48000, 1), 480,
         "microphone format 48000 Hz, 1 channel, 480 frames per buffer", "microphone.caf"},
        {Source::microphone, floatFormat(48000, 1), 480, nullptr, nullptr},
        {Source::system, floatFormat(44100, 2), 1024,
         "system format 44100 Hz, 2 channels, 1024 frames per buffer", "system.caf"},
        {Source::microphone, floatFormat(24000, 1), 240,
         "microphone format changed to 24000 Hz, 1 channel, 240 frames per buffer, archive part 2",
         "microphone-2.caf"},
        {Source::system, floatFormat(44100, 2, true), 1024,
         "system format changed to 44100 Hz, 2 channels, 1024 frames per buffer, archive part 2",
         "system-2.caf"},
        {Source::microphone, floatFormat(48000, 1), 480,
         "microphone format changed to 48000 Hz, 1 channel, 480 frames per buffer, archive part 3",
         "microphone-3.caf"},
        {Source::microphone, floatFormat(48000, 1), 960, nullptr, nullptr},
    };
    std::vector<std::string> expectedLogs;
    std::vector<std::string> expectedFiles;
    double time = 0;
    for (const auto& step : steps) {
        feed(step.source, step.format, step.frames, 1, stream, time);
        // Steps are 20 ms apart whatever their source or length, so times only move forward.
        time += 0.02;
        if (step.log)
            expectedLogs.push_back(step.log);
        if (step.file)
            expectedFiles.push_back(step.file);
    }
    EXPECT_EQ(formatLogs(), expectedLogs);
    std::vector<std::string> files;
    for (const auto& o : opened)
        files.push_back(o.name);
    EXPECT_EQ(files, expectedFiles);
    // Every buffer went to its part: microphone-3.caf took the last two.
    EXPECT_EQ(opened.back().writes, 2);
    // The first two steps share one format, so both buffers land in microphone.caf.
    EXPECT_EQ(opened.front().writes, 2);
    // Index 3 is system-2.caf, the fourth file in opening order, which shows that the opener
    // receives the layout as well as the rate and channels.
    EXPECT_TRUE(opened[3].format.interleaved);
    // Only microphone formats are noted, each with the frame count that brought it.
    EXPECT_EQ(headers, (std::vector<std::string>{"48000;1;480", "24000;1;240", "48000;1;480"}));
}

TEST_F(RecordingAudioTest, MicrophoneHeaderRoundsTheRateToWholeHertz) {
    // The two outputs treat the fraction differently: 44099.6 becomes 44100 in the header, while
    // the log line drops the fraction and says 44099.
    feed(Source::microphone, floatFormat(44099.6, 2), 441, 1, stream);
    EXPECT_EQ(headers, std::vector<std::string>{"44100;2;441"});
    EXPECT_EQ(formatLogs(), std::vector<std::string>{
                                "microphone format 44099 Hz, 2 channels, 441 frames per buffer"});
}

TEST_F(RecordingAudioTest, BuffersOfStreamsThatAreNotCurrentAreStale) {
    const StreamId first = stream;
    const StreamId second = StreamId::next();
    const StreamId third = StreamId::next();
    const AudioFormat mono = floatFormat(48000, 1);
    struct Step {
        const char* what;
        StreamId stream;
        bool replaceFirst;
        std::int64_t stale;
        std::int64_t generation;
        int writes; // capture writes so far
    };
    // The stale count and the write count are running totals, so each row depends on those above
    // it. A stream other than the current one is refused until streamReplaced() is called, and the
    // next new stream is then adopted, raising the generation from 1 to 2. The retired stream
    // stays stale from then on.
    const std::vector<Step> steps = {
        {"the first stream becomes current", first, false, 0, 1, 1},
        {"a second stream while the first is current", second, false, 1, 1, 1},
        {"the first goes on", first, false, 1, 1, 2},
        {"after a replacement the second becomes current", second, true, 1, 2, 3},
        {"the retired first is stale", first, false, 2, 2, 3},
        {"a third while the second is current", third, false, 3, 2, 3},
        {"the current second goes on", second, false, 3, 2, 4},
    };
    double time = 0;
    for (const auto& step : steps) {
        if (step.replaceFirst)
            audio->streamReplaced();
        feed(Source::microphone, mono, 480, 1, step.stream, time);
        time += 0.01;
        EXPECT_EQ(audio->staleBuffers(), step.stale) << step.what;
        EXPECT_EQ(audio->generation(), step.generation) << step.what;
        // An ASSERT, because the next line indexes the vector. It also shows that a change of
        // stream with the same format stays in the same capture file.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].writes, step.writes) << step.what;
    }
    // Stale buffers never reached the mixer: what it placed covers the four accepted ones only.
    audio->finish();
    // The streams figure is 2, for the two that were adopted; the third was refused and is not
    // counted. If the stale part were absent, substr would throw and the test would fail as well.
    EXPECT_EQ(logs.back().substr(logs.back().find("; stale")), "; stale buffers 3, streams 2");
}

TEST_F(RecordingAudioTest, AfterAReplacementOnlyTheNewStreamReachesTheMixer) {
    const AudioFormat mono = floatFormat(16000, 1);
    feed(Source::microphone, mono, 1600, 10, stream); // 1 s
    audio->streamReplaced();
    // Taken after the replacement, so the comparison isolates the ten buffers of the retired
    // stream. They come before any new stream has been seen, which shows that the old one cannot
    // be adopted again.
    const std::int64_t before = audio->mixer().highWater();
    feed(Source::microphone, mono, 1600, 10, stream, 1.0);
    EXPECT_EQ(audio->mixer().highWater(), before);
    EXPECT_EQ(audio->staleBuffers(), 10);
    feed(Source::microphone, mono, 1600, 10, StreamId::next(), 1.0);
    // Ten buffers of 1600 frames from 1.0 s end at 2 s, and 2 s at 16000 Hz are 32000 samples. The
    // stale buffers at the same times added nothing.
    EXPECT_EQ(audio->mixer().highWater(), 32000);
    EXPECT_EQ(audio->generation(), 2);
}

TEST_F(RecordingAudioTest, ARefusedFormatIsReportedOnceUntilTheSourceIsAcceptedAgain) {
    const AudioFormat refused = floatFormat(500, 1); // below what the converter takes
    const AudioFormat fine = floatFormat(48000, 1);
    // Compares the whole line, so refusals of the system source are not counted. This message
    // writes "1 channels", unlike the format lines, which use the singular.
    auto refusals = [this] {
        int n = 0;
        for (const auto& line : logs)
            n += line == "microphone audio at 500 Hz, 1 channels could not be converted";
        return n;
    };
    // Five frames at 500 Hz last 10 ms, so the ten buffers cover 0 to 0.1 s, where the accepted
    // buffer further down begins.
    feed(Source::microphone, refused, 5, 10, stream);
    EXPECT_EQ(refusals(), 1);
    EXPECT_EQ(reports, std::vector<std::string>{"text of capture.audioGap"});
    // The system source has its own record.
    feed(Source::system, refused, 5, 3, stream);
    EXPECT_EQ(reports.size(), 2u);
    // Refused audio still has its capture copy.
    EXPECT_EQ(opened[0].name, "microphone.caf");
    EXPECT_EQ(opened[0].writes, 10);

    // One accepted buffer ends the silence about refusals, so the next refused run is logged and
    // reported again. That makes three reports: the first microphone run, the system run and this
    // second microphone run.
    feed(Source::microphone, fine, 480, 1, stream, 0.1);
    feed(Source::microphone, refused, 5, 4, stream, 0.11);
    EXPECT_EQ(refusals(), 2);
    EXPECT_EQ(reports.size(), 3u);
}

TEST_F(RecordingAudioTest, FinishReturnsTheBlockCountOnceAndSummarises) {
    const AudioFormat mono = floatFormat(16000, 1);
    feed(Source::microphone, mono, 160, 1000, stream); // 10 s
    feed(Source::system, mono, 160, 1005, stream);     // 10.05 s
    // An empty buffer is dropped before it can have any effect. Its foreign stream is not counted
    // as stale, and its time of 20 s does not extend the recording, which would otherwise pass 101
    // blocks.
    audio->receive(makeBuffer(mono, 0), epoch + 20, Source::microphone, StreamId::next());
    EXPECT_EQ(audio->generation(), 1); // an empty buffer adopts no stream

    // A block covers 0.1 s, so the longer source decides: 10.05 s fill 100 blocks, and the
    // remaining half block is still delivered as number 101.
    EXPECT_EQ(audio->finish(), 101);
    EXPECT_EQ(blocks.size(), 101u);
    const std::string summary = logs.back();
    // rfind with position 0 is a prefix test. The comparison stops before the drift figure, which
    // is measured and so not fixed here; the "ppm" check below shows that a number was given.
    EXPECT_EQ(summary.rfind("audio at stop: microphone gaps 0, overlaps 0, samples inserted 0, "
                            "removed 0, drift ",
                            0),
              0u)
        << summary;
    EXPECT_NE(summary.find("; system gaps 0, overlaps 0, samples inserted 0, removed 0, drift "),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(" ppm; stale buffers 0, streams 1"), std::string::npos) << summary;

    // After the first finish() the result is frozen: repeated calls return the same count without
    // a second summary, and the 3 s of audio fed in between produce neither blocks nor log lines.
    const std::size_t lines = logs.size();
    EXPECT_EQ(audio->finish(), 101);
    feed(Source::microphone, mono, 1600, 30, stream, 10);
    EXPECT_EQ(audio->finish(), 101);
    EXPECT_EQ(logs.size(), lines);
    EXPECT_EQ(blocks.size(), 101u);
}

// Without any audio finish() still logs a full summary. Each source says "not measured" in place
// of a ppm figure, and the streams count is 0 since none was adopted.
TEST_F(RecordingAudioTest, SummarySaysWhenDriftWasNotMeasured) {
    EXPECT_EQ(audio->finish(), 0);
    EXPECT_EQ(logs.back(), "audio at stop: microphone gaps 0, overlaps 0, samples inserted 0, "
                           "removed 0, drift not measured; system gaps 0, overlaps 0, samples "
                           "inserted 0, removed 0, drift not measured; stale buffers 0, streams 0");
}

TEST_F(RecordingAudioTest, AFailedCaptureFileStopsOnlyItsPart) {
    struct Case {
        const char* what;
        bool openFails;
        int failAtWrite; // 0: never
    };
    for (const Case c :
         {Case{"opening fails", true, 0}, Case{"the second write fails", false, 2}}) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by both cases, so the lines and blocks of the first must go before
        // the second is counted.
        logs.clear();
        blocks.clear();
        int attempts = 0;
        int writes = 0;
        make([&](const std::filesystem::path& path,
                 const AudioFormat&) -> RecordingAudio::ArchiveWriter {
            attempts += 1;
            if (c.openFails && path.filename() == "microphone.caf")
                throw Error("POSIX", 13, "denied");
            return [&](const PcmBuffer&) {
                writes += 1;
                if (writes == c.failAtWrite)
                    throw Error("POSIX", 28, "no space");
            };
        });
        const AudioFormat mono = floatFormat(16000, 1);
        feed(Source::microphone, mono, 1600, 20, stream);
        // The message is built from the error's domain and code: the system's meaning of 13 or 28
        // appears, not the "denied" or "no space" text that was thrown. A failed opening is worded
        // as a failed write too.
        const std::string expected = c.openFails
                                         ? "microphone.caf stopped after a failed write (error "
                                           "POSIX 13 (Permission denied))"
                                         : "microphone.caf stopped after a failed write (error "
                                           "POSIX 28 (No space left on device))";
        int failures = 0;
        for (const auto& line : logs)
            failures += line.find("stopped after a failed write") != std::string::npos;
        EXPECT_EQ(failures, 1);
        EXPECT_NE(std::find(logs.begin(), logs.end(), expected), logs.end());
        // One attempt for 20 buffers shows that a part is not reopened after it failed. The write
        // count of 2 includes the failing write, and nothing is written after it.
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(writes, c.openFails ? 0 : 2);
        EXPECT_TRUE(reports.empty());
        // The recording goes on.
        EXPECT_EQ(audio->finish(), 20);

        // The next format starts a part that is tried afresh.
        make([&](const std::filesystem::path& path,
                 const AudioFormat&) -> RecordingAudio::ArchiveWriter {
            attempts += 1;
            if (path.filename() == "microphone.caf")
                throw Error("POSIX", 13, "denied");
            return [&](const PcmBuffer&) { writes += 1; };
        });
        attempts = 0;
        writes = 0;
        // The first three buffers meet the part that fails to open and write nothing. The change
        // to 48000 Hz at 0.03 s, exactly where they end, opens microphone-2.caf, which takes the
        // other three: two attempts and three writes.
        feed(Source::microphone, mono, 160, 3, stream);
        feed(Source::microphone, floatFormat(48000, 1), 480, 3, stream, 0.03);
        EXPECT_EQ(attempts, 2);
        EXPECT_EQ(writes, 3);
    }
}

// The capture files on disk, through the default writer.
TEST_F(RecordingAudioTest, WritesRealCaptureFiles) {
    make(RecordingAudio::openFile);
    feed(Source::microphone, floatFormat(48000, 1), 480, 50, stream);
    feed(Source::system, floatFormat(48000, 2), 480, 50, stream);
    // Starts at 0.5 s, where the 50 buffers of 480 frames at 48000 Hz end. The rate change leads
    // to the second microphone file with 20 x 240 = 4800 frames.
    feed(Source::microphone, floatFormat(24000, 1), 240, 20, stream, 0.5);
    audio->finish();

    struct Expect {
        const char* name;
        int rate;
        int channels;
        sf_count_t frames;
    };
    for (const auto& e :
         {Expect{"microphone.caf", 48000, 1, 24000}, Expect{"system.caf", 48000, 2, 24000},
          Expect{"microphone-2.caf", 24000, 1, 4800}}) {
        // libsndfile wants the format field zeroed before a file is opened for reading.
        SF_INFO info{};
        SNDFILE* file = sf_open((folder.path() / e.name).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << e.name;
        // The masks keep the container and sample type and drop the byte order bits, so either
        // endianness passes.
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK),
                  SF_FORMAT_CAF | SF_FORMAT_FLOAT)
            << e.name;
        EXPECT_EQ(info.samplerate, e.rate) << e.name;
        EXPECT_EQ(info.channels, e.channels) << e.name;
        EXPECT_EQ(info.frames, e.frames) << e.name;
        // sf_readf_float counts frames, not samples, so the vector needs room for all channels of
        // each frame.
        std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
        EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
        // The last sample of the last frame shows that the end of the file holds real audio and
        // not padding.
        EXPECT_FLOAT_EQ(samples.back(), 0.1f);
        sf_close(file);
    }
}

} // namespace
} // namespace korvu::audio
