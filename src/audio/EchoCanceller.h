#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvu::audio {

class RealDft640;

// Removes the call's echo from the microphone: a partitioned-block frequency-domain adaptive
// filter (overlap-save) with a learning filter and a cancelling copy of it whose residual is
// what the recording gets. Every switch of the output path is cross-faded. Not thread-safe: one
// canceller lives on the capture queue. Processing allocates nothing beyond the result list.
class EchoCanceller final {
public:
    static constexpr int frameLength = 320;
    static constexpr int partitions = 13;

    // What the canceller did; the mixer's minute report reads and zeroes them.
    struct Counters {
        std::int64_t frames = 0;
        std::int64_t callFrames = 0;
        std::int64_t learning = 0;
        std::int64_t pausedForDoubleTalk = 0;
        std::int64_t copies = 0;
        std::int64_t untouched = 0;
        std::int64_t cleared = 0;
        std::int64_t restarts = 0;
        std::int64_t resets = 0;
        double microphoneEnergyWhileCall = 0;
        double outputEnergyWhileCall = 0;

        friend bool operator==(const Counters&, const Counters&) = default;
    };

    EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Both lists on one 16 kHz timeline, of equal length, a multiple of frameLength (the mixer
    // gives 1600). Returns the microphone with the echo removed, frame by frame. Throws
    // korvu::Error (domain "EchoCanceller") when the lengths break that rule.
    std::vector<float> process(std::span<const float> microphone, std::span<const float> playback);

    // Forgets the echo path (new route, new microphone, replaced stream). Counters stay.
    void reset();

    const Counters& counters() const noexcept { return counters_; }
    void setCounters(const Counters& counters) noexcept { counters_ = counters; }
    // The counters, which are then all zero.
    Counters takeCounters() noexcept;

private:
    // Spectra of real 640-sample blocks are Hermitian: bins 0 ... 320 are kept, padded for
    // aligned vector access.
    static constexpr int size = 2 * frameLength;
    static constexpr int bins = frameLength + 1;
    static constexpr int stride = 336;

    void processFrame(const float* microphone, const float* playback, float* output);
    // microphone minus the echo estimate of `filter` (real, imaginary planes) into `error`.
    void residual(const float* filterReal, const float* filterImag, const float* microphone,
                  float* error);
    void adaptLearning();
    void clearCancelling();

    float* spectrumReal(int ring) { return spectraReal_.data() + ring * stride; }
    float* spectrumImag(int ring) { return spectraImag_.data() + ring * stride; }

    const RealDft640& dft_;

    float step_ = 0.5f;
    float regularisation_ = 0.263101518f;
    float quietFrame_ = 0.00101192878f;
    float audible_ = 0.00032f;

    std::vector<float> spectraReal_, spectraImag_;
    int head_ = 0;
    std::vector<float> previousCall_;
    std::vector<float> callPeaks_;
    std::vector<float> learningReal_, learningImag_;
    std::vector<float> cancellingReal_, cancellingImag_;
    bool cancelling_ = false;
    std::int64_t version_ = 0;
    std::int64_t lastVersion_ = 0;
    bool bypassedLast_ = true;
    float smoothedMicrophone_ = 0;
    float smoothedLearning_ = 0;
    float smoothedCancelling_ = 0;
    float callOnlyMicrophone_ = 0;
    float callOnlyCancelling_ = 0;
    std::int64_t divergedFrames_ = 0;

    // Working arrays, reused every frame.
    std::vector<float> time_, sumReal_, sumImag_, errorReal_, errorImag_, power_, gradientReal_,
        gradientImag_;
    std::vector<float> learningError_, cancellingError_, previousPath_;

    Counters counters_;
};

} // namespace korvu::audio
