// Throughput of the recording signal path: 60 s of 48 kHz stereo float microphone and 44.1 kHz
// stereo float system audio in 10 ms buffers through the two source timelines, the mixer and
// the echo canceller. Prints {"realtimeFactor":...}: audio seconds per second of work (median
// of several runs).

#include "audio/PcmBuffer.h"
#include "audio/TimelineMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

using namespace korvu::audio;

namespace {

constexpr double seconds = 60;

// A speech-like call: a few partials under a syllabic envelope with pauses.
double call(double t) {
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3 * t)) *
                            (std::fmod(t, 4.0) < 3.0 ? 1.0 : 0.0);
    double v = 0;
    for (int k = 1; k <= 6; ++k)
        v += std::sin(2 * std::numbers::pi * 150 * k * t + k) / k;
    return 0.3 * envelope * v;
}

// The microphone hears the call 40 ms later, attenuated, plus a quiet near end.
double microphone(double t) {
    return 0.4 * call(t - 0.04) + 0.01 * std::sin(2 * std::numbers::pi * 220 * t);
}

struct Feed {
    std::vector<PcmBuffer> buffers;
    std::vector<double> times;
};

Feed makeFeed(double rate, std::int64_t frames, double (*signal)(double)) {
    Feed feed;
    const auto count = static_cast<std::int64_t>(seconds * rate / frames);
    const AudioFormat format = AudioFormat::floatNonInterleaved(rate, 2);
    for (std::int64_t b = 0; b < count; ++b) {
        PcmBuffer buffer(format, frames);
        buffer.setFrameLength(frames);
        for (std::int64_t i = 0; i < frames; ++i) {
            const auto v = static_cast<float>(signal(double(b * frames + i) / rate));
            buffer.floatData(0)[i] = v;
            buffer.floatData(1)[i] = v;
        }
        feed.buffers.push_back(std::move(buffer));
        feed.times.push_back(double(b * frames) / rate);
    }
    return feed;
}

} // namespace

int main() {
    const Feed mic = makeFeed(48000, 480, microphone);
    const Feed system = makeFeed(44100, 441, call);

    std::vector<double> factors;
    std::int64_t blocks = 0;
    for (int run = 0; run < 5; ++run) {
        blocks = 0;
        const auto start = std::chrono::steady_clock::now();
        TimelineMixer mixer(0, [&blocks](TimelineMixer::Block) { ++blocks; });
        std::size_t s = 0;
        for (std::size_t m = 0; m < mic.buffers.size(); ++m) {
            while (s < system.buffers.size() && system.times[s] <= mic.times[m]) {
                mixer.append(system.buffers[s], system.times[s], TimelineMixer::Source::system);
                ++s;
            }
            mixer.append(mic.buffers[m], mic.times[m], TimelineMixer::Source::microphone);
        }
        for (; s < system.buffers.size(); ++s)
            mixer.append(system.buffers[s], system.times[s], TimelineMixer::Source::system);
        mixer.finish();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        factors.push_back(seconds / took.count());
    }
    std::sort(factors.begin(), factors.end());
    if (blocks != 600) {
        std::fprintf(stderr, "expected 600 blocks, got %lld\n", static_cast<long long>(blocks));
        return 1;
    }
    std::printf("{\"realtimeFactor\":%.1f}\n", factors[factors.size() / 2]);
    return 0;
}
