/*
 * Subtracts an estimate of the playback's echo from the microphone in 320-sample frames.
 * `processFrame` puts the playback's spectrum in a ring of 13, and `residual` runs a filter over
 * that ring. The learning filter adapts on active playback without double talk; its weights are
 * copied to the cancelling filter once its residual is clearly lower. Energy checks clear a bad
 * filter or fall back to the plain microphone. Frames must come in order, since the ring, the
 * averages and the cross-fade carry over.
 */
#include "audio/EchoCanceller.h"

#include "audio/RealDft640.h"
#include "core/Error.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace korvu::audio {

namespace {

constexpr int n = EchoCanceller::frameLength;
constexpr int parts = EchoCanceller::partitions;

// Eight partial sums keep the reduction vectorisable without reassociation flags.
float sumOfSquares(const float* __restrict x) {
    float lanes[8] = {};
    for (int j = 0; j < n; j += 8)
        for (int l = 0; l < 8; ++l)
            lanes[l] += x[j + l] * x[j + l];
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
           ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// A NaN sample loses the comparison in `std::max` and is skipped here, so the non-finite check in
// `processFrame` looks at the energies, not at the peaks.
float largestMagnitude(const float* __restrict x) {
    float lanes[8] = {};
    for (int j = 0; j < n; j += 8)
        for (int l = 0; l < 8; ++l)
            lanes[l] = std::max(lanes[l], std::fabs(x[j + l]));
    return *std::max_element(lanes, lanes + 8);
}

void smooth(float& value, float sample) {
    value = 0.8f * value + 0.2f * sample;
}

} // namespace

EchoCanceller::EchoCanceller()
    : dft_(RealDft640::shared()), spectraReal_(parts * stride), spectraImag_(parts * stride),
      previousCall_(n), callPeaks_(parts), learningReal_(parts * stride),
      learningImag_(parts * stride), cancellingReal_(parts * stride),
      cancellingImag_(parts * stride), time_(size), sumReal_(stride), sumImag_(stride),
      errorReal_(stride), errorImag_(stride), power_(stride), gradientReal_(stride),
      gradientImag_(stride), learningError_(n), cancellingError_(n), previousPath_(n) {}

std::vector<float> EchoCanceller::process(std::span<const float> microphone,
                                          std::span<const float> playback) {
    if (microphone.size() != playback.size() || microphone.size() % n != 0) {
        throw Error("EchoCanceller", 1,
                    "microphone (" + std::to_string(microphone.size()) + ") and playback (" +
                        std::to_string(playback.size()) +
                        ") must be of equal length, a multiple of 320 samples");
    }
    std::vector<float> output(microphone.begin(), microphone.end());
    for (std::size_t a = 0; a < microphone.size(); a += n)
        processFrame(microphone.data() + a, playback.data() + a, output.data() + a);
    return output;
}

EchoCanceller::Counters EchoCanceller::takeCounters() noexcept {
    const Counters taken = counters_;
    counters_ = Counters{};
    return taken;
}

// `head_` may stay where it is because all ring slots are now zero. `bypassedLast_` stays too:
// with no cancelling filter, the next frame fades at most between two copies of the microphone,
// which changes nothing.
void EchoCanceller::reset() {
    std::fill(spectraReal_.begin(), spectraReal_.end(), 0.0f);
    std::fill(spectraImag_.begin(), spectraImag_.end(), 0.0f);
    std::fill(learningReal_.begin(), learningReal_.end(), 0.0f);
    std::fill(learningImag_.begin(), learningImag_.end(), 0.0f);
    std::fill(cancellingReal_.begin(), cancellingReal_.end(), 0.0f);
    std::fill(cancellingImag_.begin(), cancellingImag_.end(), 0.0f);
    std::fill(previousCall_.begin(), previousCall_.end(), 0.0f);
    std::fill(callPeaks_.begin(), callPeaks_.end(), 0.0f);
    cancelling_ = false;
    ++version_;
    smoothedMicrophone_ = smoothedLearning_ = smoothedCancelling_ = 0;
    callOnlyMicrophone_ = callOnlyCancelling_ = 0;
    divergedFrames_ = 0;
}

void EchoCanceller::clearCancelling() {
    std::fill(cancellingReal_.begin(), cancellingReal_.end(), 0.0f);
    std::fill(cancellingImag_.begin(), cancellingImag_.end(), 0.0f);
    cancelling_ = false;
    ++version_;
    ++counters_.cleared;
}

// The filter loops, like the transform, also built for AVX2 and chosen at load time: twice the
// lanes, the same operations in the same order, so the same results.
__attribute__((target_clones("avx2", "default"))) void
EchoCanceller::residual(const float* filterReal, const float* filterImag,
                        const float* __restrict microphone, float* __restrict error) {
    float* __restrict sr = sumReal_.data();
    float* __restrict si = sumImag_.data();
    std::fill(sr, sr + bins, 0.0f);
    std::fill(si, si + bins, 0.0f);
    for (int i = 0; i < parts; ++i) {
        // Partition `i` meets the playback from `i` frames ago: with `head_` 2, partition 5 reads
        // slot (2 - 5 + 13) % 13 = 10.
        const int ring = (head_ - i + parts) % parts;
        const float* __restrict wr = filterReal + i * stride;
        const float* __restrict wi = filterImag + i * stride;
        const float* __restrict xr = spectrumReal(ring);
        const float* __restrict xi = spectrumImag(ring);
        for (int k = 0; k < bins; ++k) {
            sr[k] += wr[k] * xr[k] - wi[k] * xi[k];
            si[k] += wr[k] * xi[k] + wi[k] * xr[k];
        }
    }
    float* __restrict y = time_.data();
    dft_.inverse(sr, si, y);
    // The product is a circular convolution over 640 samples. Its first half is wrapped around, so
    // only the last 320 values are the echo estimate for this frame.
    for (int j = 0; j < n; ++j)
        error[j] = microphone[j] - y[n + j] / static_cast<float>(size);
}

__attribute__((target_clones("avx2", "default"))) void EchoCanceller::adaptLearning() {
    float* __restrict t = time_.data();
    std::fill(t, t + n, 0.0f);
    std::copy(learningError_.begin(), learningError_.end(), t + n);
    float* __restrict er = errorReal_.data();
    float* __restrict ei = errorImag_.data();
    dft_.forward(t, er, ei);

    float* __restrict power = power_.data();
    std::fill(power, power + bins, 0.0f);
    for (int ring = 0; ring < parts; ++ring) {
        const float* __restrict xr = spectrumReal(ring);
        const float* __restrict xi = spectrumImag(ring);
        for (int k = 0; k < bins; ++k)
            power[k] += xr[k] * xr[k] + xi[k] * xi[k];
    }
    // E / P once for all partitions: G = conj(X) E / P.
    for (int k = 0; k < bins; ++k) {
        // Dividing by the playback's power makes the step independent of its loudness; the added
        // constant keeps the division finite in bins without playback.
        const float p = regularisation_ + power[k];
        er[k] /= p;
        ei[k] /= p;
    }

    // Folds the step and the inverse transform's 1/640 into one factor, 0.5 / 640 = 0.00078125.
    const float scale = step_ / static_cast<float>(size);
    float* __restrict gr = gradientReal_.data();
    float* __restrict gi = gradientImag_.data();
    for (int i = 0; i < parts; ++i) {
        const int ring = (head_ - i + parts) % parts;
        const float* __restrict xr = spectrumReal(ring);
        const float* __restrict xi = spectrumImag(ring);
        for (int k = 0; k < bins; ++k) {
            gr[k] = xr[k] * er[k] + xi[k] * ei[k];
            gi[k] = xr[k] * ei[k] - xi[k] * er[k];
        }
        // Keep the gradient's first half in time, the overlap-save constraint.
        dft_.inverse(gr, gi, t);
        for (int j = 0; j < n; ++j)
            t[j] *= scale;
        std::fill(t + n, t + size, 0.0f);
        dft_.forward(t, gr, gi);
        float* __restrict wr = learningReal_.data() + i * stride;
        float* __restrict wi = learningImag_.data() + i * stride;
        for (int k = 0; k < bins; ++k) {
            wr[k] += gr[k];
            wi[k] += gi[k];
        }
    }
}

void EchoCanceller::processFrame(const float* __restrict microphone,
                                 const float* __restrict playback, float* __restrict output) {
    ++counters_.frames;
    // Overwrites the oldest slot; 13 frames of 320 samples let the filter reach echoes up to 4160
    // samples late, 260 ms at 16 kHz.
    head_ = (head_ + 1) % parts;

    float* __restrict t = time_.data();
    // The block is the previous playback frame followed by this one, so the old frame must be read
    // before `previousCall_` is replaced.
    std::copy(previousCall_.begin(), previousCall_.end(), t);
    std::copy(playback, playback + n, t + n);
    std::copy(playback, playback + n, previousCall_.begin());
    dft_.forward(t, spectrumReal(head_), spectrumImag(head_));

    const float callPeak = largestMagnitude(playback);
    const float callEnergy = sumOfSquares(playback);
    const float micPeak = largestMagnitude(microphone);
    const float micEnergy = sumOfSquares(microphone);
    callPeaks_[head_] = callPeak;

    residual(learningReal_.data(), learningImag_.data(), microphone, learningError_.data());
    if (cancelling_) {
        residual(cancellingReal_.data(), cancellingImag_.data(), microphone,
                 cancellingError_.data());
    } else {
        std::copy(microphone, microphone + n, cancellingError_.begin());
    }
    const float learningEnergy = sumOfSquares(learningError_.data());
    float cancellingEnergy = sumOfSquares(cancellingError_.data());

    // A finite but huge sample lands here too, since its square overflows to infinity. Leaving
    // before the averages are updated keeps them finite, and `reset` clears the ring so that bad
    // playback cannot spoil later frames.
    if (!std::isfinite(learningEnergy) || !std::isfinite(cancellingEnergy) ||
        !std::isfinite(micEnergy) || !std::isfinite(callEnergy)) {
        reset();
        ++counters_.resets;
        bypassedLast_ = true;
        std::copy(microphone, microphone + n, output);
        return;
    }

    // What the route of the last frame would give for this frame, kept for the cross-fade before a
    // copy or a clear overwrites `cancellingError_`.
    if (bypassedLast_) {
        std::copy(microphone, microphone + n, previousPath_.begin());
    } else {
        std::copy(cancellingError_.begin(), cancellingError_.end(), previousPath_.begin());
    }

    const float recentCallPeak = *std::max_element(callPeaks_.begin(), callPeaks_.end());
    const bool active = callEnergy > quietFrame_;
    bool doubleTalk = false;
    if (active) {
        ++counters_.callFrames;
        // An echo may arrive many frames after its playback, so the microphone is compared with
        // the highest peak in the ring. With a playback peak of 0.3, a microphone peak above 0.15
        // counts as near speech.
        doubleTalk = micPeak > 0.5f * recentCallPeak;
        if (doubleTalk)
            ++counters_.pausedForDoubleTalk;
    }
    const bool adapt = active && !doubleTalk;

    smooth(smoothedMicrophone_, micEnergy);
    smooth(smoothedLearning_, learningEnergy);
    smooth(smoothedCancelling_, cancellingEnergy);

    if (adapt) {
        // The copy needs a residual 10% below the cancelling one and 30% below the microphone:
        // averages of 0.6, 0.8 and 1.0 pass, as 0.6 < 0.72 and 0.6 < 0.7. With all three near
        // zero, `audible_` on both sides prevents a copy.
        if (smoothedLearning_ + audible_ < 0.9f * (smoothedCancelling_ + audible_) &&
            smoothedLearning_ + audible_ < 0.7f * (smoothedMicrophone_ + audible_)) {
            std::copy(learningReal_.begin(), learningReal_.end(), cancellingReal_.begin());
            std::copy(learningImag_.begin(), learningImag_.end(), cancellingImag_.begin());
            cancelling_ = true;
            ++version_;
            ++counters_.copies;
            // Starts level with the learning average, so the next copy needs a further gain of
            // 10%.
            smoothedCancelling_ = smoothedLearning_;
            std::copy(learningError_.begin(), learningError_.end(), cancellingError_.begin());
            cancellingEnergy = learningEnergy;
        }
        smooth(callOnlyMicrophone_, micEnergy);
        smooth(callOnlyCancelling_, cancellingEnergy);
        // These averages take in adapting frames only, so near speech cannot hide a filter that
        // adds energy. The factor 1.26 is about 1 dB.
        if (cancelling_ && callOnlyCancelling_ > 1.26f * callOnlyMicrophone_ + audible_) {
            clearCancelling();
            callOnlyCancelling_ = callOnlyMicrophone_;
            smoothedCancelling_ = smoothedMicrophone_;
            std::copy(microphone, microphone + n, cancellingError_.begin());
            cancellingEnergy = micEnergy;
        }
    }
    if (cancelling_ && smoothedCancelling_ > 1.26f * smoothedMicrophone_ + audible_) {
        clearCancelling();
        smoothedCancelling_ = smoothedMicrophone_;
        std::copy(microphone, microphone + n, cancellingError_.begin());
        cancellingEnergy = micEnergy;
    }

    if (adapt) {
        ++counters_.learning;
        adaptLearning();
    }

    // 50 frames in a row, one second, above four times the microphone's energy count as
    // divergence; one better frame starts the count again.
    if (smoothedLearning_ > 4.0f * smoothedMicrophone_ + audible_) {
        if (++divergedFrames_ >= 50) {
            // The cancelling filter is all zeros when none is in use.
            std::copy(cancellingReal_.begin(), cancellingReal_.end(), learningReal_.begin());
            std::copy(cancellingImag_.begin(), cancellingImag_.end(), learningImag_.begin());
            smoothedLearning_ = smoothedCancelling_;
            divergedFrames_ = 0;
            ++counters_.restarts;
        }
    } else {
        divergedFrames_ = 0;
    }

    // The limit holds for the single frame, not the average: a microphone energy of 0.01 allows
    // 0.0126 + 0.00032 = 0.01292.
    const float limit = 1.26f * micEnergy + audible_;
    bool bypass = !cancelling_ || cancellingEnergy > limit;
    const float* chosen = bypass ? microphone : cancellingError_.data();
    std::copy(chosen, chosen + n, output);
    // A fade is due when the route changes or when the filter in use was replaced. Weights run
    // from 1/65 to 64/65 over 64 samples, so neither end jumps.
    if (bypass != bypassedLast_ || (!bypass && version_ != lastVersion_)) {
        for (int j = 0; j < 64; ++j) {
            output[j] = previousPath_[j] +
                        static_cast<float>(j + 1) / 65.0f * (output[j] - previousPath_[j]);
        }
        // The fade mixes in the old path, which may be louder than the limit, so the mixed frame
        // is measured again.
        if (sumOfSquares(output) > limit) {
            std::copy(microphone, microphone + n, output);
            bypass = true;
        }
    }
    if (cancelling_ && bypass)
        ++counters_.untouched;
    bypassedLast_ = bypass;
    lastVersion_ = version_;
    if (active) {
        counters_.microphoneEnergyWhileCall += micEnergy;
        counters_.outputEnergyWhileCall += sumOfSquares(output);
    }
}

} // namespace korvu::audio
