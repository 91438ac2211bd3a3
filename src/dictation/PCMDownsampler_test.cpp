/*
 * Checks the conversion from float buffers to 16 kHz 16-bit samples: how much comes out, that
 * buffer borders leave no trace, and how values are averaged, rounded and clipped. Most tests feed
 * a generated signal through a PCMDownsampler and decode its bytes back to integers; the last
 * calls appendPcm16 directly, which leaves the resampler out.
 */
#include "dictation/PCMDownsampler.h"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>

namespace korvu::dictation {
namespace {

using Format = platform::AudioInput::Format;

// Interleaved, with the same value in every channel of a frame, so averaging the channels gives
// the tone back at its full amplitude.
std::vector<float> tone(double rate, std::uint32_t channels, std::int64_t frames, double hz,
                        double amplitude = 0.5) {
    std::vector<float> out(static_cast<std::size_t>(frames) * channels);
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            out[f * channels + c] =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * f / rate));
    return out;
}

// Joins the low byte and then the high byte. The cast restores the sign: bytes 00 80 make 32768,
// which becomes -32768.
std::vector<std::int16_t> samples(const http::Bytes& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Feeds one downsampler the whole audio, cycling through the piece sizes and shortening the last
// to what is left. Sizes must be positive, or the loop would not move on.
http::Bytes convertInPieces(const Format& format, const std::vector<float>& audio,
                            const std::vector<std::int64_t>& pieces) {
    auto down = PCMDownsampler::make(format);
    http::Bytes out;
    std::int64_t at = 0;
    std::size_t next = 0;
    const auto total = static_cast<std::int64_t>(audio.size() / format.channels);
    while (at < total) {
        const std::int64_t n = std::min(pieces[next++ % pieces.size()], total - at);
        platform::AudioInput::Buffer buffer{format, audio.data() + at * format.channels, n};
        http::Bytes part = down->convert(buffer);
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    return out;
}

TEST(PCMDownsampler, gives_about_682_frames_per_2048_frame_buffer_at_48_khz) {
    // 2048 * 16000 / 48000 is 682.67, rounded up to 683, plus 64.
    EXPECT_EQ(PCMDownsampler::outputCapacity(2048, 48000), 747);
    const Format stereo{48000, 2};
    auto down = PCMDownsampler::make(stereo);
    ASSERT_TRUE(down);
    const std::vector<float> audio = tone(48000, 2, 2048 * 200, 440);
    std::int64_t frames = 0;
    std::int64_t most = 0;
    for (int b = 0; b < 200; ++b) {
        platform::AudioInput::Buffer buffer{stereo, audio.data() + b * 2048 * 2, 2048};
        const http::Bytes out = down->convert(buffer);
        ASSERT_EQ(out.size() % 2, 0u);
        frames += static_cast<std::int64_t>(out.size() / 2);
        most = std::max<std::int64_t>(most, static_cast<std::int64_t>(out.size() / 2));
    }
    // The stream never ends, so what the filter holds back stays inside: within its delay.
    const double exact = 200 * 2048 / 3.0;
    EXPECT_LE(frames, exact);
    EXPECT_GT(frames, exact - 800) << "more than 50 ms held back";
    EXPECT_LE(most, PCMDownsampler::outputCapacity(2048, 48000));
}

TEST(PCMDownsampler, buffers_of_any_size_give_one_seamless_stream) {
    // Whatever the buffers' sizes, the output is the one-shot conversion's, sample for sample,
    // up to what the filter still holds at the end.
    struct Case {
        Format format;
        std::vector<std::int64_t> pieces;
    };
    for (const Case& c : std::vector<Case>{{{48000, 2}, {2048}},
                                           {{48000, 1}, {480, 1, 4096, 333}},
                                           {{44100, 2}, {1024, 17}},
                                           {{16000, 1}, {160, 7}}}) {
        SCOPED_TRACE(c.format.sampleRate);
        const auto frames = static_cast<std::int64_t>(c.format.sampleRate * 3);
        std::vector<float> audio = tone(c.format.sampleRate, c.format.channels, frames, 523);
        const http::Bytes whole = convertInPieces(c.format, audio, {frames});
        const http::Bytes chunked = convertInPieces(c.format, audio, c.pieces);
        const std::size_t common = std::min(whole.size(), chunked.size());
        // Three seconds give about 96000 bytes. Requiring 92800 keeps the comparison below from
        // passing on little or no output.
        ASSERT_GT(common, static_cast<std::size_t>(2 * 16000 * 2.9));
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + common, chunked.begin()));
        const std::vector<std::int16_t> s = samples(chunked);
        // Not silence: a 0.5 tone comes out near half scale.
        const auto loudest = *std::max_element(s.begin(), s.end());
        // 0.5 * 32768 is 16384. For the stereo cases, losing a channel in the average would halve
        // that and fail.
        EXPECT_NEAR(loudest, 16384, 600);
    }
}

TEST(PCMDownsampler, averages_channels_clips_beyond_full_scale_and_refuses_what_it_cannot_convert) {
    const Format stereo{16000, 2};
    auto down = PCMDownsampler::make(stereo);
    // 16 kHz is only mixed down, so each output sample is one frame's average.
    const std::vector<float> frames{0.5f,  -0.5f, 0.5f, 0.25f, 3.0f, 2.0f,
                                    -4.0f, -1.0f, NAN,  0.0f,  1.0f, 1.0f};
    platform::AudioInput::Buffer buffer{stereo, frames.data(), 6};
    // The second frame averages to 0.375, which is 12288. The third and fourth average to 2.5 and
    // -2.5 and are clipped; in the fifth the NaN counts as silence beside a 0.
    EXPECT_EQ(samples(down->convert(buffer)),
              (std::vector<std::int16_t>{0, 12288, 32767, -32768, 0, 32767}));
    const Format mono{16000, 1};
    platform::AudioInput::Buffer wrong{mono, frames.data(), 6};
    EXPECT_TRUE(down->convert(wrong).empty()) << "a buffer of another format adds nothing";
    EXPECT_FALSE(PCMDownsampler::make({48000, 0}));
    // make checks only the channel count itself; a rate of 0 is refused by the converter, whose
    // exception make turns into null.
    EXPECT_FALSE(PCMDownsampler::make({0, 1}));
}

TEST(PCMDownsampler, every_position_of_a_buffer_rounds_and_clips_alike) {
    // Groups of samples and the last few take different paths; each value must come out the
    // same wherever it sits.
    struct Case {
        float in;
        std::int16_t out;
    };
    // Halves go to the even neighbour: 0.5 gives 0 and 1.5 gives 2. Infinities clip here, although
    // convert has already silenced them before its samples get this far. The NaN with low bits set
    // would leak those bits into the output if it were not masked.
    const std::vector<Case> cases{
        {0.5f / 32768, 0},
        {1.5f / 32768, 2},
        {-0.5f / 32768, 0},
        {-1.5f / 32768, -2},
        {0.25f, 8192},
        {-1.0f, -32768},
        {1.0f, 32767},
        {1e30f, 32767},
        {-INFINITY, -32768},
        {INFINITY, 32767},
        {NAN, 0},
        {std::bit_cast<float>(0x7fc01234u), 0},
        {2.6f / 32768, 3},
        {-2.6f / 32768, -3},
        {0.0f, 0},
    };
    // Leading zeros move each case through all four places of a group and change the length from
    // 15 to 19, so the tail holds three, none, one, two and three samples.
    for (std::size_t shift = 0; shift < 5; ++shift) {
        std::vector<float> in(shift, 0.0f);
        std::vector<std::int16_t> expected(shift, 0);
        for (const Case& c : cases) {
            in.push_back(c.in);
            expected.push_back(c.out);
        }
        // One byte already present puts the samples at an odd address, so the writes must not
        // assume alignment.
        http::Bytes out{0xAB};
        appendPcm16(in.data(), in.size(), out);
        ASSERT_EQ(out.size(), 1 + 2 * in.size());
        EXPECT_EQ(out[0], 0xAB) << "what the bytes held stays";
        EXPECT_EQ(samples(http::Bytes(out.begin() + 1, out.end())), expected) << shift;
    }
}

} // namespace
} // namespace korvu::dictation
