#pragma once

#include "audio/AudioRouteMailbox.h"
#include "audio/EchoCanceller.h"
#include "audio/MicrophoneWatchdog.h"
#include "audio/PcmBuffer.h"
#include "audio/SourceTimeline.h"
#include "core/Logger.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvu::audio {

// The process-wide logger of the audio pipeline (category "audio").
const Logger& audioLog();

// Turns a recording's two sources into numbered 100 ms blocks on its 16 kHz timeline: places
// each source through its SourceTimeline, cancels the call's echo from the microphone, limits
// both to 16-bit tracks, measures levels, keeps per-minute health statistics and watches the
// microphone for stalls. Runs on the capture queue, one call at a time; hooks are called
// synchronously there.
class TimelineMixer final {
public:
    enum class Source { microphone, system };

    static constexpr std::int64_t blockSize = 1600;
    static constexpr std::int64_t blockBytes = 3200;
    static constexpr std::uint8_t noData = 255;
    static constexpr double horizonSeconds = 10800;
    static constexpr std::int64_t horizonSamples = 172'800'000;
    static constexpr std::int64_t flushLag = 4800;
    static constexpr std::int64_t minuteBlocks = 600;

    // One finished 100 ms block.
    struct Block {
        std::int64_t sequence = 0;
        std::vector<std::uint8_t> microphone; // 1600 signed 16-bit little-endian samples
        std::vector<std::uint8_t> call;       // 1600 signed 16-bit little-endian samples
        std::array<std::uint8_t, 2> levels{}; // microphone, call

        // The block as the tracks file holds it: microphone then call (6400 bytes).
        std::vector<std::uint8_t> paired() const;
        // mix(microphone, call) of the two tracks (3200 bytes).
        std::vector<std::uint8_t> mix() const;
    };

    using Emit = std::function<void(Block)>;
    using MicrophoneHook =
        std::function<void(MicrophoneWatchdog::Event, std::int64_t received, std::int64_t dropped)>;
    using TextHook = std::function<void(const std::string&)>;

    // `epoch`: host-clock seconds of timeline position 0.
    TimelineMixer(double epoch, Emit emit);
    TimelineMixer(const TimelineMixer&) = delete;
    TimelineMixer& operator=(const TimelineMixer&) = delete;

    // A capture buffer with its presentation time (host-clock seconds). False when its format
    // cannot be converted.
    bool append(const PcmBuffer& buffer, double time, Source source);
    // Samples already at 16 kHz mono.
    void append(std::span<const float> samples, double time, Source source);
    // Ends both sources and finishes every block holding a placed sample; then finalReport()
    // holds the stop record when there was anything to report.
    void finish();
    // Ends both spans with a fade, resets the watchdog and the canceller.
    void sourcesInterrupted();
    void microphoneChanged();
    void restartMicrophoneWatch();

    SourceTimeline::Counts counts(Source source) const;
    std::int64_t microphoneSamplesReceived() const;
    std::int64_t microphoneSamplesDropped() const;

    std::int64_t nextBlock() const noexcept { return nextBlock_; }
    std::int64_t highWater() const noexcept { return highWater_; }
    double epoch() const noexcept { return epoch_; }
    const std::optional<std::string>& finalReport() const noexcept { return finalReport_; }
    EchoCanceller& canceller() noexcept { return canceller_; }

    // Settable before capture starts.
    bool echoCancellation = true;
    MicrophoneHook onMicrophone;
    TextHook log;    // human log lines
    TextHook report; // minute and route health records
    std::shared_ptr<AudioRouteMailbox> routes;

    // A level byte: dB below full scale, 0 ... 254 (254 silence). Non-finite samples count as 0.
    static std::uint8_t level(std::span<const float> samples);
    // The soft limiter: identity up to 0.85, then bent towards full scale.
    static float limit(float sample);
    // Two 16-bit little-endian tracks of equal length to one (their mean, limited).
    static std::vector<std::uint8_t> mix(std::span<const std::uint8_t> microphone,
                                         std::span<const std::uint8_t> call);
    // Samples to a 16-bit little-endian track through the limiter; non-finite samples give 0.
    static std::vector<std::uint8_t> track(std::span<const float> samples);

private:
    using Samples = std::vector<float>;
    struct MinuteMeasurements {
        std::int64_t blocks = 0;
        float microphonePeak = 0;
        float callPeak = 0;
        std::int64_t microphoneBlocks = 0;
        double microphoneEnergy = 0;
        double cleanEnergy = 0;
        std::int64_t callBlocks = 0;
        double callEnergy = 0;
        std::int64_t microphoneOver = 0;
        std::int64_t callOver = 0;
        std::int64_t microphoneBent = 0;
        std::int64_t callBent = 0;
    };

    SourceTimeline& timeline(Source source);
    std::map<std::int64_t, Samples>& blocks(Source source) {
        return source == Source::microphone ? microphone_ : system_;
    }
    void place(Source source, std::int64_t start, std::span<const float> samples);
    void fadeOut(Source source, std::int64_t end, std::int64_t length);
    void finishBlocks(std::int64_t upTo);
    void finishBlock();
    void reportMinute(bool stop);

    double epoch_;
    Emit emit_;
    std::map<std::int64_t, Samples> microphone_;
    std::map<std::int64_t, Samples> system_;
    std::unique_ptr<SourceTimeline> microphoneTimeline_;
    std::unique_ptr<SourceTimeline> systemTimeline_;
    EchoCanceller canceller_;
    std::int64_t nextBlock_ = 0;
    std::int64_t highWater_ = 0;
    std::int64_t routeGeneration_ = 0;
    MicrophoneWatchdog watchdog_;
    std::int64_t microphoneWritten_ = 0;
    std::int64_t microphoneUnplaced_ = 0;
    MinuteMeasurements minute_;
    std::optional<std::string> finalReport_;
    Samples silence_;
};

} // namespace korvu::audio
