/*
 * Feeds synthetic buffers through the audio timeline and measures the 16 kHz result for clicks,
 * gaps, length and position. runTimelineChecks first runs a grid of rates, buffer sizes, wobble
 * and ppm on worker threads, then a list of edge cases, and prints one JSON line once they have
 * passed. The edge cases defined here that drive a mixer directly take it from their own
 * MixRecording, feed it, call finish and only then judge the recording. Failures go through
 * audioSelfTestFailed or audioSelfTestCheck, and checkAudioTimeline turns a standard exception
 * that reaches it into such a failure.
 */
#include "audio/AudioSelfTests.h"
#include "audio/MixRecording.h"
#include "audio/SelfTestSignals.h"
#include "audio/TimelineCase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace korvu::audio {

using namespace selftest;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The full product of the four lists: 9 rates × 8 buffer sizes × 3 wobbles × 3 drifts gives 648
// cases. A case's position fixes its seed in runConcurrently, so reordering or inserting values
// changes the seeds of the cases after it.
std::vector<TimelineCase> gridCases() {
    std::vector<TimelineCase> cases;
    for (double rate :
         {8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0})
        for (std::int64_t frames : {160, 256, 441, 480, 512, 960, 1024, 2048})
            for (double wobble : {0.0, 0.00005, 0.002})
                for (double ppm : {0.0, 500.0, -500.0})
                    cases.push_back(TimelineCase{rate, frames, wobble, ppm, std::nullopt});
    return cases;
}

// A refused buffer ends the check at once, because a silently skipped one would show up later as a
// gap and point at the wrong cause.
void appendOrFail(TimelineMixer& mixer, const PcmBuffer& buffer, double time, Source source) {
    if (!mixer.append(buffer, time, source))
        audioSelfTestFailed("the mixer refused a test buffer's format");
}

// Catches here because an exception leaving a worker thread's function would end the process
// through std::terminate, without the error's text. Nothing is returned after the catch, so
// audioSelfTestFailed must not come back.
TimelineCase::Result runCase(const TimelineCase& c, std::uint64_t seed) {
    try {
        return c.run(seed);
    } catch (const std::exception& error) {
        audioSelfTestFailed(std::string("a grid case could not run: ") + error.what());
    }
}

// Every case on its own objects, each writing only its own slot; the workers are joined before
// any result is read.
std::vector<TimelineCase::Result> runConcurrently(const std::vector<TimelineCase>& cases) {
    // Sized before the workers start, so the vector never reallocates while they write to its
    // slots.
    std::vector<TimelineCase::Result> results(cases.size());
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0, which the lower bound turns into one worker. The list
    // must not be empty, since std::clamp needs its lower bound to be no greater than its upper
    // one.
    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, cases.size());
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // fetch_add hands out each index once, and a worker stops at the first index past the
            // end. The seed is the index plus one, not anything tied to the thread, so a case gets
            // the same seed however the work is spread.
            for (std::size_t i; (i = next.fetch_add(1)) < cases.size();)
                results[i] = runCase(cases[i], i + 1);
        });
    for (auto& worker : workers)
        worker.join();
    return results;
}

std::string describe(const TimelineCase& c, const TimelineCase::Result& r) {
    // snprintf cuts a longer text short instead of overrunning the array. A run without clicks
    // prints -1 as its first click.
    char text[512];
    std::snprintf(
        text, sizeof text,
        "case %.0f Hz, %lld frames, wobble %.5f s, %+.0f ppm: clicks %lld (first at "
        "%lld, bend %.4f), length errors %lld / %lld / %lld, end offset %lld, "
        "breaks %lld",
        c.rate, static_cast<long long>(c.frames), c.wobble, c.ppm, static_cast<long long>(r.clicks),
        static_cast<long long>(r.firstClick.value_or(-1)), static_cast<double>(r.worstBend),
        static_cast<long long>(r.lengthError), static_cast<long long>(r.microphoneLengthError),
        static_cast<long long>(r.callLengthError), static_cast<long long>(r.endOffset),
        static_cast<long long>(r.breaks));
    return text;
}

// Extremes over the whole grid, in samples except for the bend and the counts. Offsets and
// corrections are split by wobble, so that the 2 ms cases do not hide what the steadier ones
// achieve.
struct GridSummary {
    std::int64_t cases = 0;
    std::int64_t clicks = 0;
    float sharpestBend = 0;
    std::int64_t worstEndOffset = 0;
    std::int64_t worstFirstOffset = 0;
    std::int64_t worstSettledOffset = 0;
    std::int64_t worstSettledOffsetAt2ms = 0;
    std::int64_t worstLengthError = 0;
    std::int64_t worstMicrophoneLengthError = 0;
    std::int64_t worstCallLengthError = 0;
    // Starts at the largest value so that the first drifting case replaces it through std::min.
    std::int64_t fewestCorrectionsAt500 = std::numeric_limits<std::int64_t>::max();
    std::int64_t mostCorrectionsAt500 = 0;
    std::int64_t correctionsInStep = 0;
    std::int64_t correctionsInStepAt2ms = 0;
};

GridSummary runGrid() {
    const std::vector<TimelineCase> cases = gridCases();
    const std::vector<TimelineCase::Result> results = runConcurrently(cases);
    GridSummary s;
    s.cases = static_cast<std::int64_t>(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TimelineCase& c = cases[i];
        const TimelineCase::Result& r = results[i];
        // The length limits allow just under 100 ms, as 1600 samples last that long at 16 kHz. The
        // end offset is held far tighter, at 16 samples or 1 ms. Signed errors go through abs so
        // that short and long count alike.
        const bool holds = r.clicks == 0 && std::abs(r.lengthError) <= 1599 &&
                           std::abs(r.microphoneLengthError) <= 1599 &&
                           std::abs(r.callLengthError) <= 1599 && r.breaks == 0 &&
                           std::abs(r.endOffset) <= 16;
        if (!holds)
            audioSelfTestFailed("timeline grid " + describe(c, r));
        s.clicks += r.clicks;
        s.sharpestBend = std::max(s.sharpestBend, r.worstBend);
        s.worstEndOffset = std::max(s.worstEndOffset, std::abs(r.endOffset));
        s.worstFirstOffset = std::max(s.worstFirstOffset, r.firstOffset);
        // The threshold puts wobbles of 0 and 0.00005 s on one side and 0.002 s on the other.
        if (c.wobble <= 0.001)
            s.worstSettledOffset = std::max(s.worstSettledOffset, r.settledOffset);
        else
            s.worstSettledOffsetAt2ms = std::max(s.worstSettledOffsetAt2ms, r.settledOffset);
        s.worstLengthError = std::max(s.worstLengthError, std::abs(r.lengthError));
        s.worstMicrophoneLengthError =
            std::max(s.worstMicrophoneLengthError, std::abs(r.microphoneLengthError));
        s.worstCallLengthError = std::max(s.worstCallLengthError, std::abs(r.callLengthError));
        // Both signs of drift share one range of corrections. Cases without drift are kept apart,
        // because corrections made there answer to wobble alone.
        if (c.ppm != 0) {
            s.fewestCorrectionsAt500 = std::min(s.fewestCorrectionsAt500, r.corrections);
            s.mostCorrectionsAt500 = std::max(s.mostCorrectionsAt500, r.corrections);
        } else if (c.wobble <= 0.001) {
            s.correctionsInStep = std::max(s.correctionsInStep, r.corrections);
        } else {
            s.correctionsInStepAt2ms = std::max(s.correctionsInStepAt2ms, r.corrections);
        }
    }
    // Without a drifting case the starting value would still be there, and it would be printed as
    // a huge count.
    if (s.fewestCorrectionsAt500 == std::numeric_limits<std::int64_t>::max())
        s.fewestCorrectionsAt500 = 0;
    return s;
}

// Tests the detector itself: a grid without clicks proves little unless a known seam is found.
// Both runs use seed 1 and differ only in holeBefore, so the clicks of the second come from the
// seam.
void checkClickFinderSeesASeam() {
    const TimelineCase plain{16000, 160, 0, 0, std::nullopt};
    const TimelineCase::Result clean = plain.run(1);
    audioSelfTestCheck(clean.clicks == 0,
                       "clickFinderSeesASeam: the run without a seam has clicks");
    TimelineCase seamed = plain;
    seamed.holeBefore = 104;
    const TimelineCase::Result seam = seamed.run(1);
    audioSelfTestCheck(seam.clicks >= 1 && seam.clicks <= 3,
                       "clickFinderSeesASeam: one extra sample is not 1 to 3 clicks");
    audioSelfTestCheck(seam.firstClick && std::abs(*seam.firstClick - 20640) <= 1,
                       "clickFinderSeesASeam: the first click is not at the extra sample");
    audioSelfTestCheck(seam.worstBend > 0.05f, "clickFinderSeesASeam: the seam's bend is too soft");
}

// Sends one impulse near the start and one near the end of 30 contiguous buffers, to show that
// conversion from 48 to 16 kHz neither shifts the sound nor loses its tail. Every third input
// sample matches one output sample.
void checkPrimingAndDrain() {
    MixRecording recording;
    auto mixer = recording.mixer(false);
    for (std::int64_t i = 0; i < 30; ++i) {
        PcmBuffer buffer = floatBuffer(48000, 1, 1024, [i](std::int64_t k) {
            return (i == 0 && k == 10) || (i == 29 && k == 1021) ? 0.5 : 0.0;
        });
        appendOrFail(*mixer, buffer, 1 + static_cast<double>(i * 1024) / 48000, Source::microphone);
    }
    mixer->finish();
    // Finds the loudest sample within 4 of the expected place. Only a strictly louder one replaces
    // the best, so a tie keeps the earlier index.
    auto peak = [&](std::int64_t n) {
        std::int64_t best = n - 4;
        for (std::int64_t k = n - 4; k <= n + 4; ++k)
            if (std::abs(recording.at(k)) > std::abs(recording.at(best)))
                best = k;
        return best;
    };
    // The first impulse is input sample 10 of a feed that starts at 1 s: 16000 + 10 / 3 rounds to
    // 16003. The last is 29 × 1024 + 1021 = 30717, and 16000 + 30717 / 3 = 26239.
    audioSelfTestCheck(peak(16003) == 16003, "primingAndDrain: the first impulse is misplaced");
    audioSelfTestCheck(peak(26239) == 26239, "primingAndDrain: the last impulse is misplaced");
    // 30 × 1024 = 30720 input samples, divided by 3, make 10240. That total is due only after
    // finish.
    audioSelfTestCheck(mixer->microphoneSamplesReceived() == 10240,
                       "primingAndDrain: the converter lost or added samples");
}

// e = trunc(16000 × end) − 160, which must leave a range from 8160.
std::int64_t searchEnd(double microphoneEnd, const char* check) {
    // The 160 samples taken off keep the last 10 ms out of the search, and 8160 likewise starts 10
    // ms after a feed that begins at 0.5 s. A microphone end of 3.5 s gives 55840.
    const auto e = static_cast<std::int64_t>(16000 * microphoneEnd) - 160;
    audioSelfTestCheck(e >= 8160, check);
    return e;
}

// Withholds one microphone buffer, which must become one silent gap without clicks, with the tone
// back in its proper place afterwards.
void checkMissingBuffer() {
    MixRecording recording;
    auto mixer = recording.mixer(false);
    FeedSource microphone = microphoneTone(0.5, 48000, 1024);
    microphone.withhold = [](std::int64_t k, double) { return k == 60; };
    const double end =
        interleave(microphone, silentCall(0.5), 3.5,
                   [&](const PcmBuffer& b, double t, Source s) { appendOrFail(*mixer, b, t, s); });
    mixer->finish();
    const SourceTimeline::Counts counts = mixer->counts(Source::microphone);
    audioSelfTestCheck(counts.gaps == 1 && counts.overlaps == 0,
                       "missingBuffer: the microphone timeline has not exactly one gap");
    const std::int64_t e = searchEnd(end, "missingBuffer: the microphone ended too early");
    audioSelfTestCheck(recording.clicks(8160, e).count == 0, "missingBuffer: the gap clicks");
    // Buffer 60 covers input samples 61440 up to 62464, which is roughly 28480 to 28821 in the
    // output. Leaving 100 samples clear at both edges still leaves about 140 to inspect for exact
    // silence.
    const auto hs = static_cast<std::int64_t>(16000 * (0.5 + 61440.0 / 48000));
    const auto he = static_cast<std::int64_t>(16000 * (0.5 + 62464.0 / 48000));
    audioSelfTestCheck(he - 100 >= hs + 100, "missingBuffer: the gap is too short to inspect");
    for (std::int64_t k = hs + 100; k < he - 100; ++k)
        audioSelfTestCheck(recording.at(k) == 0, "missingBuffer: the gap is not silent");
    audioSelfTestCheck(recording.toneError(he + 100, he + 4000) < 0.04,
                       "missingBuffer: the tone after the gap is off");
}

// Delays delivery without leaving any buffer out. A mixer that judged continuity by arrival
// instead of by time stamp would report gaps here.
void checkLateBuffer() {
    MixRecording recording;
    auto mixer = recording.mixer(false);
    FeedSource microphone = microphoneTone(0.5, 48000, 1024);
    const double lateUntil = microphone.end(40) + 0.15;
    // Buffers 40 to 47 wait for lateUntil and then arrive in a burst. At about 21.3 ms each,
    // buffer 47 ends 149.3 ms after buffer 40, still inside the 150 ms, while buffer 48 ends
    // beyond it and is on time.
    microphone.callBefore = [lateUntil](std::int64_t k, double end) {
        return k < 40 ? end : std::max(end, lateUntil);
    };
    const double end =
        interleave(microphone, silentCall(0.5), 3.5,
                   [&](const PcmBuffer& b, double t, Source s) { appendOrFail(*mixer, b, t, s); });
    mixer->finish();
    const SourceTimeline::Counts counts = mixer->counts(Source::microphone);
    audioSelfTestCheck(counts.gaps == 0 && counts.overlaps == 0,
                       "lateBuffer: late buffers broke the microphone timeline");
    audioSelfTestCheck(mixer->microphoneSamplesDropped() == 0,
                       "lateBuffer: late microphone samples were dropped");
    const std::int64_t e = searchEnd(end, "lateBuffer: the microphone ended too early");
    audioSelfTestCheck(recording.clicks(8160, e).count == 0, "lateBuffer: the late buffers click");
    audioSelfTestCheck(recording.toneError(8160, e) < 0.04, "lateBuffer: the tone is off");
}

// Silences both sources from 1.5 to 3.5 s. Each timeline must record one gap, but the watchdog
// must stay quiet, as the microphone did not stop alone.
void checkBothStalling() {
    MixRecording recording;
    auto mixer = recording.mixer(false);
    std::int64_t microphoneEvents = 0;
    mixer->onMicrophone = [&](MicrophoneWatchdog::Event, std::int64_t, std::int64_t) {
        ++microphoneEvents;
    };
    auto stalled = [](std::int64_t, double stamp) { return stamp >= 1.5 && stamp < 3.5; };
    FeedSource microphone = microphoneTone(0.5, 48000, 480);
    microphone.withhold = stalled;
    FeedSource call = silentCall(0.5);
    call.withhold = stalled;
    interleave(microphone, call, 4.5,
               [&](const PcmBuffer& b, double t, Source s) { appendOrFail(*mixer, b, t, s); });
    mixer->finish();
    for (Source source : {Source::microphone, Source::system}) {
        const SourceTimeline::Counts counts = mixer->counts(source);
        audioSelfTestCheck(counts.gaps == 1 && counts.overlaps == 0,
                           "bothStalling: a timeline has not exactly one gap");
    }
    audioSelfTestCheck(microphoneEvents == 0,
                       "bothStalling: a stall of both was a microphone stall");
    // Must come before the loop, which indexes up to block 34.
    audioSelfTestCheck(recording.levels.size() >= 35, "bothStalling: too few blocks");
    // Blocks last 100 ms, so 16 to 34 cover 1.6 to 3.5 s. Block 15 is left out because it borders
    // on the start of the stall. The value 255 in both places stands for no data.
    for (std::size_t b = 16; b <= 34; ++b)
        audioSelfTestCheck(recording.levels[b] == std::array<std::uint8_t, 2>{255, 255},
                           "bothStalling: a stalled block does not say no data");
    audioSelfTestCheck(std::abs(mixer->nextBlock() - 45) <= 1,
                       "bothStalling: the block count is off");
    // 71840 is 4.5 s less 10 ms, and 56160 is 10 ms after the stall ends at 3.5 s.
    audioSelfTestCheck(recording.clicks(8160, 71840).count == 0, "bothStalling: the stall clicks");
    audioSelfTestCheck(recording.toneError(56160, 71840) < 0.04,
                       "bothStalling: the tone after the stall is off");
}

// Feeds NaN, both infinities and a second of far too loud sound, and expects a bounded mix with
// real levels throughout.
void checkWildSamples() {
    MixRecording recording;
    auto mixer = recording.mixer(true);
    FeedSource microphone = FeedSource::of(0.5, 48000, 480);
    microphone.sample = [](std::int64_t k, std::int64_t i, double t) {
        if (k == 20 && i == 7)
            return std::numeric_limits<double>::quiet_NaN();
        if (k == 21 && i == 100)
            return std::numeric_limits<double>::infinity();
        if (k == 22 && i == 300)
            return -std::numeric_limits<double>::infinity();
        // Buffers last 10 ms, so 100 to 199 are the feed's second second, played at 8.0 instead of
        // 0.6.
        return (k >= 100 && k <= 199 ? 8.0 : 0.6) * tone(t);
    };
    FeedSource call = silentCall(0.5);
    call.sample = [](std::int64_t, std::int64_t, double t) { return 0.6 * tone(t, 440); };
    interleave(microphone, call, 3.5,
               [&](const PcmBuffer& b, double t, Source s) { appendOrFail(*mixer, b, t, s); });
    mixer->finish();
    // A NaN in the mix fails as well, since comparing it with the limit yields false.
    for (float v : recording.mix)
        audioSelfTestCheck(std::abs(v) <= 0.801f, "wildSamples: the mix left ±0.801");
    audioSelfTestCheck(recording.levels.size() >= 35, "wildSamples: too few blocks");
    for (std::size_t b = 5; b <= 34; ++b)
        audioSelfTestCheck(recording.levels[b][0] <= 253 && recording.levels[b][1] <= 253,
                           "wildSamples: a block's level is not a real level");
}

// Declared ahead because checkAudioTimeline calls it. The unnamed namespace reopened below is the
// same one, so the definition there matches.
void runTimelineChecks();

} // namespace

void checkAudioTimeline() {
    try {
        runTimelineChecks();
    } catch (const std::exception& error) {
        audioSelfTestFailed(std::string("audio timeline: ") + error.what());
    }
}

namespace {

void runTimelineChecks() {
    const Clock::time_point started = Clock::now();
    const GridSummary grid = runGrid();
    const double gridSeconds = secondsSince(started);

    // A name is added only after its check has returned, so the printed list holds what actually
    // ran. checkMicrophoneChanges supplies its own entry.
    std::vector<std::string> edges;
    checkClickFinderSeesASeam();
    edges.push_back("clickFinderSeesASeam");
    checkPrimingAndDrain();
    edges.push_back("primingAndDrain");
    checkMissingBuffer();
    edges.push_back("missingBuffer");
    checkLateBuffer();
    edges.push_back("lateBuffer");
    checkReplacedStream();
    edges.push_back("replacedStream");
    checkBothStalling();
    edges.push_back("bothStalling");
    edges.push_back(checkMicrophoneChanges());
    checkFailingArchive();
    edges.push_back("failingArchive");
    checkWildSamples();
    edges.push_back("wildSamples");

    auto integer = [](std::int64_t v) { return std::to_string(v); };
    std::string line = "{\"audioTimeline\":\"passed\",";
    line += "\"cases\":" + integer(grid.cases);
    line += ",\"gridSeconds\":" + fixedText(gridSeconds, 1);
    line += ",\"seconds\":" + fixedText(secondsSince(started), 1);
    line += ",\"clicks\":" + integer(grid.clicks);
    line += ",\"sharpestBend\":" + fixedText(grid.sharpestBend, 4);
    // One sample at 16 kHz lasts 0.0625 ms, so an offset of 16 samples prints as 1.000.
    line += ",\"worstEndOffsetMs\":" + fixedText(grid.worstEndOffset * 0.0625, 3);
    line += ",\"worstFirstClickOffsetMs\":" + fixedText(grid.worstFirstOffset * 0.0625, 3);
    line += ",\"worstSettledOffsetMs\":" + fixedText(grid.worstSettledOffset * 0.0625, 3);
    line += ",\"worstSettledOffsetMsAt2msWobble\":" +
            fixedText(grid.worstSettledOffsetAt2ms * 0.0625, 3);
    line += ",\"worstLengthErrorSamples\":" + integer(grid.worstLengthError);
    line += ",\"worstTrackLengthErrorSamples\":[" + integer(grid.worstMicrophoneLengthError) + "," +
            integer(grid.worstCallLengthError) + "]";
    line += ",\"correctionsAt500ppm\":[" + integer(grid.fewestCorrectionsAt500) + "," +
            integer(grid.mostCorrectionsAt500) + "]";
    line += ",\"correctionsInStep\":" + integer(grid.correctionsInStep);
    line += ",\"correctionsInStepAt2msWobble\":" + integer(grid.correctionsInStepAt2ms);
    line += ",\"edges\":[";
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (i > 0)
            line += ",";
        // Names go in without JSON escaping, so they must not contain quotes, backslashes or
        // control characters.
        line += "\"" + edges[i] + "\"";
    }
    line += "]}\n";
    std::fputs(line.c_str(), stdout);
    // Pushes the line out at once, as stdout may be buffered when it is not a terminal.
    std::fflush(stdout);
}

} // namespace

} // namespace korvu::audio
