// A minute of 48 kHz stereo microphone buffers (2,048 frames each) through dictation's live path
// (the tap's meter and converter, the hand-over to the main loop, the 100 ms framing and the
// audio stream's requests) against libsoxr converting the same audio, already mixed to mono as
// ours is, in one call. Prints the realtime factors of both (audio seconds per second of work)
// and their ratio (our time over soxr's); on stderr the audio still held back when the last
// buffer's bytes reached the transport and the earlier reference, soxr on both channels.
#include "Median.h"
#include "core/async/Async.h"
#include "dictation/DictationController.h"
#include "platform/accessibility/FakeAccessibility.h"
#include "platform/accessibility/FocusedElement.h"
#include "platform/app/FrontmostApplication.h"
#include "platform/audio/FakeAudioInput.h"
#include "platform/keys/KeySynthesizer.h"
#include "platform/pasteboard/InMemoryPasteboard.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <soxr.h>
#include <vector>

using namespace korvu;
using dictation::DictationController;

using korvu::bench::median;

namespace {

constexpr double rate = 48000;
constexpr std::uint32_t channels = 2;
constexpr std::uint32_t frames = 2048;
constexpr int buffers = static_cast<int>(60 * rate / frames) + 1; // just over 60 s
constexpr int runs = 11;

std::vector<float> speechLike() {
    std::vector<float> audio(static_cast<std::size_t>(buffers) * frames * channels);
    for (std::size_t f = 0; f < audio.size() / channels; ++f) {
        const double t = f / rate;
        const double v = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                         0.15 * std::sin(2 * std::numbers::pi * 1375 * t) *
                             (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t));
        audio[f * channels] = static_cast<float>(v);
        audio[f * channels + 1] = static_cast<float>(0.8 * v);
    }
    return audio;
}

struct Path {
    double seconds = 0;
    std::int64_t bytes = 0;
    std::int64_t requests = 0;
};

Path throughTheController(const std::vector<float>& audio) {
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    auto microphone = std::make_shared<platform::FakeAudioInput>();
    microphone->script.format = platform::AudioInput::Format{rate, channels};
    auto accessibility = std::make_shared<platform::FakeAccessibility>();
    dictation::DictationPorts ports;
    ports.audioInput = microphone;
    ports.pasteboards = std::make_shared<platform::InMemoryPasteboards>();
    ports.keys = std::make_shared<platform::FakeKeySynthesizer>();
    ports.focus = std::make_shared<platform::FakeFocusedElement>();
    ports.frontmost = std::make_shared<platform::FakeFrontmostApplication>();
    ports.accessibility = accessibility;
    ports.call = [](std::string path, std::string, std::optional<http::Bytes>,
                    dictation::DictationPorts::Seconds,
                    std::optional<std::string>) -> Task<http::Bytes> {
        const std::string reply = path == "/dictations" ? R"({"id":"bench"})" : R"({"text":""})";
        co_return http::Bytes(reply.begin(), reply.end());
    };
    Path out;
    ports.streamTransport = [&out](const std::string&) -> dictation::DictationStream::Transport {
        return [&out](http::Bytes chunk, std::int64_t) -> Task<void> {
            out.bytes += static_cast<std::int64_t>(chunk.size());
            ++out.requests;
            co_return;
        };
    };
    auto controller = DictationController::make(std::move(ports), loop);
    TaskHandle<void> beginning = spawn(loop, controller->begin(false));
    loop.runUntilIdle();

    // The microphone's buffers, cut before the clock starts.
    std::vector<std::vector<float>> pieces(buffers);
    for (int b = 0; b < buffers; ++b) {
        const float* from = audio.data() + static_cast<std::size_t>(b) * frames * channels;
        pieces[b].assign(from, from + static_cast<std::size_t>(frames) * channels);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::vector<float>& piece : pieces) {
        microphone->playSamples(piece);
        loop.runUntilIdle();
    }
    TaskHandle<void> ending = spawn(loop, controller->end());
    loop.runUntil([&] { return ending.isDone(); });
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

double soxrInOneCall(const std::vector<float>& audio, unsigned channels = ::channels) {
    const std::size_t inFrames = audio.size() / channels;
    std::vector<std::int16_t> out(inFrames / 3 + 1024);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    soxr_oneshot(rate, 16000, channels, audio.data(), inFrames, nullptr, out.data(),
                 out.size() / channels, &done, &io, &quality, nullptr);
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done == 0)
        std::fprintf(stderr, "soxr gave nothing\n");
    return spent;
}

} // namespace

int main() {
    const std::vector<float> audio = speechLike();
    const double audioSeconds = static_cast<double>(buffers) * frames / rate;
    // The reference: soxr on the channels already averaged (averaging not timed), so it does
    // the work ours does; soxr on both channels was the earlier, flattering one.
    std::vector<float> mono(audio.size() / channels);
    for (std::size_t f = 0; f < mono.size(); ++f)
        mono[f] = 0.5f * (audio[2 * f] + audio[2 * f + 1]);
    std::vector<double> ours, theirs, theirsMono;
    Path last;
    for (int r = 0; r < runs; ++r) {
        last = throughTheController(audio);
        ours.push_back(last.seconds);
        theirs.push_back(soxrInOneCall(audio));
        theirsMono.push_back(soxrInOneCall(mono, 1));
    }
    const double t = median(ours), s = median(theirsMono);
    // What the transport got against the whole minute at 32,000 bytes a second.
    const double heldBackMs = (audioSeconds * 32000 - static_cast<double>(last.bytes)) / 32.0;
    std::fprintf(stderr,
                 "requests %lld, bytes %lld, held back %.1f ms of audio; earlier reference, "
                 "soxr on stereo input: ratio %.2f\n",
                 static_cast<long long>(last.requests), static_cast<long long>(last.bytes),
                 heldBackMs, t / median(theirs));
    std::printf("{\"realtimeFactor\":%.1f,\"soxrOnlyRealtimeFactor\":%.1f,\"ratio\":%.2f}\n",
                audioSeconds / t, audioSeconds / s, t / s);
    return 0;
}
