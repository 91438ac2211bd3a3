/*
 * Tests the echo canceller with synthetic bursts of noise at 16 kHz: a playback signal, a delayed
 * and weakened echo of it, and separate noise in place of near speech. `run` feeds 1600-sample
 * blocks, and the tests compare output energy, exact samples and counters. The reduction figures
 * leave out the start of a run, since the filter needs time to learn. The shared signals are built
 * once and stay constant; replaced allocation operators count heap use for the allocation test.
 */
#include "audio/EchoCanceller.h"
#include "core/Error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Counts heap allocations so that a test can show what one block of processing allocates.
namespace {
std::atomic<long> allocations{0};

// Out of line, so that the compiler does not pair the inlined malloc with a delete.
[[gnu::noinline]] void* allocate(std::size_t bytes) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // `malloc(0)` may return null, which `operator new` would take for a lack of memory, so one
    // byte is asked for.
    return std::malloc(bytes == 0 ? 1 : bytes);
}
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
} // namespace

// Replaces the global operator for the whole test program; the standard array form calls it too,
// so arrays are counted as well.
void* operator new(std::size_t bytes) {
    if (void* p = allocate(bytes))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace korvu::audio {
namespace {

using Signal = std::vector<float>;
constexpr int block = 1600;
constexpr int frame = EchoCanceller::frameLength;
constexpr int total = 192000; // 12 s at 16 kHz

// SplitMix64, so that signals are the same on every platform.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform(float amplitude) {
        // The top 53 bits fill a double's precision exactly, so `unit` is at least 0 and below 1;
        // 0.75 with amplitude 0.2 gives 0.1.
        const double unit = static_cast<double>(next() >> 11) / static_cast<double>(1ull << 53);
        return static_cast<float>((2 * unit - 1) * amplitude);
    }

private:
    std::uint64_t state_;
};

// 1.5 s of noise, then 0.5 s of silence, shifted by `offset` seconds.
Signal bursts(std::uint64_t seed, float amplitude, double offset) {
    Generator generator(seed);
    Signal x(total);
    for (int i = 0; i < total; ++i) {
        // Drawn for silent samples too, so the noise at an index depends on seed and amplitude,
        // not on `offset`. With offset 0.7 the first silence runs from 0.8 s to 1.3 s.
        const float value = generator.uniform(amplitude);
        x[i] = std::fmod(i / 16000.0 + offset, 2.0) < 1.5 ? value : 0.0f;
    }
    return x;
}

// A main path and a weaker reflection 5 ms later.
Signal echoOf(const Signal& x, int delay, float gain = 0.3f) {
    Signal y(x.size(), 0.0f);
    // With delay 640 and gain 0.3, a 1.0 at `x[0]` comes back as 0.3 at sample 640 and as 0.03 at
    // 720; samples before the delay stay zero.
    for (std::size_t i = delay; i < x.size(); ++i) {
        y[i] = gain * x[i - delay];
        if (i >= static_cast<std::size_t>(delay) + 80)
            y[i] += gain * 0.1f * x[i - delay - 80];
    }
    return y;
}

Signal plus(const Signal& a, const Signal& b) {
    Signal sum(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        sum[i] = a[i] + b[i];
    return sum;
}

// Silences the start instead of cutting it, so the signals keep one length and one timeline.
Signal from(const Signal& x, int start) {
    Signal y = x;
    std::fill(y.begin(), y.begin() + start, 0.0f);
    return y;
}

Signal until(const Signal& x, int end) {
    Signal y = x;
    std::fill(y.begin() + end, y.end(), 0.0f);
    return y;
}

double energy(const Signal& x, int a, int b) {
    double sum = 0;
    for (int i = a; i < b; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Runs both signals through the canceller in 1600-sample blocks, as the mixer does.
Signal run(EchoCanceller& canceller, const Signal& microphone, const Signal& call) {
    Signal out;
    out.reserve(microphone.size());
    // The length must be a multiple of 1600, or the last `subspan` would run past the end; 192000
    // samples make 120 blocks.
    for (std::size_t a = 0; a < microphone.size(); a += block) {
        const auto result = canceller.process(std::span(microphone).subspan(a, block),
                                              std::span(call).subspan(a, block));
        out.insert(out.end(), result.begin(), result.end());
    }
    return out;
}

double reductionDb(const Signal& microphone, const Signal& output, int a, int b) {
    // A hundredth of the energy gives 20 dB. The floor keeps the logarithm finite when the
    // microphone range is silent.
    return 10 * std::log10(std::max(1e-12, energy(microphone, a, b) / energy(output, a, b)));
}

// Every frame's output energy stays within 1.26 times the microphone's plus 0.00032 (with
// room only for the float rounding of the canceller's own sums).
void expectEnergyBound(const Signal& microphone, const Signal& output) {
    ASSERT_EQ(microphone.size(), output.size());
    for (std::size_t a = 0; a < output.size(); a += frame) {
        const double limit = 1.26 * energy(microphone, a, a + frame) + 0.00032;
        ASSERT_LE(energy(output, a, a + frame), limit * (1 + 1e-5)) << "frame at " << a;
    }
}

void expectCountersConsistent(const EchoCanceller::Counters& c) {
    // An active frame either learns or is paused. A reset frame returns before it can be counted
    // as a call frame, hence the second check.
    EXPECT_EQ(c.learning + c.pausedForDoubleTalk, c.callFrames);
    EXPECT_LE(c.callFrames + c.resets, c.frames);
}

struct Signals {
    // Members are initialised in order, so `call` must stay above `echo`, which is computed from
    // it.
    Signal call = bursts(1, 0.3f, 0);
    Signal near = bursts(2, 0.2f, 0.7);
    Signal echo = echoOf(call, 640);
};

const Signals& signals() {
    static const Signals instance;
    return instance;
}

struct SilentCase {
    std::string name;
    Signal call;
};

class SilentPlayback : public testing::TestWithParam<SilentCase> {};

TEST_P(SilentPlayback, PassesTheMicrophoneThroughExactly) {
    EchoCanceller canceller;
    const auto& s = signals();
    const Signal microphone = plus(s.near, s.echo);
    const Signal output = run(canceller, microphone, GetParam().call);
    EXPECT_EQ(output, microphone);
    // Every counter but `frames` must be zero, the call energies included: below the quiet
    // threshold nothing is learned, so no filter is copied and 600 frames pass unchanged.
    EchoCanceller::Counters expected;
    expected.frames = total / frame;
    EXPECT_EQ(canceller.counters(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SilentPlayback,
    testing::Values(SilentCase{"zeros", Signal(total, 0.0f)},
                    // RMS 0.0014: a frame's energy, about 0.00067, stays below the quiet threshold.
                    SilentCase{"belowQuiet", bursts(5, 0.0025f, 0)}),
    [](const auto& info) { return info.param.name; });

struct EchoCase {
    std::string name;
    int delay;
};

class DelayedEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(DelayedEcho, IsRemoved) {
    EchoCanceller canceller;
    const auto& s = signals();
    const Signal echo = echoOf(s.call, GetParam().delay);
    const Signal output = run(canceller, echo, s.call);
    const auto c = canceller.counters();
    expectCountersConsistent(c);
    // The echo peaks at no more than 0.3 * 0.3 * 1.1 = 0.099, while half the call's peak is close
    // to 0.15, so it is not taken for near speech.
    EXPECT_EQ(c.pausedForDoubleTalk, 0);
    EXPECT_EQ(c.learning, c.callFrames);
    EXPECT_GT(c.copies, 0);
    EXPECT_EQ(c.resets, 0);
    EXPECT_GT(reductionDb(echo, output, 144000, 192000), 20);
    // This covers the whole run, learning time included, so it asks for 6 dB where the last 3 s
    // must reach 20 dB.
    EXPECT_LT(c.outputEnergyWhileCall, 0.25 * c.microphoneEnergyWhileCall);
    expectEnergyBound(echo, output);
}

// The longest delay, 3840 samples plus the reflection's 80, still fits in the filter's 13 * 320 =
// 4160.
INSTANTIATE_TEST_SUITE_P(Delays, DelayedEcho,
                         testing::Values(EchoCase{"none", 0}, EchoCase{"ms40", 640},
                                         EchoCase{"ms200", 3200}, EchoCase{"ms240", 3840}),
                         [](const auto& info) { return info.param.name; });

TEST(EchoCanceller, FirstCopyFollowsOnceLearningResidualIsBelowSevenTenths) {
    // With a pure echo the learning filter adapts from the first call frame; it is copied
    // within the first second and output from then on.
    EchoCanceller canceller;
    const auto& s = signals();
    const Signal output = run(canceller, Signal(s.echo.begin(), s.echo.begin() + 16000),
                              Signal(s.call.begin(), s.call.begin() + 16000));
    EXPECT_GT(canceller.counters().copies, 0);
    EXPECT_GT(reductionDb(s.echo, output, 12800, 16000), 6);
}

TEST(EchoCanceller, DoubleTalkPausesAdaptationAndKeepsTheNearEnd) {
    EchoCanceller canceller;
    const auto& s = signals();
    // Six seconds of pure echo let the filter settle before near speech starts; the figures below
    // begin one second after that.
    const Signal near = from(s.near, 96000);
    const Signal microphone = plus(s.echo, near);
    const Signal output = run(canceller, microphone, s.call);
    const auto c = canceller.counters();
    expectCountersConsistent(c);
    EXPECT_GT(c.pausedForDoubleTalk, 0);
    EXPECT_GT(c.learning, 0);

    double cross = 0, nearEnergy = 0, residue = 0;
    for (int i = 112000; i < total; ++i) {
        // `cross / nearEnergy` is the gain with which the near speech comes through; 0.5 dB allows
        // about 0.944 to 1.059. `residue` is the energy of all that differs from it: leftover echo
        // and any distortion.
        cross += static_cast<double>(near[i]) * output[i];
        nearEnergy += static_cast<double>(near[i]) * near[i];
        residue += (static_cast<double>(output[i]) - near[i]) * (output[i] - near[i]);
    }
    EXPECT_LT(std::abs(20 * std::log10(cross / nearEnergy)), 0.5);
    EXPECT_GT(10 * std::log10(std::max(1e-12, energy(s.echo, 112000, total) / residue)), 10);
    expectEnergyBound(microphone, output);
}

TEST(EchoCanceller, NearSpeechAloneIsNeverTouched) {
    EchoCanceller canceller;
    const auto& s = signals();
    const Signal output = run(canceller, s.near, s.call);
    // Equality is exact because without a copy the output is the microphone, sample for sample.
    EXPECT_EQ(output, s.near);
    EXPECT_EQ(canceller.counters().copies, 0);
}

TEST(EchoCanceller, EchoPathThatEndsClearsTheCancellingFilter) {
    EchoCanceller canceller;
    const auto& s = signals();
    // From 8 s on the microphone is silent while the call goes on, so the old filter's estimate
    // would itself be heard as added sound.
    const Signal microphone = until(s.echo, 128000);
    const Signal output = run(canceller, microphone, s.call);
    EXPECT_GT(canceller.counters().cleared, 0);
    // The microphone energy is zero here, so 100 frames share 0.01, less than the 0.032 that the
    // limit per frame would allow.
    EXPECT_LE(energy(output, 160000, total), 1.26 * energy(microphone, 160000, total) + 0.01);
    for (int a = 128000; a < total; a += frame) {
        ASSERT_LE(energy(output, a, a + frame), 0.00032) << "frame at " << a;
    }
}

struct BoundCase {
    std::string name;
    int delay;
    bool nearSpeech;
    int echoEnd;
};

class OutputEnergyBound
    : public testing::TestWithParam<std::tuple<BoundCase, std::uint64_t /*seed*/>> {};

TEST_P(OutputEnergyBound, HoldsOnEveryFrame) {
    const auto& [c, seed] = GetParam();
    // Each seed also shifts the pauses, by 0.1 s per step, and near speech takes seed + 100 to be
    // unrelated to the call.
    const Signal call = bursts(seed, 0.3f, 0.1 * seed);
    Signal microphone = until(echoOf(call, c.delay), c.echoEnd);
    if (c.nearSpeech)
        microphone = plus(microphone, bursts(seed + 100, 0.2f, 0.7));
    EchoCanceller canceller;
    const Signal output = run(canceller, microphone, call);
    expectCountersConsistent(canceller.counters());
    expectEnergyBound(microphone, output);
}

// A delay of 6400 samples lies past the filter's 4160, so that echo cannot be modelled; the bound
// must hold even then. Four cases and three seeds make 12 tests.
INSTANTIATE_TEST_SUITE_P(
    Seeds, OutputEnergyBound,
    testing::Combine(testing::Values(BoundCase{"outOfReach", 6400, true, total},
                                     BoundCase{"withNearSpeech", 640, true, total},
                                     BoundCase{"pathEnds", 640, false, 128000},
                                     BoundCase{"echoAlone", 1000, false, total}),
                     testing::Values(1, 2, 3)),
    [](const auto& info) {
        return std::get<0>(info.param).name + "Seed" + std::to_string(std::get<1>(info.param));
    });

struct NonFiniteCase {
    std::string name;
    bool inMicrophone;
    float value;
};

class NonFiniteInput : public testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteInput, ResetsOnceAndOutputsTheMicrophoneForThatFrame) {
    const auto& s = signals();
    Signal microphone = s.echo;
    Signal call = s.call;
    constexpr int bad = 32005; // frame 100, which starts at 32000
    (GetParam().inMicrophone ? microphone : call)[bad] = GetParam().value;

    EchoCanceller canceller;
    const Signal output = run(canceller, microphone, call);
    const auto c = canceller.counters();
    // One reset suffices for bad playback too, as it clears the previous frame and the ring, which
    // would otherwise carry the value into later frames.
    EXPECT_EQ(c.resets, 1);
    EXPECT_EQ(c.frames, total / frame);
    // The reset frame, a call frame otherwise, counts only in frames and resets.
    EchoCanceller clean;
    run(clean, s.echo, s.call);
    EXPECT_EQ(c.callFrames, clean.counters().callFrames - 1);
    expectCountersConsistent(c);
    for (int j = 32000; j < 32320; ++j) {
        if (std::isfinite(microphone[j])) {
            ASSERT_EQ(output[j], microphone[j]) << j;
        } else {
            // The frame is copied unchanged, so a NaN in the microphone comes out again at its own
            // place.
            ASSERT_FALSE(std::isfinite(output[j])) << j;
        }
    }
    for (int j = 32320; j < total; ++j)
        ASSERT_TRUE(std::isfinite(output[j])) << j;
    // Learning starts afresh and the echo is cancelled again.
    EXPECT_GT(reductionDb(microphone, output, 144000, 192000), 20);
}

// 3e30 is finite as a float, but its square is not, so it must cause a reset through the frame's
// energy.
INSTANTIATE_TEST_SUITE_P(
    Values, NonFiniteInput,
    testing::Values(NonFiniteCase{"nanInMicrophone", true, std::numeric_limits<float>::quiet_NaN()},
                    NonFiniteCase{"nanInPlayback", false, std::numeric_limits<float>::quiet_NaN()},
                    NonFiniteCase{"infinityInPlayback", false,
                                  std::numeric_limits<float>::infinity()},
                    NonFiniteCase{"hugeInMicrophone", true, 3e30f}),
    [](const auto& info) { return info.param.name; });

TEST(EchoCanceller, ResetForgetsThePathAndKeepsCounters) {
    const auto& s = signals();
    EchoCanceller canceller;
    run(canceller, Signal(s.echo.begin(), s.echo.begin() + 48000),
        Signal(s.call.begin(), s.call.begin() + 48000));
    const auto before = canceller.counters();
    ASSERT_GT(before.copies, 0);
    canceller.reset();
    EXPECT_EQ(canceller.counters(), before);

    // The next block is in bypass: no cancelling filter until the next copy.
    const Signal microphone(s.echo.begin() + 48000, s.echo.begin() + 48000 + block);
    const Signal call(s.call.begin() + 48000, s.call.begin() + 48000 + block);
    // Guards against a silent call block, in which there would be no echo to remove and the test
    // would prove nothing.
    ASSERT_GT(energy(call, 0, block), 0.01);
    EXPECT_EQ(canceller.process(microphone, call), microphone);
    EXPECT_EQ(canceller.counters().copies, before.copies);
    EXPECT_EQ(canceller.counters().resets, 0);
    // 1600 / 320 = 5 frames, and all of them learn: the reset stops the output filter, not
    // adaptation.
    EXPECT_EQ(canceller.counters().learning, before.learning + block / frame);
}

TEST(EchoCanceller, TakeCountersZeroesThem) {
    const auto& s = signals();
    EchoCanceller canceller;
    run(canceller, Signal(s.echo.begin(), s.echo.begin() + 32000),
        Signal(s.call.begin(), s.call.begin() + 32000));
    const auto taken = canceller.takeCounters();
    EXPECT_EQ(taken.frames, 100);
    EXPECT_GT(taken.microphoneEnergyWhileCall, taken.outputEnergyWhileCall);
    EXPECT_EQ(canceller.counters(), EchoCanceller::Counters{});
}

struct LengthCase {
    std::string name;
    std::size_t microphone;
    std::size_t playback;
};

class BadLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(BadLengths, AreRefused) {
    EchoCanceller canceller;
    const Signal microphone(GetParam().microphone, 0.1f), playback(GetParam().playback, 0.1f);
    EXPECT_THROW(canceller.process(microphone, playback), Error);
    // The lengths are checked before the first frame, so nothing was counted.
    EXPECT_EQ(canceller.counters().frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BadLengths,
                         testing::Values(LengthCase{"different", 1600, 1280},
                                         LengthCase{"notWholeFrames", 1601, 1601},
                                         LengthCase{"partFrame", 100, 100}),
                         [](const auto& info) { return info.param.name; });

TEST(EchoCanceller, EmptyBlockIsEmpty) {
    EchoCanceller canceller;
    // Zero is a multiple of 320, so empty input is valid.
    EXPECT_TRUE(canceller.process({}, {}).empty());
    EXPECT_EQ(canceller.counters().frames, 0);
}

TEST(EchoCanceller, ProcessingABlockAllocatesOnlyTheResult) {
    const auto& s = signals();
    EchoCanceller canceller;
    const std::span microphone(s.echo);
    const std::span call(s.call);
    for (int a = 0; a < 64000; a += block) {
        // The canceller is built before the first reading, so its working arrays are not counted;
        // the one allocation is the returned vector.
        const long before = allocations.load();
        const auto out = canceller.process(microphone.subspan(a, block), call.subspan(a, block));
        ASSERT_EQ(allocations.load() - before, 1) << "block at " << a;
    }
    // The blocks above went through every path: adapting, copying, cancelling.
    EXPECT_GT(canceller.counters().copies, 0);
}

TEST(EchoCanceller, CancellersOnSeveralThreadsAgree) {
    // The transform setup is shared; each thread's result must equal a lone run's.
    const auto& s = signals();
    const Signal microphone = plus(s.echo, from(s.near, 96000));
    EchoCanceller lone;
    const Signal expected = run(lone, microphone, s.call);
    // Sized before the threads start, so the references they write through stay valid, and each
    // thread fills its own element.
    std::vector<Signal> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            EchoCanceller canceller;
            result = run(canceller, microphone, s.call);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, expected);
}

} // namespace
} // namespace korvu::audio
