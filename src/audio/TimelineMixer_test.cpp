/*
 * Feeds hand-made sample buffers into a TimelineMixer and checks the blocks, health records, log
 * lines and microphone events that come back, along with its static limiter, level and mix
 * functions. Most tests go through a Recorder, which owns one mixer and collects what its
 * callbacks deliver; the mixer calls them synchronously, so results can be read right after a
 * feed. Blocks come out only once the furthest placed sample of either source is 4800 samples past
 * them, so tests that need the tail call finish first. The expected values are fixed numbers or
 * are recomputed from the input, and many depend on exact sample positions at 16 kHz.
 */
#include "audio/TimelineMixer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <thread>

namespace korvu::audio {
namespace {

using Source = TimelineMixer::Source;

// Joins the low and high byte into 0 ... 65535, and the cast then wraps the upper half to negative
// values: bytes 0x00, 0xC0 give 49152, which becomes -16384.
std::int16_t sampleAt(const std::vector<std::uint8_t>& track, std::size_t i) {
    return static_cast<std::int16_t>(track[2 * i] | (track[2 * i + 1] << 8));
}

// A mixer with epoch 0 whose blocks, records and log lines are kept.
struct Recorder {
    // The vectors stand before the mixer because its callbacks write to them through `this`: they
    // are built first and destroyed last. The mixer cannot be copied, so neither can a Recorder,
    // and the captured pointer stays valid.
    std::vector<TimelineMixer::Block> blocks;
    std::vector<std::string> reports, lines;
    TimelineMixer mixer{0, [this](TimelineMixer::Block b) { blocks.push_back(std::move(b)); }};

    // Cancellation is off by default so that the microphone track can be compared exactly with
    // what was fed. The hooks are set here because the mixer expects them before the first buffer.
    Recorder(bool cancel = false) {
        mixer.echoCancellation = cancel;
        mixer.report = [this](const std::string& r) { reports.push_back(r); };
        mixer.log = [this](const std::string& l) { lines.push_back(l); };
    }
    // `seconds` of a constant at 16 kHz from `start` in 100 ms buffers.
    void feed(Source source, double start, double seconds, float value) {
        // Rounding keeps a product such as 10.05 * 16000 from losing a sample when it falls just
        // below 160800. That length gives 100 full buffers and a last one of 800; zero seconds
        // appends nothing.
        const std::int64_t total = std::llround(seconds * 16000);
        for (std::int64_t done = 0; done < total; done += 1600) {
            std::vector<float> samples(std::min<std::int64_t>(1600, total - done), value);
            mixer.append(samples, start + done / 16000.0, source);
        }
    }
};

// Below the knee a value is only scaled and rounded: 0.5 * 32767 = 16383.5 becomes 16384. Above it
// the limiter bends, so 1.0 gives 31595 rather than 32767. Infinity counts as broken and gives 0,
// while a huge finite sample such as 1e30 saturates at 32767.
TEST(TimelineMixer, LimiterAndTrackTable) {
    struct Case {
        float sample;
        std::int16_t value;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case c : {Case{1.0f, 31595}, Case{-1.0f, -31595}, Case{0.5f, 16384},
                         Case{-0.5f, -16384}, Case{0.85f, 27852}, Case{0.0f, 0}, Case{8.0f, 32767},
                         Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}, Case{1e30f, 32767}}) {
        const std::vector<float> samples{c.sample};
        const auto track = TimelineMixer::track(samples);
        ASSERT_EQ(track.size(), 2u);
        EXPECT_EQ(sampleAt(track, 0), c.value) << c.sample;
    }
    EXPECT_EQ(TimelineMixer::limit(0.85f), 0.85f);
    EXPECT_GT(TimelineMixer::limit(0.9f), 0.85f);
    EXPECT_LE(TimelineMixer::limit(100.0f), 1.0f); // full scale at most, in float
    EXPECT_EQ(TimelineMixer::limit(-0.3f), -0.3f);
    EXPECT_TRUE(TimelineMixer::track({}).empty());
}

// Every sample of a track is the limited sample rounded half away from zero, however the
// samples around it lie: halves and their neighbours, the knee, and loud or broken samples
// in the middle of quiet ones, over a length that is no multiple of any loop's step.
TEST(TimelineMixer, TrackRoundsEverySampleAsTheLimiterSays) {
    // Each step adds a value halfway between two 16-bit steps, its float neighbours towards and
    // away from zero, and an exact step. The target 2 * half lies further from zero for both
    // signs, so one call serves negative and positive halves. The range starts just beyond the
    // negative knee, as 27852.5 / 32767 is slightly over 0.85.
    std::vector<float> samples;
    for (int k = -27853; k <= 27853; k += 97) {
        const float half = (static_cast<float>(k) + 0.5f) / 32767.0f;
        samples.push_back(half);
        samples.push_back(std::nextafter(half, 0.0f));
        samples.push_back(std::nextafter(half, 2.0f * half));
        samples.push_back(static_cast<float>(k) / 32767.0f);
    }
    // Both sides of the knee and of the first rounding step, in both signs. Just under half a
    // step, adding 0.5 and truncating can round up to 1 in float, where rounding to nearest must
    // give 0.
    for (float edge : {0.85f, std::nextafter(0.85f, 1.0f), std::nextafter(0.85f, 0.0f), -0.0f,
                       0.49999997f / 32767.0f, 0.5f / 32767.0f})
        samples.insert(samples.end(), {edge, -edge});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float loud[] = {nan, inf, -inf, 0.9f, -0.99f, 3e38f, -1e30f};
    // The indices 100, 231, ... 886 all lie within the 2300 samples of the first loop. Modulo 8
    // they are 4, 7, 2, 5, 0, 3 and 6, so the odd values land at different places within a group
    // of eight.
    for (std::size_t i = 0; i < std::size(loud); ++i)
        samples[100 + 131 * i] = loud[i];
    // Brings the length to 2300 + 12 + 1 = 2313, an odd number, so a loop that takes samples in
    // even groups has a remainder to handle.
    samples.push_back(0.3f);

    const auto track = TimelineMixer::track(samples);
    ASSERT_EQ(track.size(), 2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        // lround rounds halves away from zero, whatever the current rounding mode. Non-finite
        // samples are decided before it because its result for them is not defined.
        const long expected =
            std::isfinite(x) ? std::lround(TimelineMixer::limit(x) * 32767.0f) : 0;
        ASSERT_EQ(sampleAt(track, i), expected) << i << ": " << x;
    }
}

TEST(TimelineMixer, LevelTable) {
    auto block = [](auto f) {
        std::vector<float> s(1600);
        for (int i = 0; i < 1600; ++i)
            s[i] = f(i);
        return s;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        std::uint8_t level;
    };
    // A level is the RMS in dB below full scale. The sine covers 40 whole periods, so its RMS is
    // 0.707 and its level 3; a constant 0.1 gives 20. The extremes are clamped: 8.0 would be 18 dB
    // above full scale and reads 0, and 1e-8, 160 dB down, already reads as silence. The square of
    // 3e38 does not fit a float, yet the level must still be 0.
    const Case cases[] = {
        {block([](int i) { return float(std::sin(2 * std::numbers::pi * 400 * i / 16000)); }), 3},
        {block([](int) { return 0.0f; }), 254},
        {block([](int) { return 0.1f; }), 20},
        {block([](int) { return 1e-8f; }), 254},
        {block([](int) { return 8.0f; }), 0},
        {block([nan](int) { return nan; }), 254},
        {block([nan](int i) { return i % 2 ? nan : 0.1f; }), 23}, // NaN counts as 0: rms 0.0707
        {block([](int) { return 3e38f; }), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(TimelineMixer::level(c.samples)), int(c.level));
}

TEST(TimelineMixer, MixOfTracks) {
    std::vector<float> samples;
    for (int i = 0; i < 1600; ++i)
        samples.push_back(0.8f * std::sin(i * 0.01f));
    // The peak of 0.8 stays under the limiter's knee, so the mean of two equal tracks must come
    // back byte for byte. Opposite tracks cancel to exact zeros, which needs rounding that is
    // symmetric about zero.
    const auto track = TimelineMixer::track(samples);
    EXPECT_EQ(TimelineMixer::mix(track, track), track);
    const auto plus = TimelineMixer::track(std::vector<float>(4, 20000 / 32767.0f));
    const auto minus = TimelineMixer::track(std::vector<float>(4, -20000 / 32767.0f));
    EXPECT_EQ(TimelineMixer::mix(plus, minus), std::vector<std::uint8_t>(8, 0));
    TimelineMixer::Block block{0, track, track, {0, 0}};
    EXPECT_EQ(block.mix(), track);
    EXPECT_EQ(block.paired().size(), 6400u);
}

TEST(TimelineMixer, BlockCounts) {
    struct Case {
        double seconds;
        std::size_t blocks;
    };
    // A started block counts as a whole one: 10.05 s is 100.5 blocks and gives 101, and 0.05 s
    // gives 1. Without any sample, finish must not produce a block.
    for (const Case c : {Case{10, 100}, Case{10.05, 101}, Case{0.05, 1}, Case{0, 0}}) {
        Recorder r;
        r.feed(Source::microphone, 0, c.seconds, 0.5f);
        r.mixer.finish();
        ASSERT_EQ(r.blocks.size(), c.blocks) << c.seconds;
        for (std::size_t i = 0; i < r.blocks.size(); ++i) {
            EXPECT_EQ(r.blocks[i].sequence, std::int64_t(i));
            EXPECT_EQ(r.blocks[i].levels[1], TimelineMixer::noData); // no call at all
        }
        // The last block holds 800 fed samples, indices 0 to 799, and zeros after them. Comparing
        // doubles with == works here because both come from the same literal.
        if (c.seconds == 10.05) {
            EXPECT_EQ(sampleAt(r.blocks[100].microphone, 799), 16384);
            EXPECT_EQ(sampleAt(r.blocks[100].microphone, 800), 0);
        }
    }
}

TEST(TimelineMixer, BlocksFollowTheFlushLag) {
    Recorder r;
    r.feed(Source::microphone, 0, 0.5, 0.5f);
    // 8000 samples placed minus the lag of 4800 leaves 3200, which is two whole blocks. The system
    // buffer then moves the furthest sample to 9600 and frees a third, so either source can push
    // blocks out.
    EXPECT_EQ(r.blocks.size(), 2u); // 300 ms behind the furthest sample
    r.feed(Source::system, 0.5, 0.1, 0.5f);
    EXPECT_EQ(r.blocks.size(), 3u);
}

TEST(TimelineMixer, SourcesAreAlignedAndLateSourcesSilent) {
    Recorder r;
    std::vector<float> tone(1600);
    for (int k = 0; k < 20; ++k) {
        for (int i = 0; i < 1600; ++i)
            tone[i] = 0.5f * std::sin((k * 1600 + i) * 0.05f);
        r.mixer.append(tone, k * 0.1, Source::microphone);
        // The system source starts two buffers late. Blocks 0 and 1 must carry a zero call track
        // marked 255, which differs from 254, the level of a source that is there but silent. From
        // block 2 on, equal input at equal times must give equal tracks.
        if (k >= 2)
            r.mixer.append(tone, k * 0.1, Source::system);
    }
    r.mixer.finish();
    ASSERT_EQ(r.blocks.size(), 20u);
    for (int b = 0; b < 20; ++b) {
        EXPECT_NE(r.blocks[b].levels[0], 255);
        if (b < 2) {
            EXPECT_EQ(r.blocks[b].levels[1], 255) << b;
            EXPECT_EQ(r.blocks[b].call, std::vector<std::uint8_t>(3200, 0));
        } else {
            EXPECT_EQ(r.blocks[b].call, r.blocks[b].microphone) << b;
        }
    }
}

TEST(TimelineMixer, HorizonEndsTheTimeline) {
    Recorder r;
    // 10799.95 s is sample 172,799,200, so only 800 samples fit before the end of the timeline.
    // They fill the second half of block 107999, the last of 172,800,000 / 1600 = 108000 blocks.
    r.mixer.append(std::vector<float>(1600, 0.5f), 10799.95, Source::microphone);
    r.mixer.append(std::vector<float>(1600, 0.5f), 10810, Source::microphone);
    r.mixer.finish();
    // Half of the first buffer lies past 172,800,000; the second wholly.
    EXPECT_EQ(r.mixer.microphoneSamplesDropped(), 800 + 1600);
    ASSERT_FALSE(r.blocks.empty());
    EXPECT_EQ(r.blocks.back().sequence, 107999);
    EXPECT_EQ(r.mixer.nextBlock(), 108000);
    EXPECT_EQ(sampleAt(r.blocks.back().microphone, 1599), 16384);

    Recorder negative;
    // The buffer starts at sample -800: its first half is dropped, and the rest fills half of
    // block 0.
    negative.mixer.append(std::vector<float>(1600, 0.5f), -0.05, Source::microphone);
    negative.mixer.finish();
    EXPECT_EQ(negative.mixer.microphoneSamplesDropped(), 800);
    ASSERT_EQ(negative.blocks.size(), 1u);
}

TEST(TimelineMixer, AbsurdTimesPlaceNothingOutsideTheTimeline) {
    // 1e20 s times 16000 does not fit a 64-bit integer, and infinity and NaN have no integer value
    // at all. Converting such a product unchecked would be undefined behaviour, so these times
    // have to be caught while still in floating point.
    for (double time : {1e20, -1e20, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
        Recorder r;
        r.mixer.append(std::vector<float>(1600, 0.5f), time, Source::microphone);
        r.mixer.finish();
        EXPECT_TRUE(r.blocks.empty()) << time;
    }
}

TEST(TimelineMixer, WatchdogSeesAStalledMicrophone) {
    Recorder r;
    std::vector<std::pair<MicrophoneWatchdog::Event, std::int64_t>> events;
    // Storing the number of blocks received so far shows when the event came. The 30th call-only
    // block in a row is block 39, and the hook sees 40 blocks, so that block has already been
    // emitted. Recovery comes with the microphone at 11 s, block 110, hence 111.
    r.mixer.onMicrophone = [&](MicrophoneWatchdog::Event e, std::int64_t, std::int64_t) {
        events.emplace_back(e, std::int64_t(r.blocks.size()));
    };
    r.feed(Source::microphone, 0, 1, 0.1f);  // blocks 0-9
    r.feed(Source::system, 1, 3, 0.1f);      // 30 call-only blocks: 10-39
    r.feed(Source::system, 10, 1, 0.1f);     // 60 blocks of neither, then 10 call-only
    r.feed(Source::microphone, 11, 1, 0.1f); // recovers
    r.mixer.finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(MicrophoneWatchdog::Event::stalled, std::int64_t{40}));
    EXPECT_EQ(events[1].first, MicrophoneWatchdog::Event::recovered);
    EXPECT_EQ(events[1].second, 111);

    // The same rule on the watchdog alone: 29 call-only blocks raise nothing, a block with neither
    // source leaves the count at 29, and the next call-only block makes 30. Each event is raised
    // once, not repeated while the state lasts.
    MicrophoneWatchdog w;
    for (int i = 0; i < 29; ++i)
        EXPECT_FALSE(w.note(false, true));
    EXPECT_FALSE(w.note(false, false)); // neither counts nor resets
    EXPECT_EQ(w.note(false, true), MicrophoneWatchdog::Event::stalled);
    EXPECT_FALSE(w.note(false, true));
    EXPECT_EQ(w.note(true, false), MicrophoneWatchdog::Event::recovered);
    EXPECT_FALSE(w.note(true, false));
}

TEST(TimelineMixer, HealthRecordsAndLogLines) {
    {
        Recorder r;
        r.feed(Source::microphone, 0, 1, 0.5f);
        r.mixer.finish();
        EXPECT_TRUE(r.reports.empty()); // the stop record goes to finalReport only
        ASSERT_TRUE(r.mixer.finalReport());
        // One second counts as 50 frames, which makes a frame 20 ms. A constant 0.5 is -6 dB, and
        // -200 stands for a call that was never heard.
        EXPECT_EQ(*r.mixer.finalReport(),
                  "v=1;kind=stop;minute=0;route=0;canceller=off;frames=50;callFrames=0;mic=-6;"
                  "clean=-6;call=-200;paused=0;copies=0;untouched=0;cleared=0;restarts=0;"
                  "resets=0;micOver=0;callOver=0;micBent=0;callBent=0");
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0],
                  "audio at the end, 1 s: microphone peak 0.50, call peak 0.00; levels "
                  "microphone -6 dB, cleaned -6 dB, call -200 dB; echo canceller off; past full "
                  "scale microphone 0, call 0; bent by the limiter microphone 0, call 0");
    }
    {
        // Exactly one minute: the minute record comes from finish, and no stop record.
        Recorder r(true);
        // The call goes first, while no block has been closed, so both sources share block 0. Its
        // 1600 samples of 1.5 are beyond both full scale and the limiter's knee, so both counters
        // read 1600. After the minute of microphone, 960000 - 4800 samples have released 597
        // blocks; finish closes the last three and so completes the minute.
        r.feed(Source::system, 0, 0.1, 1.5f);
        r.feed(Source::microphone, 0, 60, 0.9f);
        r.mixer.finish();
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(
            r.reports[0].rfind("v=1;kind=minute;minute=1;route=0;canceller=on;frames=3000;", 0), 0u)
            << r.reports[0];
        // callBent is the last field and has no semicolon after it, unlike callOver.
        EXPECT_NE(r.reports[0].find(";callBent=1600"), std::string::npos) << r.reports[0];
        EXPECT_NE(r.reports[0].find(";callOver=1600;"), std::string::npos) << r.reports[0];
        EXPECT_FALSE(r.mixer.finalReport());
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0].rfind("audio minute 1: microphone peak 0.90, call peak 1.50; ", 0), 0u)
            << r.lines[0];
        EXPECT_NE(r.lines[0].find("; echo canceller on, "), std::string::npos);
        EXPECT_EQ(r.blocks.size(), 600u);
    }
}

TEST(TimelineMixer, AttenuationIsClampedInTheRecordOnly) {
    // (microphone energy, output energy while the call played, log text, record field)
    const struct {
        // The attenuation is 10 * log10(microphone / output): 1e3 over 1e-20 gives 230 dB, which
        // the log line shows in full while the record stops at 200. A ratio of 2 gives 3 in both.
        double microphone, output;
        const char* line;
        const char* field;
    } cases[] = {
        {1e3, 1e-20, "230 dB quieter while the call played", ";attenuation=200;"},
        {1e-20, 1e3, "-230 dB quieter while the call played", ";attenuation=-200;"},
        {2, 1, "3 dB quieter while the call played", ";attenuation=3;"},
    };
    for (const auto& c : cases) {
        Recorder r(true);
        EchoCanceller::Counters counters;
        counters.microphoneEnergyWhileCall = c.microphone;
        counters.outputEnergyWhileCall = c.output;
        r.mixer.canceller().setCounters(counters);
        // Microphone only: no call frame adds to the energies.
        r.feed(Source::microphone, 0, 0.5, 0.1f);
        r.mixer.finish();
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_NE(r.lines[0].find(c.line), std::string::npos) << r.lines[0];
        ASSERT_TRUE(r.mixer.finalReport());
        EXPECT_NE(r.mixer.finalReport()->find(c.field), std::string::npos)
            << *r.mixer.finalReport();
    }
}

TEST(TimelineMixer, RoutesPostedBetweenBlocksCoalesce) {
    Recorder r;
    r.mixer.routes = std::make_shared<AudioRouteMailbox>();
    r.feed(Source::microphone, 0, 0.5, 0.1f); // two blocks out
    // Posting from another thread matches a mailbox shared with a route watcher. The join makes
    // sure that both posts are in before the next buffer is fed. Only the later route is reported,
    // but its number is 2, as both posts are counted.
    std::thread watch([&] {
        r.mixer.routes->post("input=A;output=X;headphones=0;sameDevice=0");
        r.mixer.routes->post("input=B;output=Y;headphones=1;sameDevice=0");
    });
    watch.join();
    r.feed(Source::microphone, 0.5, 0.2, 0.1f);
    r.mixer.finish();
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0], "v=1;kind=route;route=2;input=B;output=Y;headphones=1;sameDevice=0");
    ASSERT_GE(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "audio route 2: input=B, output=Y, headphones=1, sameDevice=0; the echo "
                          "canceller starts afresh");
    EXPECT_NE(r.mixer.finalReport()->find(";route=2;"), std::string::npos);
}

TEST(TimelineMixer, InterruptionFadesOutTheHeldEnd) {
    Recorder r;
    // 0.81 is below the limiter's knee, so the expected fade is plain scaling. The last 80 samples
    // are multiplied by k / 81, counting k back from the end: sample 999 becomes 0.01 and gives
    // 328, sample 920 keeps 80/81, and sample 919 is untouched.
    r.mixer.append(std::vector<float>(1000, 0.81f), 0, Source::microphone);
    r.mixer.sourcesInterrupted();
    r.mixer.finish();
    ASSERT_EQ(r.blocks.size(), 1u);
    const auto& track = r.blocks[0].microphone;
    for (int k = 1; k <= 80; ++k)
        EXPECT_EQ(sampleAt(track, 1000 - k), std::lround(0.81f * (float(k) / 81) * 32767.0f)) << k;
    EXPECT_EQ(sampleAt(track, 919), std::lround(0.81f * 32767.0f));
}

// The resampler may hold back little enough that a slow 8 kHz microphone in 256 ms buffers
// still reaches its blocks before the flush lag closes them.
TEST(TimelineMixer, LargeLowRateBuffersAreNotDropped) {
    for (double ppm : {-500.0, 0.0, 500.0}) {
        Recorder r;
        // The buffer claims 8000 Hz, but its times advance at the true rate, so the microphone
        // clock drifts by up to 500 ppm either way against the call's.
        const double rate = 8000 * (1 + ppm / 1e6);
        PcmBuffer mic(AudioFormat::floatNonInterleaved(8000, 1), 2048);
        mic.setFrameLength(2048);
        std::int64_t micSent = 0, callSent = 0;
        for (int k = 0; k < 40; ++k) {
            const double micEnd = 0.25 + (micSent + 2048) / rate;
            // The call is sent up to the end of the microphone buffer before that buffer arrives,
            // which is the worst order. Blocks then close up to 300 ms behind the call, while the
            // microphone buffer starts about 256 ms behind it. That leaves some 44 ms for samples
            // the resampler still holds; with more held back, they would reach closed blocks and
            // be dropped.
            while (0.25 + (callSent + 1024) / 16000.0 < micEnd) {
                r.mixer.append(std::vector<float>(1024, 0.01f), 0.25 + callSent / 16000.0,
                               Source::system);
                callSent += 1024;
            }
            for (int i = 0; i < 2048; ++i)
                mic.floatData()[i] = 0.5f * std::sin(2 * 3.14159265f * 300 * (micSent + i) / 8000);
            r.mixer.append(mic, 0.25 + micSent / rate, Source::microphone);
            micSent += 2048;
        }
        r.mixer.finish();
        EXPECT_EQ(r.mixer.microphoneSamplesDropped(), 0) << ppm;
    }
}

TEST(TimelineMixer, CancellerOffPassesTheMicrophone) {
    for (bool cancel : {false, true}) {
        Recorder r(cancel);
        std::vector<float> mic(1600), call(1600);
        for (int k = 0; k < 30; ++k) {
            // The microphone hears only the call, at half its amplitude and 40 samples (2.5 ms)
            // late, so everything in it is echo.
            for (int i = 0; i < 1600; ++i) {
                call[i] = 0.5f * std::sin((k * 1600 + i) * 0.3f);
                mic[i] = 0.25f * std::sin((k * 1600 + i - 40) * 0.3f);
            }
            r.mixer.append(call, k * 0.1, Source::system);
            r.mixer.append(mic, k * 0.1, Source::microphone);
        }
        r.mixer.finish();
        ASSERT_EQ(r.blocks.size(), 30u);
        std::vector<float> raw(1600);
        // Rebuilds the microphone's input for block 29, the last one, by which time the canceller
        // has had almost three seconds to adapt. With cancellation off the track must match it
        // exactly. With it on, the level byte must be more than 6 higher, since a larger byte
        // means a quieter block: the raw level is about 15, so at least 22 is needed.
        for (int i = 0; i < 1600; ++i)
            raw[i] = 0.25f * std::sin((29 * 1600 + i - 40) * 0.3f);
        if (!cancel) {
            EXPECT_EQ(r.blocks[29].microphone, TimelineMixer::track(raw));
            EXPECT_NE(r.mixer.finalReport()->find(";canceller=off;"), std::string::npos);
            EXPECT_NE(r.lines.back().find("; echo canceller off;"), std::string::npos);
        } else {
            // The echo is cancelled: later blocks are quieter than the raw microphone.
            EXPECT_GT(int(r.blocks[29].levels[0]), int(TimelineMixer::level(raw)) + 6);
            EXPECT_NE(r.mixer.finalReport()->find(";canceller=on;"), std::string::npos);
        }
    }
}

} // namespace
} // namespace korvu::audio
