/*
 * Lays a microphone and a system source on one 16 kHz sample grid and hands them out as blocks of
 * fixed size. append passes a buffer to that source's timeline, which calls back into place and
 * fadeOut; these write into a map of open blocks per source and raise highWater_. Blocks far
 * enough behind that mark are then closed in order by finishBlock, which cancels echo, encodes,
 * emits and counts. A closed block takes no more samples. finish closes what is still open. These
 * steps share their state without a lock here, so calls must not overlap.
 */
#include "audio/TimelineMixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvu::audio {

namespace {

// In float this is exactly 1 - knee, so the limiter's output cannot exceed 1.0 even where tanh
// rounds to 1.
constexpr float knee = 0.85f;
constexpr float width = 0.14999998f;

float clean(float x) {
    return std::isfinite(x) ? x : 0.0f;
}

// Rounds half away from zero after clamping into lo ... hi; NaN gives lo.
std::int64_t roundClamped(double value, double lo, double hi) {
    if (std::isnan(value))
        return static_cast<std::int64_t>(lo);
    return std::llround(std::clamp(value, lo, hi));
}

// Low byte first whatever the machine's own order: -2 is written as fe ff.
void putSample(std::uint8_t* out, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    out[0] = static_cast<std::uint8_t>(u & 0xff);
    out[1] = static_cast<std::uint8_t>(u >> 8);
}

std::int16_t getSample(const std::uint8_t* in) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(in[0] | (in[1] << 8)));
}

// The limited sample as a 16-bit value; |limit(x)| < 1, so the product stays in range.
std::int16_t toInt16(float limited) {
    return static_cast<std::int16_t>(std::lround(limited * 32767.0f));
}

// std::max keeps m when the other value is NaN, so NaN samples are passed over; an infinity is
// reported as the peak.
float peak(const float* x, std::size_t n) {
    float m = 0;
    for (std::size_t i = 0; i < n; ++i)
        m = std::max(m, std::abs(x[i]));
    return m;
}

float sumOfSquares(const float* x, std::size_t n) {
    float s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += x[i] * x[i];
    return s;
}

// A sample can count twice: 1.2 is both bent and over, 0.9 is bent alone.
void countLoud(const float* x, std::size_t n, std::int64_t& bent, std::int64_t& over) {
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::abs(x[i]);
        if (a > knee)
            ++bent;
        if (a >= 1)
            ++over;
    }
}

// Decibels of the mean square of `energy` over n blocks; -200 for none.
std::int64_t decibels(std::int64_t n, double energy) {
    // Negated so that a NaN energy also gives -200.
    if (n <= 0 || !(energy > 0))
        return -200;
    // 1600 is the number of samples in a block. One block at a constant 0.1 has energy 16, mean
    // square 0.01 and so -20 dB.
    const double db = 10 * std::log10(energy / (static_cast<double>(n) * 1600));
    const std::int64_t rounded = roundClamped(db, -200, 1000);
    return rounded <= -200 ? -200 : rounded;
}

} // namespace

const Logger& audioLog() {
    static const Logger logger("audio");
    return logger;
}

// The whole microphone track followed by the whole call track, not interleaved.
std::vector<std::uint8_t> TimelineMixer::Block::paired() const {
    std::vector<std::uint8_t> out;
    out.reserve(microphone.size() + call.size());
    out.insert(out.end(), microphone.begin(), microphone.end());
    out.insert(out.end(), call.begin(), call.end());
    return out;
}

std::vector<std::uint8_t> TimelineMixer::Block::mix() const {
    return TimelineMixer::mix(microphone, call);
}

TimelineMixer::TimelineMixer(double epoch, Emit emit)
    : epoch_(epoch), emit_(std::move(emit)), silence_(blockSize, 0.0f) {}

// Made on first use, so a source that was never heard stays null, which finish, sourcesInterrupted
// and counts check. The callbacks hold `this`, so the mixer must stay at its address while a
// timeline exists.
SourceTimeline& TimelineMixer::timeline(Source source) {
    auto& slot = source == Source::microphone ? microphoneTimeline_ : systemTimeline_;
    if (!slot) {
        slot = std::make_unique<SourceTimeline>(
            [this, source](std::int64_t start, std::span<const float> samples) {
                place(source, start, samples);
            },
            [this, source](std::int64_t end, std::int64_t length) {
                fadeOut(source, end, length);
            });
    }
    return *slot;
}

bool TimelineMixer::append(const PcmBuffer& buffer, double time, Source source) {
    // Seconds become a sample position counted from the epoch: 0.25 s after it is 4000.
    const double stamp = (time - epoch_) * 16000.0;
    const bool accepted = timeline(source).append(buffer, stamp);
    // Closes the blocks that lie wholly behind the lag. With a lag of 4800 and blocks of 1600
    // samples, a high-water mark of 8000 closes blocks 0 and 1. Either source moves the mark, so
    // one that trails the other by more than the lag finds its blocks closed.
    finishBlocks(std::max<std::int64_t>(highWater_ - flushLag, 0) / blockSize);
    return accepted;
}

void TimelineMixer::append(std::span<const float> samples, double time, Source source) {
    if (samples.empty())
        return;
    PcmBuffer buffer(SourceTimeline::format(), static_cast<std::int64_t>(samples.size()));
    buffer.setFrameLength(static_cast<std::int64_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatData(0));
    append(buffer, time, source);
}

// Copies a run of samples into the blocks it crosses. Samples before the epoch, beyond the horizon
// or in closed blocks are dropped and counted. Writing replaces what stands at a position; it does
// not add to it.
void TimelineMixer::place(Source source, std::int64_t start, std::span<const float> samples) {
    auto& map = blocks(source);
    const auto n = static_cast<std::int64_t>(samples.size());
    std::int64_t dropped = 0;
    std::int64_t index = 0;
    // With start -100 and 480 samples, the first 100 are dropped and copying begins at position 0.
    // A run wholly before the epoch sets index to n, and the loop does not start.
    if (start < 0) {
        // start >= -n here is not guaranteed; compare without forming start + n.
        const std::int64_t below = start < -n ? n : -start;
        dropped += below;
        index = below;
    }
    while (index < n) {
        const std::int64_t position = start + index;
        // Without this bound, one stamp far in the future would raise highWater_ so much that
        // finishBlocks would emit a huge number of silent blocks to get there.
        if (position >= horizonSamples) {
            dropped += n - index;
            break;
        }
        const std::int64_t block = position / blockSize;
        const std::int64_t offset = position % blockSize;
        // At most up to the block's end: 480 samples at position 1500 split into 100 for block 0
        // and 380 for block 1, with blocks of 1600.
        const std::int64_t length =
            std::min({blockSize - offset, n - index, horizonSamples - position});
        if (block < nextBlock_) {
            dropped += length;
        } else {
            auto it = map.find(block);
            // New blocks start as zeros, so parts left unwritten are silence. Being in the map is
            // also what marks the source as present in that block.
            if (it == map.end())
                it = map.emplace(block, Samples(blockSize, 0.0f)).first;
            std::copy_n(samples.begin() + index, length, it->second.begin() + offset);
            highWater_ = std::max(highWater_, position + length);
        }
        index += length;
    }
    // Counted for the microphone alone; finishBlock passes these totals to onMicrophone.
    if (source == Source::microphone) {
        microphoneWritten_ += n;
        microphoneUnplaced_ += dropped;
    }
}

// Ramps the last `length` samples before `end` down in place. A length of 3 multiplies them by
// 3/4, 2/4 and 1/4, so the step to the silence after them is small. Samples in closed or missing
// blocks are skipped, and the ramp's slope stays the same when its beginning is cut off at 0.
void TimelineMixer::fadeOut(Source source, std::int64_t end, std::int64_t length) {
    if (end <= 0 || length <= 0)
        return;
    auto& map = blocks(source);
    const float denominator = static_cast<float>(length + 1);
    for (std::int64_t i = std::max<std::int64_t>(end - length, 0); i < end; ++i) {
        const std::int64_t block = i / blockSize;
        if (block < nextBlock_)
            continue;
        auto it = map.find(block);
        if (it == map.end())
            continue;
        it->second[static_cast<std::size_t>(i % blockSize)] *=
            static_cast<float>(end - i) / denominator;
    }
}

void TimelineMixer::finishBlocks(std::int64_t upTo) {
    while (nextBlock_ < upTo)
        finishBlock();
}

void TimelineMixer::finishBlock() {
    // Done before the block's audio is touched, so the canceller is already fresh for the first
    // block after a route change.
    if (routes) {
        if (auto route = routes->take(routeGeneration_)) {
            routeGeneration_ = route->generation;
            canceller_.reset();
            if (log) {
                std::string fields;
                // The record separates its fields with semicolons; the log line gets commas.
                for (char ch : route->fields) {
                    if (ch == ';')
                        fields += ", ";
                    else
                        fields += ch;
                }
                log("audio route " + std::to_string(route->generation) + ": " + fields +
                    "; the echo canceller starts afresh");
            }
            if (report)
                report("v=1;kind=route;route=" + std::to_string(route->generation) + ";" +
                       route->fields);
        }
    }

    // Taken out of the maps, which frees the block. An empty optional means that the source placed
    // nothing, which is different from a block of zeros: the level is then noData and its energy
    // is not counted.
    std::optional<Samples> microphone, call;
    if (auto it = microphone_.find(nextBlock_); it != microphone_.end()) {
        microphone = std::move(it->second);
        microphone_.erase(it);
    }
    if (auto it = system_.find(nextBlock_); it != system_.end()) {
        call = std::move(it->second);
        system_.erase(it);
    }
    const Samples& m = microphone ? *microphone : silence_;
    const Samples& c = call ? *call : silence_;

    // A missing source goes in as silence, so the canceller receives a full block from both sides
    // and its stream has no holes.
    Samples cancelled;
    if (echoCancellation)
        cancelled = canceller_.process(m, c);
    const Samples& r = echoCancellation ? cancelled : m;

    Block block;
    block.sequence = nextBlock_;
    block.microphone = track(r);
    block.call = track(c);
    block.levels = {microphone ? level(r) : noData, call ? level(c) : noData};

    const std::size_t n = static_cast<std::size_t>(blockSize);
    minute_.blocks += 1;
    // Peaks and microphoneEnergy are taken before cancelling; cleanEnergy and the loud counts
    // describe `r`, the signal that is encoded.
    minute_.microphonePeak = std::max(minute_.microphonePeak, peak(m.data(), n));
    minute_.callPeak = std::max(minute_.callPeak, peak(c.data(), n));
    if (microphone) {
        minute_.microphoneBlocks += 1;
        minute_.microphoneEnergy += sumOfSquares(m.data(), n);
        minute_.cleanEnergy += sumOfSquares(r.data(), n);
        countLoud(r.data(), n, minute_.microphoneBent, minute_.microphoneOver);
    }
    if (call) {
        minute_.callBlocks += 1;
        minute_.callEnergy += sumOfSquares(c.data(), n);
        countLoud(c.data(), n, minute_.callBent, minute_.callOver);
    }

    if (emit_)
        emit_(std::move(block));

    // Moved on after emitting and before reporting, so that the block completing the first minute
    // is reported as minute 1.
    nextBlock_ += 1;
    if (nextBlock_ % minuteBlocks == 0)
        reportMinute(false);

    if (auto event = watchdog_.note(microphone.has_value(), call.has_value())) {
        if (onMicrophone)
            onMicrophone(*event, microphoneSamplesReceived(), microphoneSamplesDropped());
    }
}

// The timelines end first, because they may still place samples and raise highWater_. The division
// rounds up, so a last block that is partly filled is emitted with zeros behind its audio.
void TimelineMixer::finish() {
    if (microphoneTimeline_)
        microphoneTimeline_->end(false);
    if (systemTimeline_)
        systemTimeline_->end(false);
    finishBlocks((highWater_ + blockSize - 1) / blockSize);
    if (minute_.blocks > 0)
        reportMinute(true);
}

// Ends the current runs but closes no block and writes no report, so appending can go on. What the
// watchdog and the canceller gathered before the break no longer applies.
void TimelineMixer::sourcesInterrupted() {
    if (microphoneTimeline_)
        microphoneTimeline_->end(true);
    if (systemTimeline_)
        systemTimeline_->end(true);
    watchdog_.reset();
    canceller_.reset();
}

void TimelineMixer::microphoneChanged() {
    canceller_.reset();
}

void TimelineMixer::restartMicrophoneWatch() {
    watchdog_.reset();
}

SourceTimeline::Counts TimelineMixer::counts(Source source) const {
    const auto& slot = source == Source::microphone ? microphoneTimeline_ : systemTimeline_;
    return slot ? slot->counts() : SourceTimeline::Counts{};
}

// Overlap samples are discarded by the timeline and do not reach place, so they are added both
// here and to the dropped count.
std::int64_t TimelineMixer::microphoneSamplesReceived() const {
    return microphoneWritten_ + counts(Source::microphone).overlapSamples;
}

std::int64_t TimelineMixer::microphoneSamplesDropped() const {
    return microphoneUnplaced_ + counts(Source::microphone).overlapSamples;
}

// Takes the tallies and clears them first. The canceller's counters are fetched even when nobody
// logs or reports, so that they cover one interval at a time.
void TimelineMixer::reportMinute(bool stop) {
    const MinuteMeasurements m = minute_;
    minute_ = MinuteMeasurements{};
    const EchoCanceller::Counters k = canceller_.takeCounters();

    const std::int64_t mic = decibels(m.microphoneBlocks, m.microphoneEnergy);
    const std::int64_t cleaned = decibels(m.microphoneBlocks, m.cleanEnergy);
    const std::int64_t callDb = decibels(m.callBlocks, m.callEnergy);
    // The log line tells the attenuation as it was; only the record's value is held to
    // -200 ... 200. The wide clamp only keeps the rounding defined.
    std::optional<std::int64_t> attenuation;
    // Both energies must be above zero for the logarithm; otherwise there is no value and the
    // record omits the key. 100 against 1 gives 20 dB.
    if (k.microphoneEnergyWhileCall > 0 && k.outputEnergyWhileCall > 0) {
        const double ratio = 10 * std::log10(k.microphoneEnergyWhileCall / k.outputEnergyWhileCall);
        if (!std::isnan(ratio))
            attenuation = roundClamped(ratio, -1e6, 1e6);
    }
    // A whole percentage, rounded down; the test avoids dividing by zero when no call frame was
    // seen.
    const std::int64_t paused = k.callFrames < 1 ? 0 : k.pausedForDoubleTalk * 100 / k.callFrames;

    if (log) {
        // Ten blocks are a second and 600 a minute, so 25 blocks at the end read as 2 s.
        const std::string lead = stop ? "audio at the end, " + std::to_string(m.blocks / 10) + " s"
                                      : "audio minute " + std::to_string(nextBlock_ / 600);
        char head[512];
        std::snprintf(head, sizeof head,
                      "%s: microphone peak %.2f, call peak %.2f; levels microphone %lld dB, "
                      "cleaned %lld dB, call %lld dB",
                      lead.c_str(), static_cast<double>(m.microphonePeak),
                      static_cast<double>(m.callPeak), static_cast<long long>(mic),
                      static_cast<long long>(cleaned), static_cast<long long>(callDb));
        std::string line = head;
        if (echoCancellation) {
            line += "; echo canceller on, ";
            line += attenuation ? std::to_string(*attenuation) + " dB quieter while the call played"
                                : "no call to cancel";
            line += ", learning paused " + std::to_string(paused) +
                    "% of call frames for double talk, " + std::to_string(k.copies) + " copies, " +
                    std::to_string(k.untouched) + " frames left as they came, " +
                    std::to_string(k.cleared) + " cleared, " + std::to_string(k.restarts) +
                    " restarts, " + std::to_string(k.resets) + " resets";
        } else {
            line += "; echo canceller off";
        }
        line += "; past full scale microphone " + std::to_string(m.microphoneOver) + ", call " +
                std::to_string(m.callOver) + "; bent by the limiter microphone " +
                std::to_string(m.microphoneBent) + ", call " + std::to_string(m.callBent);
        log(line);
    }

    std::string record = "v=1;kind=";
    record += stop ? "stop" : "minute";
    auto field = [&record](const char* key, const std::string& value) {
        record += ";";
        record += key;
        record += "=";
        record += value;
    };
    auto number = [&field](const char* key, std::int64_t value) {
        field(key, std::to_string(value));
    };
    number("minute", nextBlock_ / 600);
    number("route", routeGeneration_);
    field("canceller", echoCancellation ? "on" : "off");
    // Counted in frames of 320 samples: 600 blocks of 1600 make 3000.
    number("frames", m.blocks * blockSize / 320);
    number("callFrames", k.callFrames);
    number("mic", mic);
    number("clean", cleaned);
    number("call", callDb);
    if (attenuation)
        number("attenuation", std::clamp<std::int64_t>(*attenuation, -200, 200));
    number("paused", paused);
    number("copies", k.copies);
    number("untouched", k.untouched);
    number("cleared", k.cleared);
    number("restarts", k.restarts);
    number("resets", k.resets);
    number("micOver", m.microphoneOver);
    number("callOver", m.callOver);
    number("micBent", m.microphoneBent);
    number("callBent", m.callBent);

    // The closing record is kept in finalReport_ and not sent to `report`.
    if (stop)
        finalReport_ = std::move(record);
    else if (report)
        report(record);
}

// Up to the knee the sample is returned unchanged; above it tanh bends it towards 1, starting with
// the same slope so there is no corner. An input of 1.0 gives 0.85 + 0.15 * tanh(1), about 0.964.
// NaN comes back as NaN, which is why track cleans its samples first.
float TimelineMixer::limit(float sample) {
    const float a = std::abs(sample);
    if (!(a > knee))
        return sample;
    const float bent = knee + width * std::tanh((a - knee) / width);
    return sample < 0 ? -bent : bent;
}

// Encodes samples as 16-bit values, two bytes apiece. The fast path and the plain loop must give
// the same bytes, so a change to the rounding or the limiter has to be made in both.
std::vector<std::uint8_t> TimelineMixer::track(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    const float* x = samples.data();
    std::uint8_t* to = out.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Nearly every sample lies within the knee, where the limiter is the identity: eight at a
    // time, lround is the truncation plus one step where the exact remainder reaches a half.
    // Eight holding a sample beyond the knee or not finite go the long way below.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 kneeLanes = _mm_set1_ps(knee);
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 minusHalf = _mm_set1_ps(-0.5f);
    // Halves go away from zero as with lround: 2.5 truncates to 2 with 0.5 left, and subtracting
    // the mask of -1 gives 3; -2.5 truncates to -2 and adding the mask gives -3.
    auto rounded = [&](__m128 v) {
        const __m128 scaled = _mm_mul_ps(v, scale);
        const __m128i whole = _mm_cvttps_epi32(scaled);
        const __m128 rest = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
        // The masks are -1 where true.
        const __m128i up = _mm_castps_si128(_mm_cmpge_ps(rest, half));
        const __m128i down = _mm_castps_si128(_mm_cmple_ps(rest, minusHalf));
        return _mm_add_epi32(_mm_sub_epi32(whole, up), down);
    };
    for (; i + 8 <= samples.size(); i += 8) {
        const __m128 a = _mm_loadu_ps(x + i);
        const __m128 b = _mm_loadu_ps(x + i + 4);
        // False for NaN as well.
        const int within = _mm_movemask_ps(_mm_cmple_ps(_mm_and_ps(a, magnitude), kneeLanes)) &
                           _mm_movemask_ps(_mm_cmple_ps(_mm_and_ps(b, magnitude), kneeLanes));
        // One bit per lane, and both groups of four must be within the knee. That also bounds the
        // fast path's values to about 27852, so packing to 16 bits does not saturate.
        if (within != 0xf) {
            for (std::size_t j = i; j < i + 8; ++j)
                putSample(to + 2 * j, toInt16(limit(clean(x[j]))));
            continue;
        }
        // Little-endian like the track.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i),
                         _mm_packs_epi32(rounded(a), rounded(b)));
    }
#endif
    // The last few samples that do not fill a group of eight, or the whole input where SSE2 is not
    // available.
    for (; i < samples.size(); ++i)
        putSample(to + 2 * i, toInt16(limit(clean(x[i]))));
    return out;
}

// Loudness as decibels below full scale in one byte: 0 is the loudest and an RMS of 0.1 gives 20.
// Empty or practically silent input gives 254, while an RMS above 1 is held at 0.
std::uint8_t TimelineMixer::level(std::span<const float> samples) {
    if (samples.empty())
        return 254;
    float sum = 0;
    for (float x : samples) {
        const float v = clean(x);
        sum += v * v;
    }
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    if (!(static_cast<double>(rms) > 1e-7))
        return 254;
    // An infinite sum of huge samples is full scale.
    const double db = std::isfinite(rms) ? -20 * std::log10(static_cast<double>(rms)) : 0.0;
    return static_cast<std::uint8_t>(roundClamped(db, 0, 254));
}

std::vector<std::uint8_t> TimelineMixer::mix(std::span<const std::uint8_t> microphone,
                                             std::span<const std::uint8_t> call) {
    // The shorter track decides the length, and an odd last byte is ignored.
    const std::size_t samples = std::min(microphone.size(), call.size()) / 2;
    std::vector<std::uint8_t> out(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const float a = static_cast<float>(getSample(microphone.data() + 2 * i)) / 32767.0f;
        const float b = static_cast<float>(getSample(call.data() + 2 * i)) / 32767.0f;
        // Halving keeps the sum of two full tracks near 1: samples of 1000 and 3000 give 2000,
        // while two of 32767 give 1.0, which the limiter lowers to about 31595.
        const float v = (a + b) * 0.5f;
        putSample(out.data() + 2 * i, toInt16(limit(v)));
    }
    return out;
}

} // namespace korvu::audio
