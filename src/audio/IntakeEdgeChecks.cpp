// The timeline self-test's edge checks that go through the recording audio intake: a replaced
// stream, microphone format changes and a failing raw archive.

#include "audio/AudioSelfTests.h"
#include "audio/MixRecording.h"
#include "audio/RecordingAudio.h"
#include "audio/SelfTestSignals.h"
#include "core/Error.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"

#include <cerrno>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <system_error>
#include <vector>

namespace korvu::audio {

using namespace selftest;

namespace {

using StreamId = RecordingAudio::StreamId;

// Counts matching lines rather than occurrences, so a line holding the text twice adds one.
// Matching is by plain substring and case-sensitive, which ties the checks below to the exact
// wording of the log lines.
std::int64_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
    std::int64_t count = 0;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}

// An intake around a self-test mixer whose log lines land in `lines` and whose errors fail the
// check.
std::unique_ptr<RecordingAudio> intake(const std::filesystem::path& directory,
                                       MixRecording& recording, std::vector<std::string>& lines,
                                       RecordingAudio::OpenArchive openArchive, const char* check) {
    // Both callbacks outlive this call. `lines` is held by reference and the mixer writes into
    // `recording`, so callers declare both before the intake and they are destroyed after it.
    // `check` is kept as a bare pointer, which the string literals passed by the callers satisfy.
    return std::make_unique<RecordingAudio>(
        directory, recording.mixer(false),
        [&lines](const std::string& line) { lines.push_back(line); },
        [check](const std::string& text) {
            // Any error the intake reports through this callback fails the running check, even
            // when the mix is right. That is what makes checkFailingArchive strict: its write
            // failures may show up as log lines but not here.
            audioSelfTestFailed(std::string(check) + ": the intake reported \"" + text + "\"");
        },
        Localize{}, std::move(openArchive));
}

// For checks that look only at the mix and the log. Opening succeeds and each write is dropped, so
// the directory given to the intake receives no audio through this writer.
RecordingAudio::OpenArchive discardingArchive() {
    return [](const std::filesystem::path&, const AudioFormat&) {
        return RecordingAudio::ArchiveWriter([](const PcmBuffer&) {});
    };
}

// Microphone 48 kHz 480-frame tone buffers and a silent 16 kHz call from `from`, the next
// microphone buffer first when it ends no later than the next call buffer; each while it ends
// by `to`. With `lateAfter`, once the microphone reached it, one full-scale buffer of `stale`
// stamped 0.1 s after the microphone's end so far.
void play(RecordingAudio& audio, double from, double to, StreamId stream,
          std::optional<double> lateAfter = std::nullopt, StreamId stale = {}) {
    // Both sources start at `from`, and 480 frames at 48 kHz make each microphone buffer 10 ms
    // long. The intake sees them in the order of their ends, as if two live devices were
    // delivering.
    const FeedSource microphone = microphoneTone(from, 48000, 480);
    const FeedSource call = silentCall(from);
    std::int64_t k = 0, j = 0;
    bool lateSent = false;
    for (;;) {
        const bool microphoneLeft = microphone.end(k) <= to;
        const bool callLeft = call.end(j) <= to;
        if (!microphoneLeft && !callLeft)
            break;
        // Once one source has run out, the other is drained alone. On equal ends the microphone
        // wins.
        if (microphoneLeft && (!callLeft || microphone.end(k) <= call.end(j))) {
            audio.receive(microphone.make(k), microphone.stamp(k), Source::microphone, stream);
            ++k;
            const double reached = microphone.stamp(k);
            // `k` has already moved on, so `reached` is the start of the next buffer and thus the
            // end of what was sent. With `lateAfter` 2.2 the stale buffer is stamped about 2.3 s,
            // ahead of the running stream, where it would be plainly audible if it were accepted.
            // `lateSent` keeps it to a single buffer, which the caller's count of one relies on.
            if (lateAfter && !lateSent && reached >= *lateAfter) {
                lateSent = true;
                audio.receive(floatBuffer(48000, 1, 480, [](std::int64_t) { return 1.0; }),
                              reached + 0.1, Source::microphone, stale);
            }
        } else {
            audio.receive(call.make(j), call.stamp(j), Source::system, stream);
            ++j;
        }
    }
}

// What the header of a finished capture file says; `frames` counts sample frames, so a stereo file
// of one second at 48 kHz has 48000 and not 96000.
struct CaptureFacts {
    int sampleRate = 0;
    int channels = 0;
    sf_count_t frames = 0;
};

// Reads the header only, no audio. libsndfile wants the info struct zeroed before opening for
// reading, and with no handle to ask after a failed open, sf_strerror(nullptr) gives the reason.
CaptureFacts readCaptureFile(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        audioSelfTestFailed("microphoneChanges: " + path.filename().string() +
                            " cannot be opened: " + sf_strerror(nullptr));
    sf_close(file);
    return CaptureFacts{info.samplerate, info.channels, info.frames};
}

} // namespace

void checkReplacedStream() {
    const char* check = "replacedStream";
    MixRecording recording;
    std::vector<std::string> lines;
    auto audio = intake(TemporaryFolder::systemTemporaryDirectory(), recording, lines,
                        discardingArchive(), check);
    const StreamId a = StreamId::next();
    const StreamId b = StreamId::next();
    // streamReplaced() has to come between the two plays: it is what makes a's later buffer stale
    // and raises the generation to 2.
    play(*audio, 0.5, 1.5, a);
    audio->streamReplaced();
    play(*audio, 1.8, 2.8, b, 2.2, a);
    audio->finish();

    audioSelfTestCheck(audio->staleBuffers() == 1, "replacedStream: not exactly one stale buffer");
    audioSelfTestCheck(audio->generation() == 2, "replacedStream: not two stream generations");
    // Comes before the loop because reading past the recorded mix is itself a failure, with a less
    // telling message.
    audioSelfTestCheck(recording.mix.size() >= 44800, "replacedStream: the mix is too short");
    // The tone peaks at 0.6 and the mix carries it at half, 0.3, so 0.31 leaves a little room for
    // rounding while a full-scale buffer would stand well above it.
    for (std::int64_t k = 28800; k < 44800; ++k)
        audioSelfTestCheck(std::abs(recording.at(k)) <= 0.31f,
                           "replacedStream: the stale buffer reached the mix");
    // The range stays 160 samples inside the start at 8000 and 100 inside the end at 24000, so the
    // edges of the stream are not held to the exact tone.
    audioSelfTestCheck(recording.toneError(8160, 23900) < 0.04,
                       "replacedStream: the first stream's tone is off");
    audioSelfTestCheck(recording.toneError(28900, 44640) < 0.04,
                       "replacedStream: the second stream's tone is off");
    // Unlike the tone ranges, this one runs straight across the pause from 24000 to 28800, so both
    // the end of a and the start of b must be smooth.
    audioSelfTestCheck(recording.clicks(8160, 44640).count == 0,
                       "replacedStream: the replacement clicks");
    // The emptiness test guards back(). The summary must be the last line logged, so anything
    // logged after it by finish() would fail this.
    audioSelfTestCheck(!lines.empty() &&
                           lines.back().find("stale buffers 1, streams 2") != std::string::npos,
                       "replacedStream: the closing log line does not count the stale buffer");
}

// Sends one second each of three microphone formats back to back on one stream, with the call
// running throughout. Each format must get its own capture file while the call keeps a single one,
// and the mix must carry on without gap or click. Returns the check's name.
std::string checkMicrophoneChanges() {
    const char* check = "microphoneChanges";
    const std::filesystem::path folder = TemporaryFolder::systemTemporaryDirectory() /
                                         ("korvu-audio-check-" + Uuid::random().uppercased());
    std::error_code made;
    // create_directory returns false without an error when the folder already exists, so both
    // results are tested; the check needs a folder that starts out empty.
    if (!std::filesystem::create_directory(folder, made) || made)
        audioSelfTestFailed("microphoneChanges: the folder " + folder.string() + " cannot be made");

    MixRecording recording;
    std::vector<std::string> lines;
    std::vector<std::string> headers;
    auto audio = intake(folder, recording, lines, RecordingAudio::openFile, check);
    // Set before the first buffer is sent, so the opening format is reported as well as the two
    // changes.
    audio->onMicrophoneFormat = [&headers](const RecordingAudio::MicrophoneFormat& format) {
        headers.push_back(format.header());
    };
    const StreamId stream = StreamId::next();

    // One leg of the microphone's second-by-second schedule: `frames` is the buffer size, always
    // 10 ms here, and `partFrames` the length expected in the file `part`, one second at that
    // rate.
    struct Format {
        double rate;
        std::uint32_t channels;
        std::int64_t frames;
        const char* part;
        sf_count_t partFrames;
    };
    const Format formats[] = {{48000, 1, 480, "microphone.caf", 48000},
                              {24000, 1, 240, "microphone-2.caf", 24000},
                              {48000, 2, 480, "microphone-3.caf", 48000}};

    const FeedSource call = silentCall(0.5);
    std::int64_t j = 0;
    auto callDue = [&](double microphoneEnd) {
        // The microphone goes first when it ends no later than the next call buffer.
        while (call.end(j) <= 3.5 && call.end(j) < microphoneEnd) {
            audio->receive(call.make(j), call.stamp(j), Source::system, stream);
            ++j;
        }
    };
    for (std::size_t f = 0; f < std::size(formats); ++f) {
        const Format& format = formats[f];
        // The legs start at 0.5, 1.5 and 2.5 s, each exactly where the one before it ends.
        const double from = static_cast<double>(f) + 0.5;
        for (std::int64_t sent = 0;; sent += format.frames) {
            const double stamp = from + static_cast<double>(sent) / format.rate;
            const double end = from + static_cast<double>(sent + format.frames) / format.rate;
            // The tolerance keeps rounding from dropping the last buffer: 100 buffers of 480
            // frames end at exactly one second, and losing one would leave the part short of 48000
            // frames.
            if (end > from + 1 + 1e-9)
                break;
            callDue(end);
            audio->receive(floatBuffer(format.rate, format.channels, format.frames,
                                       [&](std::int64_t i) {
                                           // The tone is computed from absolute time, so its phase
                                           // runs on through a format change and any click found
                                           // later comes from the intake or the mixer.
                                           return 0.6 * tone(stamp +
                                                             static_cast<double>(i) / format.rate);
                                       }),
                           stamp, Source::microphone, stream);
        }
    }
    // Sends the call buffers still held back, up to 3.5 s, since the limit no longer depends on
    // the microphone.
    callDue(1e9);
    audio->finish();

    audioSelfTestCheck(headers ==
                           std::vector<std::string>{"48000;1;480", "24000;1;240", "48000;2;480"},
                       "microphoneChanges: the microphone formats were not reported as played");
    for (const Format& format : formats) {
        // The intake still exists here, so finish() alone must have completed the files.
        const CaptureFacts facts = readCaptureFile(folder / format.part);
        audioSelfTestCheck(facts.sampleRate == static_cast<int>(format.rate) &&
                               facts.channels == static_cast<int>(format.channels) &&
                               facts.frames == format.partFrames,
                           "microphoneChanges: a capture part does not hold its format's audio");
    }
    audioSelfTestCheck(std::filesystem::exists(folder / "system.caf"),
                       "microphoneChanges: system.caf is missing");
    audioSelfTestCheck(!std::filesystem::exists(folder / "system-2.caf"),
                       "microphoneChanges: the call's archive was split");
    audioSelfTestCheck(recording.levels.size() >= 34, "microphoneChanges: too few blocks");
    // Blocks last 0.1 s and the microphone starts with block 5, so 6 to 33 are blocks it fills
    // entirely. The size test above keeps the index in range.
    for (std::size_t b = 6; b <= 33; ++b)
        audioSelfTestCheck(recording.levels[b][0] <= 19,
                           "microphoneChanges: a block lost the microphone");
    audioSelfTestCheck(recording.clicks(8160, 55840).count == 0,
                       "microphoneChanges: a format change clicks");
    // Each range starts half a second into a format: t = 2 checks 2.0 to 2.4 s, inside the leg
    // that began at 1.5 s. The changes themselves are left to the click search.
    for (std::int64_t t : {1, 2, 3})
        audioSelfTestCheck(recording.toneError(16000 * t, 16000 * t + 6400) < 0.04,
                           "microphoneChanges: the tone after a change is off");
    audioSelfTestCheck(linesContaining(lines, " format ") == 4,
                       "microphoneChanges: not four format lines");
    audioSelfTestCheck(audio->mixer().counts(Source::microphone).gaps == 0,
                       "microphoneChanges: a format change left a gap");

    // The intake goes before its folder does, so nothing it owns still refers to the files. A
    // failed removal is ignored because the check has already passed.
    audio.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return "microphoneChanges";
}

// Opening an archive works but each write reports a full disk. Recording must go on regardless,
// with the microphone intact in the mix and the failure visible only in the log.
void checkFailingArchive() {
    const char* check = "failingArchive";
    MixRecording recording;
    std::vector<std::string> lines;
    auto audio = intake(
        TemporaryFolder::systemTemporaryDirectory(), recording, lines,
        [](const std::filesystem::path& path, const AudioFormat&) {
            // The path is captured by value because the writer is called long after the opening
            // call has returned.
            return RecordingAudio::ArchiveWriter([path](const PcmBuffer&) {
                throw Error::posix(ENOSPC, "write " + path.filename().string());
            });
        },
        check);
    const StreamId stream = StreamId::next();
    interleave(microphoneTone(0.5, 48000, 480), silentCall(0.5), 2.5,
               [&](const PcmBuffer& b, double t, Source s) { audio->receive(b, t, s, stream); });
    audio->finish();

    // Two seconds bring 200 microphone buffers alone, so a total of two lines also shows that the
    // failure is not logged again for each buffer.
    audioSelfTestCheck(linesContaining(lines, "failed write") == 2,
                       "failingArchive: not one failed write line per source");
    audioSelfTestCheck(recording.levels.size() >= 24, "failingArchive: too few blocks");
    for (std::size_t b = 6; b <= 23; ++b)
        audioSelfTestCheck(recording.levels[b][0] <= 19,
                           "failingArchive: a failing archive cost microphone audio");
    audioSelfTestCheck(recording.toneError(8160, 39840) < 0.04, "failingArchive: the tone is off");
}

} // namespace korvu::audio
