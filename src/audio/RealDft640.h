#pragma once

namespace korvu::audio {

// The 640-point discrete Fourier transform of real blocks, as the echo canceller needs it.
// A real block's spectrum is Hermitian, so only bins 0 ... 320 are kept, as separate real and
// imaginary planes; the results equal those of the complex 640-point transform to float
// rounding. Internally one 320-point complex transform (radices 4, 4, 4, 5, auto-sorting) on
// the packed even and odd samples, plus a split pass.
//
// Immutable after construction: one instance (`shared()`) serves cancellers on every thread.
// No call allocates; scratch lives on the caller's stack.
class RealDft640 {
public:
    static constexpr int size = 640;
    static constexpr int bins = size / 2 + 1;

    static const RealDft640& shared();

    // X[k] = sum over n of x[n] e^(-2 pi i k n / 640), k = 0 ... 320.
    // x: 640 samples; real, imag: at least 321 floats each.
    void forward(const float* x, float* real, float* imag) const;

    // The unnormalised inverse: x[n] = sum over k = 0 ... 639 of X[k] e^(2 pi i k n / 640) with
    // X[640 - k] = conj(X[k]), so inverse(forward(x)) = 640 x. The imaginary parts of bins 0 and
    // 320 are ignored (they only reach the imaginary part of the complex inverse).
    void inverse(const float* real, const float* imag, float* x) const;

    RealDft640();

private:
    static constexpr int half = size / 2; // the complex transform's length

    void complexForward(float* real, float* imag, float* scratchReal, float* scratchImag) const;

    // Twiddles of the three radix-4 stages, one entry per butterfly lane: [stage][j - 1][lane].
    alignas(64) float stageReal_[3][3][half / 4];
    alignas(64) float stageImag_[3][3][half / 4];
    // e^(-2 pi i k / 640), k = 0 ... 320, for the split pass.
    alignas(64) float splitReal_[bins + 15];
    alignas(64) float splitImag_[bins + 15];
};

} // namespace korvu::audio
