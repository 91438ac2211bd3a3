/*
 * Synthesizes a microphone and a call signal with clicks at known times, plays them through a
 * TimelineMixer and measures where everything landed. run works out the click positions in the
 * frame count of either source, then appends buffers of both sources in the order in which they
 * would end. The recording is read after finish, because the last blocks are not closed before
 * that. Offsets and length errors are counted in samples at 16 kHz.
 */
#include "audio/TimelineCase.h"

#include "audio/AudioSelfTests.h"
#include "audio/MixRecording.h"
#include "audio/PcmBuffer.h"
#include "audio/SeededGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace korvu::audio {

namespace {

// Both sources begin at 0.25 s, which is position 4000 on the output, and send no buffer that
// would end after `stop`.
constexpr double start = 0.25;
constexpr double stop = 12.25;
constexpr std::int64_t clickCount = 12;

double tone(double t) {
    return std::sin(2 * std::numbers::pi * 300 * t);
}

std::int64_t rounded(double value) {
    return std::llround(value);
}

// The binary search needs ascending values; the click frames are, because they are computed from
// rising times.
bool contains(const std::vector<std::int64_t>& sorted, std::int64_t value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

} // namespace

TimelineCase::Result TimelineCase::run(std::uint64_t seed) const {
    using Source = TimelineMixer::Source;
    MixRecording recording;
    auto mixer = recording.mixer(false);
    SeededGenerator generator(seed);
    // A clock error of 100 ppm gives 1.0001, so a 48000 Hz microphone really delivers 48004.8
    // frames a second.
    const double factor = 1 + ppm / 1'000'000;
    const double trueRate = rate * factor;

    std::vector<double> microphoneClicks, callClicks;
    std::vector<std::int64_t> microphoneClickFrames, callClickFrames;
    // Microphone clicks fall at 0.5, 1.5 ... 11.5 s and call clicks at 1, 2 ... 12 s, so
    // neighbours are half a second apart and can be told from each other.
    for (std::int64_t c = 0; c < clickCount; ++c) {
        microphoneClicks.push_back(0.5 + static_cast<double>(c));
        callClicks.push_back(1.0 + static_cast<double>(c));
    }
    // With no clock error, the click at 0.5 s is frame (0.5 - 0.25) * 48000 = 12000 at 48 kHz.
    for (double t : microphoneClicks)
        microphoneClickFrames.push_back(rounded((t - start) * rate * factor));
    for (double t : callClicks)
        callClickFrames.push_back(rounded((t - start) * 16000));

    const AudioFormat callFormat = AudioFormat::floatNonInterleaved(16000, 1);
    const AudioFormat microphoneFormat = AudioFormat::floatNonInterleaved(rate, 1);
    constexpr std::int64_t callFrames = 1024;

    std::int64_t callSent = 0; // call frames handed over
    // When the next call buffer would end, not the last one sent: 0.314 s before the first.
    auto callEnd = [&] { return start + static_cast<double>(callSent + callFrames) / 16000; };
    auto sendCall = [&] {
        PcmBuffer buffer(callFormat, callFrames);
        buffer.setFrameLength(callFrames);
        float* data = buffer.floatData(0);
        for (std::int64_t k = 0; k < callFrames; ++k) {
            const std::int64_t n = callSent + k;
            double value = 0.05 * tone(start + static_cast<double>(n) / 16000);
            if (contains(callClickFrames, n))
                value += 0.6;
            data[k] = static_cast<float>(value);
        }
        audioSelfTestCheck(
            mixer->append(buffer, start + static_cast<double>(callSent) / 16000, Source::system),
            "a grid case's call format was refused");
        callSent += callFrames;
    };

    PcmBuffer hole(microphoneFormat, 1);
    hole.setFrameLength(1);
    hole.floatData(0)[0] = 0;

    std::int64_t microphoneSent = 0;
    for (std::int64_t index = 0;; ++index) {
        const double microphoneEnd =
            start + static_cast<double>(microphoneSent + frames) / trueRate;
        // Call buffers that would be complete before this microphone buffer go first. Sending one
        // source far ahead would move the mixer's high-water mark and close blocks the other still
        // has to fill.
        while (callEnd() < microphoneEnd && callEnd() <= stop)
            sendCall();
        if (microphoneEnd > stop) {
            while (callEnd() <= stop)
                sendCall();
            break;
        }
        PcmBuffer buffer(microphoneFormat, frames);
        buffer.setFrameLength(frames);
        float* data = buffer.floatData(0);
        for (std::int64_t k = 0; k < frames; ++k) {
            const std::int64_t n = microphoneSent + k;
            double value = 0.6 * tone(static_cast<double>(n) / trueRate + start);
            if (contains(microphoneClickFrames, n))
                value += 0.2;
            data[k] = static_cast<float>(value);
        }
        // Computed from the frame count, so jitter touches the stamp alone and does not add up
        // from buffer to buffer.
        double stamp = static_cast<double>(microphoneSent) / trueRate + start;
        if (wobble > 0)
            stamp += generator.uniform(wobble);
        if (holeBefore && *holeBefore == index)
            mixer->append(hole, stamp, Source::microphone);
        audioSelfTestCheck(mixer->append(buffer, stamp, Source::microphone),
                           "a grid case's microphone format was refused");
        microphoneSent += frames;
    }
    mixer->finish();

    // The sources stop at whole buffers, so their real ends are used below. The call sends 187
    // buffers of 1024 frames and ends at 12.218 s, not 12.25 s.
    const double microphoneEnd = start + static_cast<double>(microphoneSent) / trueRate;
    const double callEndTime = start + static_cast<double>(callSent) / 16000;

    Result result;
    std::vector<std::int64_t> skips;
    for (double t : microphoneClicks)
        skips.push_back(rounded(16000 * t));
    for (double t : callClicks)
        skips.push_back(rounded(16000 * t));
    // The search stops 10 ms before the earlier of the two ends, so that a source breaking off is
    // not taken for a click.
    const auto searchEnd =
        static_cast<std::int64_t>(16000 * (std::min(microphoneEnd, callEndTime) - 0.01));
    audioSelfTestCheck(searchEnd >= 4160, "a grid case's click search ends before 4160");
    const MixRecording::Clicks clicks = recording.clicks(4160, searchEnd, skips);
    result.clicks = clicks.count;
    result.worstBend = clicks.worst;
    result.firstClick = clicks.first;

    // Positive when the click is found later than planted.
    auto offset = [&](double t) {
        const std::int64_t expected = rounded(16000 * t);
        return recording.click(expected) - expected;
    };
    std::vector<std::int64_t> microphoneOffsets;
    for (double t : microphoneClicks)
        microphoneOffsets.push_back(offset(t));
    const std::int64_t lastCallOffset = offset(callClicks.back());
    // Microphone against call: with the last clicks 3 and 1 samples late, this is 2.
    result.endOffset = microphoneOffsets.back() - lastCallOffset;
    result.firstOffset = std::abs(microphoneOffsets.front());
    // Clicks before 4.5 s are left out here, which gives the timeline time to settle; the worst of
    // the rest counts.
    for (std::size_t c = 0; c < microphoneClicks.size(); ++c)
        if (microphoneClicks[c] >= 4.5)
            result.settledOffset = std::max(result.settledOffset, std::abs(microphoneOffsets[c]));

    // finish rounds up to whole blocks, so a correct run can still be up to almost one block too
    // long here.
    result.lengthError = mixer->nextBlock() * TimelineMixer::blockSize -
                         rounded(16000 * std::max(microphoneEnd, callEndTime));
    result.microphoneLengthError =
        recording.spanLength(Source::microphone) - rounded(16000 * (microphoneEnd - start));
    result.callLengthError =
        recording.spanLength(Source::system) - rounded(16000 * (callEndTime - start));

    const SourceTimeline::Counts counts = mixer->counts(Source::microphone);
    result.corrections = counts.inserted + counts.removed;
    result.breaks = counts.gaps + counts.overlaps;
    return result;
}

} // namespace korvu::audio
