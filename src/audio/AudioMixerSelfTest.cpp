/*
 * Feeds synthetic signals to the mixer, its microphone watchdog and the echo canceller, checks
 * what comes out, and prints one JSON line. The noise comes from fixed seeds, so the sample ranges
 * and limits below refer to the same input on each run. The echo cases build a microphone signal
 * from the call and near speech, pass both through run(), and compare energies over a chosen
 * stretch. The mixer cases append blocks at explicit times and inspect what the callbacks
 * collected, after finish() where whole blocks are counted.
 */
#include "audio/AudioSelfTests.h"
#include "audio/EchoCanceller.h"
#include "audio/SeededGenerator.h"
#include "audio/TimelineMixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace korvu::audio {

namespace {

using Source = TimelineMixer::Source;
using Signal = std::vector<float>;

// A multiple of the 1600-sample block (120 blocks), so run() leaves no remainder and the health
// record case can wrap around on a block boundary.
constexpr std::size_t burstSamples = 192000; // 12 s at 16 kHz

// Noise in bursts: 1.5 s of uniform noise, 0.5 s of silence, shifted by `offset` seconds. Every
// sample draws, the silent ones too, so the noise does not depend on the offset.
Signal bursts(std::uint64_t seed, double amplitude, double offset) {
    SeededGenerator generator(seed);
    Signal x(burstSamples);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto value = static_cast<float>(generator.uniform(amplitude));
        // With offset 0.7 the silence falls at about 0.8 to 1.3 s of each 2 s period, with offset
        // 0 at 1.5 to 2.0 s. So call and near speech overlap for part of the time and are each
        // heard alone for part.
        x[i] = std::fmod(static_cast<double>(i) / 16000 + offset, 2.0) < 1.5 ? value : 0.0f;
    }
    return x;
}

// The call heard again after `delay` samples at gain 0.3, with a weaker reflection 5 ms later.
Signal echo(const Signal& x, std::size_t delay, float gain = 0.3f) {
    Signal y(x.size(), 0.0f);
    const float reflection = gain * 0.1f;
    for (std::size_t i = delay; i < x.size(); ++i) {
        y[i] = gain * x[i - delay];
        // At 16 kHz 5 ms is 80 samples. Without this test the unsigned index would wrap around for
        // the first 80 samples of the echo.
        if (i >= delay + 80)
            y[i] += reflection * x[i - delay - 80];
    }
    return y;
}

// The result has the length of `a`; `b` must be at least as long.
Signal sum(const Signal& a, const Signal& b) {
    Signal s(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        s[i] = a[i] + b[i];
    return s;
}

// Both signals through the canceller in consecutive 1600-sample blocks, as the mixer hands them.
Signal run(EchoCanceller& canceller, const Signal& microphone, const Signal& call) {
    Signal out;
    out.reserve(microphone.size());
    // A remainder shorter than 1600 samples is not processed, and `call` must be at least as long
    // as `microphone`. The caller owns the canceller, so its counters can be read afterwards.
    for (std::size_t i = 0; i + 1600 <= microphone.size(); i += 1600) {
        const Signal block = canceller.process(std::span<const float>(microphone.data() + i, 1600),
                                               std::span<const float>(call.data() + i, 1600));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// Sum of squares over samples a up to but not including b, added up in double so that long
// stretches of small floats keep their precision. The range must lie within the signal.
double energy(const Signal& x, std::size_t a, std::size_t b) {
    double e = 0;
    for (std::size_t i = a; i < b; ++i)
        e += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    return e;
}

double decibelsOfRatio(double ratio) {
    // Energies are compared, hence 10 and not 20 times the logarithm. The floor turns a ratio of 0
    // into -120 dB. Because 1e-12 is the first argument, std::max also returns it for a NaN ratio
    // such as 0/0, which then fails the "more than" checks.
    return 10 * std::log10(std::max(1e-12, ratio));
}

// A reported decibel value, truncated; perfect cancellation (infinite dB) is capped.
std::int64_t truncatedDecibels(double db) {
    // Tested first because clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(db))
        return 0;
    return static_cast<std::int64_t>(std::clamp(db, -1000.0, 1000.0));
}

// Compares the signals in 20 ms frames, so one loud frame cannot hide in a long average.
// `allowance` is energy per frame and keeps the limit above zero where the microphone is silent:
// 0.00032 over 320 samples is a mean square of 1e-6, an RMS of 0.001.
bool framesWithin(const Signal& output, const Signal& microphone, std::size_t a, std::size_t b,
                  double factor, double allowance) {
    for (std::size_t f = a; f + 320 <= b; f += 320)
        if (energy(output, f, f + 320) > factor * energy(microphone, f, f + 320) + allowance)
            return false;
    return true;
}

// Figures for the printed line: the two reductions in whole decibels and the number of cases gone
// through.
struct EchoFindings {
    std::int64_t reduction = 0;
    std::int64_t doubleTalk = 0;
    std::int64_t cases = 0;
};

// Each case makes its own canceller, because a filter adapted in one case would change the next.
EchoFindings checkEchoCanceller() {
    EchoFindings findings;
    const Signal call = bursts(1, 0.3, 0);
    const Signal near = bursts(2, 0.2, 0.7);
    // The echo arrives 640 samples, or 40 ms, after the call.
    const Signal echoed = echo(call, 640);

    {
        EchoCanceller canceller;
        const Signal output = run(canceller, echoed, call);
        // Only 9 to 12 s is measured, which leaves the filter nine seconds to adapt. More than 20
        // dB means that less than a hundredth of the echo's energy remains; an output of pure
        // zeros gives infinity and is reported as 1000.
        const double db =
            decibelsOfRatio(energy(echoed, 144000, 192000) / energy(output, 144000, 192000));
        audioSelfTestCheck(db > 20, "echo canceller: the echo is not 20 dB quieter");
        findings.reduction = truncatedDecibels(db);
        ++findings.cases;
    }
    {
        EchoCanceller canceller;
        const Signal output = run(canceller, near, call);
        // Compared without tolerance: a microphone signal that holds no echo must come through
        // with its sample values unchanged, even while the call is playing.
        audioSelfTestCheck(output == near, "echo canceller: near speech alone was changed");
        audioSelfTestCheck(canceller.counters().copies == 0,
                           "echo canceller: near speech alone made a filter copy");
        ++findings.cases;
    }
    {
        // Near speech starts at 6 s, so the filter first hears the echo alone. Measuring starts a
        // second later, at 7 s.
        Signal lateNear(near.size(), 0.0f);
        std::copy(near.begin() + 96000, near.end(), lateNear.begin() + 96000);
        EchoCanceller canceller;
        const Signal output = run(canceller, sum(echoed, lateNear), call);
        double cross = 0, residual = 0;
        for (std::size_t i = 112000; i < 192000; ++i) {
            cross += static_cast<double>(near[i]) * static_cast<double>(output[i]);
            const double d = static_cast<double>(output[i]) - static_cast<double>(near[i]);
            residual += d * d;
        }
        // The projection of the output onto the near speech gives the gain at which that speech
        // came through, with little influence from unrelated echo. It is an amplitude, hence 20
        // times the logarithm: a gain of 0.95 gives -0.45 dB and passes, 0.94 gives -0.54 dB and
        // fails. A negative projection gives NaN and fails too.
        const double kept = 20 * std::log10(cross / energy(near, 112000, 192000));
        audioSelfTestCheck(std::abs(kept) < 0.5,
                           "echo canceller: double talk changed the near speech");
        // The residual is everything in the output that is not near speech, so damage to the
        // speech counts against this figure as well.
        const double db = decibelsOfRatio(energy(echoed, 112000, 192000) / residual);
        audioSelfTestCheck(db > 10, "echo canceller: the echo under double talk is not 10 dB down");
        findings.doubleTalk = truncatedDecibels(db);
        ++findings.cases;
    }
    {
        // The echo comes 400 ms late. The canceller is not asked to remove it here, only not to
        // add sound of its own: a factor of 1.26 in energy is about 1 dB per frame.
        const Signal microphone = sum(echo(call, 6400), near);
        EchoCanceller canceller;
        const Signal output = run(canceller, microphone, call);
        audioSelfTestCheck(framesWithin(output, microphone, 0, microphone.size(), 1.26, 0.00032),
                           "echo canceller: an echo out of reach made a frame louder");
        ++findings.cases;
    }
    {
        Signal microphone = echoed;
        // The echo stops at 8 s while the call goes on. A filter that kept the old path would now
        // subtract an echo that is not there and so put sound into a silent microphone.
        std::fill(microphone.begin() + 128000, microphone.end(), 0.0f);
        EchoCanceller canceller;
        const Signal output = run(canceller, microphone, call);
        audioSelfTestCheck(canceller.counters().cleared > 0,
                           "echo canceller: an ended echo path was never cleared");
        // The microphone is all zeros from 8 s on, so the limit here is just 0.01 for the last two
        // seconds together.
        audioSelfTestCheck(energy(output, 160000, 192000) <=
                               1.26 * energy(microphone, 160000, 192000) + 0.01,
                           "echo canceller: output after the echo path ended");
        // With silence as the reference and a factor of 0, each frame from 8 s on is held to the
        // fixed allowance alone, including those right after the echo stops.
        const Signal silence(microphone.size(), 0.0f);
        audioSelfTestCheck(framesWithin(output, silence, 128000, 192000, 0, 0.00032),
                           "echo canceller: an ended echo path left audible frames");
        ++findings.cases;
    }
    {
        std::vector<std::string> records;
        TimelineMixer mixer(0, [](TimelineMixer::Block) {});
        mixer.echoCancellation = true;
        mixer.report = [&records](const std::string& record) { records.push_back(record); };
        // 650 blocks of 100 ms make 65 s, enough for one minute record and too short for a second.
        for (std::size_t k = 0; k < 650; ++k) {
            // The 12 s signals repeat, with block 120 starting again at sample 0, while `time`
            // runs on without a jump.
            const std::size_t n = (k * 1600) % burstSamples;
            const double time = static_cast<double>(k) / 10;
            mixer.append(std::span<const float>(echoed.data() + n, 1600), time, Source::microphone);
            mixer.append(std::span<const float>(call.data() + n, 1600), time, Source::system);
        }
        mixer.finish();
        // Counted after finish(), so this also shows that the stop record is not sent through
        // `report`; it is read from finalReport() below.
        audioSelfTestCheck(records.size() == 1, "health records: not exactly one minute record");
        const std::string& minute = records.front();
        audioSelfTestCheck(
            minute.starts_with("v=1;kind=minute;minute=1;route=0;canceller=on;frames=3000;"),
            "health records: the minute record does not begin as it should");
        audioSelfTestCheck(minute.find(";attenuation=") != std::string::npos,
                           "health records: the minute record has no attenuation");
        audioSelfTestCheck(minute.size() <= 512, "health records: the minute record is too long");
        const std::optional<std::string>& stop = mixer.finalReport();
        audioSelfTestCheck(stop && stop->starts_with("v=1;kind=stop;") && stop->size() <= 512,
                           "health records: no proper stop record");
        ++findings.cases;
    }
    {
        Signal microphone(echoed.begin(), echoed.begin() + 64000);
        // Sample 32005 lies in the 320-sample frame that starts at 32000.
        microphone[32005] = std::numeric_limits<float>::quiet_NaN();
        const Signal shortCall(call.begin(), call.begin() + 64000);
        EchoCanceller canceller;
        const Signal output = run(canceller, microphone, shortCall);
        audioSelfTestCheck(canceller.counters().resets == 1,
                           "echo canceller: non-finite input did not reset it exactly once");
        // Only the frame with the bad sample is exempt: from 32320, where the next frame starts,
        // the output must be finite again.
        audioSelfTestCheck(std::all_of(output.begin() + 32320, output.end(),
                                       [](float v) { return std::isfinite(v); }),
                           "echo canceller: non-finite input reached the output");
        ++findings.cases;
    }
    return findings;
}

// Reads a little-endian 16-bit sample: bytes 204 and 76 give 204 + 76 * 256 = 19660. Going through
// the unsigned type keeps the bit pattern of negative samples. The track must hold at least two
// bytes.
std::int16_t firstSample(const std::vector<std::uint8_t>& track) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(track[0] | (track[1] << 8)));
}

bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The timeline starts at 10 s, so the appends at 10.0 and 10.2 land in blocks 0 and 2. Block 1
// gets no audio from either source and must still be emitted.
void checkAlignedBlocks() {
    std::vector<TimelineMixer::Block> blocks;
    TimelineMixer mixer(10, [&blocks](TimelineMixer::Block block) {
        // Compared before the block is stored, so the sequence numbers must run 0, 1, 2 without a
        // gap or a repeat.
        audioSelfTestCheck(block.sequence == static_cast<std::int64_t>(blocks.size()),
                           "ordered frames: a block came out of order");
        blocks.push_back(std::move(block));
    });
    mixer.echoCancellation = false;
    const Signal loud(1600, 0.4f), call(1600, 0.6f), quiet(1600, 0.2f);
    mixer.append(loud, 10.0, Source::microphone);
    mixer.append(call, 10.0, Source::system);
    mixer.append(quiet, 10.2, Source::microphone);
    mixer.finish();

    audioSelfTestCheck(blocks.size() == 3, "aligned sources: not exactly three blocks");
    // 0.4 * 32767 is 13106.8 and 0.6 * 32767 is 19660.2; the expected samples are the nearest
    // whole numbers.
    audioSelfTestCheck(firstSample(blocks[0].microphone) == 13107,
                       "aligned sources: the first microphone sample is off");
    audioSelfTestCheck(firstSample(blocks[0].call) == 19660,
                       "aligned sources: the first call sample is off");
    for (const auto& block : blocks)
        audioSelfTestCheck(block.microphone.size() == 3200 && block.call.size() == 3200,
                           "aligned sources: a track is not 3200 bytes");
    // The mix is the average of the two tracks, not their sum: (13107 + 19660) / 2 = 16383.5,
    // hence the tolerance of 1.
    audioSelfTestCheck(std::abs(firstSample(blocks[0].mix()) - 16384) <= 1,
                       "aligned sources: the mix of the first block is off");
    audioSelfTestCheck(allZero(blocks[1].mix()), "silence gap: the gap block is not silent");
    audioSelfTestCheck(allZero(blocks[2].call), "silence gap: the last block's call is not silent");
    // Microphone first, then call, in whole decibels below full scale: 0.4 is -7.96 dB, 0.6 is
    // -4.44 dB and 0.2 is -13.98 dB. A source that delivered nothing for the block shows 255,
    // which differs from the 254 that zero samples measure.
    const std::vector<std::array<std::uint8_t, 2>> expected = {{8, 4}, {255, 255}, {14, 255}};
    for (std::size_t b = 0; b < 3; ++b)
        audioSelfTestCheck(blocks[b].levels == expected[b], "levels per block: a level is off");
}

void checkLevelsAndHorizon() {
    audioSelfTestCheck(TimelineMixer::level(Signal(1600, 0.0f)) == 254,
                       "levels per block: silence is not 254");
    // An amplitude of 2.0 is 6 dB above full scale, and the level must stop at 0 instead of going
    // below it.
    audioSelfTestCheck(TimelineMixer::level(Signal(1600, 2.0f)) == 0,
                       "levels per block: past full scale is not 0");
    std::int64_t emitted = 0;
    TimelineMixer mixer(10, [&emitted](TimelineMixer::Block) { ++emitted; });
    // 10810 is exactly 10800 s after the start at 10, so this also shows that the three-hour limit
    // itself is already outside.
    mixer.append(Signal(1600, 0.4f), 10810.0, Source::microphone);
    mixer.finish();
    audioSelfTestCheck(emitted == 0, "horizon: audio past three hours made blocks");
}

void checkMicrophoneWatchdog() {
    struct Event {
        MicrophoneWatchdog::Event event;
        std::int64_t received, dropped;
    };
    std::vector<Event> events;
    TimelineMixer mixer(0, [](TimelineMixer::Block) {});
    mixer.echoCancellation = false;
    mixer.onMicrophone = [&events](MicrophoneWatchdog::Event e, std::int64_t received,
                                   std::int64_t dropped) {
        events.push_back({e, received, dropped});
    };
    const Signal signal(1600, 0.1f);
    // Dividing a whole count of tenths keeps block times from collecting the rounding error of
    // repeated additions of 0.1.
    auto at = [](int tenths) { return static_cast<double>(tenths) / 10; };

    // Four seconds of call without a microphone sample must give a single stall, not one for each
    // further block.
    for (int k = 0; k <= 39; ++k)
        mixer.append(signal, at(k), Source::system);
    audioSelfTestCheck(events.size() == 1 &&
                           events[0].event == MicrophoneWatchdog::Event::stalled &&
                           events[0].received == 0 && events[0].dropped == 0,
                       "microphone watchdog: a silent microphone was not one stall");

    // This block is for 0.5 s, which the timeline has already passed, so its 1600 samples are
    // received but dropped.
    mixer.append(signal, 0.5, Source::microphone);
    for (int k = 40; k <= 49; ++k) {
        mixer.append(signal, at(k), Source::microphone);
        mixer.append(signal, at(k), Source::system);
    }
    // The late block alone must not count as a recovery: at least 1601 received samples means that
    // one from a later block had arrived.
    audioSelfTestCheck(events.size() == 2 &&
                           events[1].event == MicrophoneWatchdog::Event::recovered &&
                           events[1].dropped == 1600 && events[1].received >= 1601,
                       "microphone watchdog: the returning microphone was not a recovery");
    // The late block and the ten that follow make 11 * 1600 = 17600 samples received, of which
    // only the late 1600 were dropped.
    audioSelfTestCheck(mixer.microphoneSamplesReceived() == 17600 &&
                           mixer.microphoneSamplesDropped() == 1600,
                       "microphone watchdog: the microphone's counts are off");

    for (int k = 50; k <= 84; ++k)
        mixer.append(signal, at(k), Source::system);
    audioSelfTestCheck(events.size() == 3 && events[2].event == MicrophoneWatchdog::Event::stalled,
                       "microphone watchdog: the second stall was missed");

    // The microphone has not come back since the second stall. Restarting the watch lets the same
    // silence be reported again without a recovery in between.
    mixer.restartMicrophoneWatch();
    for (int k = 85; k <= 119; ++k)
        mixer.append(signal, at(k), Source::system);
    audioSelfTestCheck(events.size() == 4 && events[3].event == MicrophoneWatchdog::Event::stalled,
                       "microphone watchdog: a restarted watch did not stall again");
}

} // namespace

// Declared outside the try block so that the findings are still there for the printed line.
void checkAudioMixer() {
    EchoFindings echo;
    try {
        checkAlignedBlocks();
        checkLevelsAndHorizon();
        checkMicrophoneWatchdog();
        echo = checkEchoCanceller();
    } catch (const std::exception& error) {
        audioSelfTestFailed(std::string("audio mixer: ") + error.what());
    }
    // The flags are fixed text; only the three echo values come from the run. A new group of
    // checks therefore needs its own entry here.
    std::string line = "{\"audioMixer\":\"passed\",\"alignedSources\":true,\"silenceGap\":true,"
                       "\"orderedFrames\":true,\"levelsPerBlock\":true,"
                       "\"microphoneWatchdog\":true";
    line += ",\"echoReductionDb\":" + std::to_string(echo.reduction);
    line += ",\"echoDoubleTalkDb\":" + std::to_string(echo.doubleTalk);
    line += ",\"echoCases\":" + std::to_string(echo.cases) + "}\n";
    std::fputs(line.c_str(), stdout);
    // Flushed at once so that the line does not wait in the buffer when stdout is a pipe.
    std::fflush(stdout);
}

} // namespace korvu::audio
