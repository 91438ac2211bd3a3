// Our echo canceller against SpeexDSP's at the same geometry (20 ms frames, 4160-sample filter),
// in one process on the same signals: 60 s of 16 kHz far-end speech-like noise with a syllabic
// envelope, with pauses between talk spurts and (the second signal) without, echoed through a
// 40 ms bulk delay and a 200 ms decaying tail, with -80 dBFS microphone noise and no near end.
// Ours skips adaptation in far-end pauses and SpeexDSP does not, so the signal without pauses
// compares the adaptation itself.
//
// Prints one JSON line: CPU milliseconds per second of audio (median of several runs) on the
// signal with pauses, their ratio, the ratio on continuous speech, and the echo return loss
// enhancement over far-end speech between 10 s and 20 s of the signal with pauses.

#include "Median.h"
#include "audio/EchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <span>
#include <speex/speex_echo.h>
#include <vector>

using korvu::bench::median;

namespace {

constexpr int rate = 16000;
constexpr int seconds = 60;
constexpr int total = rate * seconds;
constexpr int block = 1600;
constexpr int frame = korvu::audio::EchoCanceller::frameLength;
constexpr int filterLength = frame * korvu::audio::EchoCanceller::partitions; // 4160
constexpr int runs = 5;

struct Scene {
    std::vector<float> farEnd;
    std::vector<bool> talking; // per sample: inside a far-end talk spurt
    std::vector<float> echo;
    std::vector<float> microphone;
};

Scene makeScene(bool pauses) {
    Scene scene;
    std::mt19937_64 random(20240611);
    std::normal_distribution<float> gaussian(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);

    // Talk spurts of 1 to 3 s separated by pauses of 0.3 to 1.2 s; inside a spurt, syllables
    // of 120 to 280 ms with a raised-sine envelope and a random loudness.
    scene.farEnd.assign(total, 0.0f);
    scene.talking.assign(total, false);
    int i = 0;
    float low = 0, band = 0;
    while (i < total) {
        const int spurtEnd =
            std::min(total, i + static_cast<int>(rate * (1 + 2 * uniform(random))));
        while (i < spurtEnd) {
            const int length = static_cast<int>(rate * (0.12f + 0.16f * uniform(random)));
            const float loudness = 0.1f + 0.2f * uniform(random);
            for (int j = 0; j < length && i < spurtEnd; ++j, ++i) {
                // Two one-pole stages shape the noise towards a speech-like spectrum.
                low += 0.3f * (gaussian(random) - low);
                band = 0.85f * band + low;
                const float envelope = std::sin(3.14159265f * (j + 0.5f) / length);
                scene.farEnd[i] = loudness * envelope * envelope * 0.25f * band;
                scene.talking[i] = true;
            }
        }
        const int pause = static_cast<int>(rate * (0.3f + 0.9f * uniform(random)));
        if (pauses)
            i += pause;
    }
    for (auto& x : scene.farEnd)
        x = std::clamp(x, -0.99f, 0.99f);

    // Room: 40 ms of bulk delay, then 200 ms of exponentially decaying reflections (60 dB down
    // at the end), scaled to about 10 dB of echo return loss.
    constexpr int bulk = 640;
    constexpr int tail = 3200;
    std::vector<float> response(bulk + tail, 0.0f);
    double norm = 0;
    for (int k = 0; k < tail; ++k) {
        const float decay = std::exp(-6.9078f * k / tail);
        response[bulk + k] = (k == 0 ? 4.0f : gaussian(random)) * decay;
        norm += static_cast<double>(response[bulk + k]) * response[bulk + k];
    }
    const float gain = static_cast<float>(std::sqrt(0.1 / norm));
    for (auto& h : response)
        h *= gain;

    scene.echo.assign(total, 0.0f);
    for (int n = 0; n < total; ++n) {
        const int taps = std::min<int>(n + 1, static_cast<int>(response.size()));
        float sum = 0;
        for (int k = bulk; k < taps; ++k)
            sum += response[k] * scene.farEnd[n - k];
        scene.echo[n] = sum;
    }
    scene.microphone.resize(total);
    for (int n = 0; n < total; ++n)
        scene.microphone[n] = scene.echo[n] + 1e-4f * gaussian(random);
    return scene;
}

double cpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// ERLE over the far end's talk spurts between 10 s and 20 s.
double erleDb(const Scene& scene, const std::vector<float>& residual) {
    double echo = 0, rest = 0;
    for (int n = 10 * rate; n < 20 * rate; ++n) {
        if (!scene.talking[n])
            continue;
        echo += static_cast<double>(scene.echo[n]) * scene.echo[n];
        rest += static_cast<double>(residual[n]) * residual[n];
    }
    return 10 * std::log10(echo / std::max(rest, 1e-30));
}

std::int16_t toPcm(float x) {
    return static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 32767.0f / 32768) * 32768));
}

struct Result {
    double korvuMsPerSecond = 0, speexMsPerSecond = 0;
    double korvuErleDb = 0, speexErleDb = 0;
};

// Both cancellers on one scene, alternating run by run so both see the same load.
Result compare(const Scene& scene) {
    std::vector<std::int16_t> microphonePcm(total), farEndPcm(total), outputPcm(total);
    for (int n = 0; n < total; ++n) {
        microphonePcm[n] = toPcm(scene.microphone[n]);
        farEndPcm[n] = toPcm(scene.farEnd[n]);
    }

    std::vector<double> korvuMs, speexMs;
    std::vector<float> korvuOutput(total), speexOutput(total);
    for (int r = 0; r < runs; ++r) {
        {
            korvu::audio::EchoCanceller canceller;
            const std::span microphone(scene.microphone);
            const std::span farEnd(scene.farEnd);
            const double start = cpuMilliseconds();
            for (int a = 0; a < total; a += block) {
                const auto out =
                    canceller.process(microphone.subspan(a, block), farEnd.subspan(a, block));
                std::copy(out.begin(), out.end(), korvuOutput.begin() + a);
            }
            korvuMs.push_back(cpuMilliseconds() - start);
        }
        {
            SpeexEchoState* state = speex_echo_state_init(frame, filterLength);
            int sampleRate = rate;
            speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
            const double start = cpuMilliseconds();
            for (int a = 0; a < total; a += frame) {
                speex_echo_cancellation(state, microphonePcm.data() + a, farEndPcm.data() + a,
                                        outputPcm.data() + a);
            }
            speexMs.push_back(cpuMilliseconds() - start);
            speex_echo_state_destroy(state);
        }
    }
    for (int n = 0; n < total; ++n)
        speexOutput[n] = outputPcm[n] / 32768.0f;
    return {median(korvuMs) / seconds, median(speexMs) / seconds, erleDb(scene, korvuOutput),
            erleDb(scene, speexOutput)};
}

} // namespace

int main() {
    const Result paused = compare(makeScene(true));
    const Result continuous = compare(makeScene(false));
    std::fprintf(stderr,
                 "continuous speech: ours %.3f ms, SpeexDSP %.3f ms per audio second; ERLE ours "
                 "%.2f dB, SpeexDSP %.2f dB\n",
                 continuous.korvuMsPerSecond, continuous.speexMsPerSecond, continuous.korvuErleDb,
                 continuous.speexErleDb);
    std::printf("{\"korvuMsPerAudioSecond\":%.3f,\"speexMsPerAudioSecond\":%.3f,\"ratio\":%.3f,"
                "\"continuousRatio\":%.3f,\"korvuErleDb\":%.2f,\"speexErleDb\":%.2f}\n",
                paused.korvuMsPerSecond, paused.speexMsPerSecond,
                paused.korvuMsPerSecond / paused.speexMsPerSecond,
                continuous.korvuMsPerSecond / continuous.speexMsPerSecond, paused.korvuErleDb,
                paused.speexErleDb);
    return 0;
}
