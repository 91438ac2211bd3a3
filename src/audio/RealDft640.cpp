#include "audio/RealDft640.h"

#include <cmath>
#include <numbers>

namespace korvu::audio {

namespace {

constexpr int N = RealDft640::size / 2; // 320-point complex transform
constexpr int lanes4 = N / 4;           // butterflies of a radix-4 stage
constexpr int lanes5 = N / 5;           // butterflies of the radix-5 stage

// One auto-sorting (Stockham) decimation-in-frequency radix-4 stage for a sub-length n at
// stride s: lane i = q + s p reads x[i + 80 r] and writes y[q + s (4 p + j)]. Reads and
// twiddles are contiguous in i, which is what lets the compiler vectorise every stage.
template <int n, int s>
inline void radix4(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                   float* __restrict yi, const float (*__restrict twr)[lanes4],
                   const float (*__restrict twi)[lanes4]) {
    constexpr int m = n / 4;
    for (int p = 0; p < m; ++p) {
        for (int q = 0; q < s; ++q) {
            const int i = q + s * p;
            const float a0r = xr[i], a0i = xi[i];
            const float a1r = xr[i + lanes4], a1i = xi[i + lanes4];
            const float a2r = xr[i + 2 * lanes4], a2i = xi[i + 2 * lanes4];
            const float a3r = xr[i + 3 * lanes4], a3i = xi[i + 3 * lanes4];
            const float s02r = a0r + a2r, s02i = a0i + a2i;
            const float d02r = a0r - a2r, d02i = a0i - a2i;
            const float s13r = a1r + a3r, s13i = a1i + a3i;
            const float d13r = a1r - a3r, d13i = a1i - a3i;
            // b1 = d02 - i d13, b3 = d02 + i d13
            const float b1r = d02r + d13i, b1i = d02i - d13r;
            const float b2r = s02r - s13r, b2i = s02i - s13i;
            const float b3r = d02r - d13i, b3i = d02i + d13r;
            const int o = q + s * 4 * p;
            yr[o] = s02r + s13r;
            yi[o] = s02i + s13i;
            yr[o + s] = b1r * twr[0][i] - b1i * twi[0][i];
            yi[o + s] = b1r * twi[0][i] + b1i * twr[0][i];
            yr[o + 2 * s] = b2r * twr[1][i] - b2i * twi[1][i];
            yi[o + 2 * s] = b2r * twi[1][i] + b2i * twr[1][i];
            yr[o + 3 * s] = b3r * twr[2][i] - b3i * twi[2][i];
            yi[o + 3 * s] = b3r * twi[2][i] + b3i * twr[2][i];
        }
    }
}

// The last stage: radix 5 at stride 64, no twiddles, lane i reads x[i + 64 r], writes
// y[i + 64 j].
inline void radix5(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                   float* __restrict yi) {
    const float c1 = static_cast<float>(std::cos(2 * std::numbers::pi / 5));
    const float c2 = static_cast<float>(std::cos(4 * std::numbers::pi / 5));
    const float s1 = static_cast<float>(std::sin(2 * std::numbers::pi / 5));
    const float s2 = static_cast<float>(std::sin(4 * std::numbers::pi / 5));
    for (int i = 0; i < lanes5; ++i) {
        const float a0r = xr[i], a0i = xi[i];
        const float t1r = xr[i + lanes5] + xr[i + 4 * lanes5];
        const float t1i = xi[i + lanes5] + xi[i + 4 * lanes5];
        const float t2r = xr[i + 2 * lanes5] + xr[i + 3 * lanes5];
        const float t2i = xi[i + 2 * lanes5] + xi[i + 3 * lanes5];
        const float t3r = xr[i + lanes5] - xr[i + 4 * lanes5];
        const float t3i = xi[i + lanes5] - xi[i + 4 * lanes5];
        const float t4r = xr[i + 2 * lanes5] - xr[i + 3 * lanes5];
        const float t4i = xi[i + 2 * lanes5] - xi[i + 3 * lanes5];
        const float m1r = a0r + c1 * t1r + c2 * t2r, m1i = a0i + c1 * t1i + c2 * t2i;
        const float m2r = a0r + c2 * t1r + c1 * t2r, m2i = a0i + c2 * t1i + c1 * t2i;
        // u1 = s1 t3 + s2 t4, u2 = s2 t3 - s1 t4; b1 = m1 - i u1, b4 = m1 + i u1, b2 = m2 - i u2,
        // b3 = m2 + i u2.
        const float u1r = s1 * t3r + s2 * t4r, u1i = s1 * t3i + s2 * t4i;
        const float u2r = s2 * t3r - s1 * t4r, u2i = s2 * t3i - s1 * t4i;
        yr[i] = a0r + t1r + t2r;
        yi[i] = a0i + t1i + t2i;
        yr[i + lanes5] = m1r + u1i;
        yi[i + lanes5] = m1i - u1r;
        yr[i + 4 * lanes5] = m1r - u1i;
        yi[i + 4 * lanes5] = m1i + u1r;
        yr[i + 2 * lanes5] = m2r + u2i;
        yi[i + 2 * lanes5] = m2i - u2r;
        yr[i + 3 * lanes5] = m2r - u2i;
        yi[i + 3 * lanes5] = m2i + u2r;
    }
}

} // namespace

const RealDft640& RealDft640::shared() {
    static const RealDft640 instance;
    return instance;
}

RealDft640::RealDft640() {
    // Stage t has sub-length n = 320 / 4^t and stride s = 4^t; lane i's twiddle is
    // w_n^(p j) with p = i / s.
    constexpr int lengths[3] = {320, 80, 20};
    constexpr int strides[3] = {1, 4, 16};
    for (int t = 0; t < 3; ++t) {
        for (int j = 1; j < 4; ++j) {
            for (int i = 0; i < lanes4; ++i) {
                const int p = i / strides[t];
                const double angle = -2 * std::numbers::pi * p * j / lengths[t];
                stageReal_[t][j - 1][i] = static_cast<float>(std::cos(angle));
                stageImag_[t][j - 1][i] = static_cast<float>(std::sin(angle));
            }
        }
    }
    for (int k = 0; k < bins + 15; ++k) {
        const double angle = -2 * std::numbers::pi * k / size;
        splitReal_[k] = k < bins ? static_cast<float>(std::cos(angle)) : 0.0f;
        splitImag_[k] = k < bins ? static_cast<float>(std::sin(angle)) : 0.0f;
    }
}

// Also built for AVX2, chosen at load time: the stages are written for the vectoriser, and
// twice the lanes take a third off the echo canceller's time.
__attribute__((target_clones("avx2", "default"))) void
RealDft640::complexForward(float* real, float* imag, float* scratchReal, float* scratchImag) const {
    radix4<320, 1>(real, imag, scratchReal, scratchImag, stageReal_[0], stageImag_[0]);
    radix4<80, 4>(scratchReal, scratchImag, real, imag, stageReal_[1], stageImag_[1]);
    radix4<20, 16>(real, imag, scratchReal, scratchImag, stageReal_[2], stageImag_[2]);
    radix5(scratchReal, scratchImag, real, imag);
}

// The packing and split passes too: twice the lanes, the same operations in the same order.
__attribute__((target_clones("avx2", "default"))) void
RealDft640::forward(const float* __restrict x, float* __restrict real,
                    float* __restrict imag) const {
    alignas(64) float zr[N], zi[N], sr[N], si[N];
    for (int m = 0; m < N; ++m) {
        zr[m] = x[2 * m];
        zi[m] = x[2 * m + 1];
    }
    complexForward(zr, zi, sr, si);
    // Z = E + i O with E, O the spectra of the even and odd samples; X[k] = E[k] + w^k O[k].
    real[0] = zr[0] + zi[0];
    imag[0] = 0;
    real[N] = zr[0] - zi[0];
    imag[N] = 0;
    const float* __restrict wr = splitReal_;
    const float* __restrict wi = splitImag_;
    for (int k = 1; k < N; ++k) {
        const float a = zr[k], b = zi[k], c = zr[N - k], d = zi[N - k];
        const float er = 0.5f * (a + c), ei = 0.5f * (b - d);
        const float or_ = 0.5f * (b + d), oi = -0.5f * (a - c);
        real[k] = er + wr[k] * or_ - wi[k] * oi;
        imag[k] = ei + wr[k] * oi + wi[k] * or_;
    }
}

__attribute__((target_clones("avx2", "default"))) void
RealDft640::inverse(const float* __restrict real, const float* __restrict imag,
                    float* __restrict x) const {
    // The complex inverse is the forward transform with real and imaginary parts swapped on
    // the way in and out, so zr below holds imaginary parts and zi real parts.
    alignas(64) float zr[N], zi[N], sr[N], si[N];
    zi[0] = real[0] + real[N];
    zr[0] = real[0] - real[N];
    const float* __restrict wr = splitReal_;
    const float* __restrict wi = splitImag_;
    for (int k = 1; k < N; ++k) {
        const float a = real[k], b = imag[k], c = real[N - k], d = imag[N - k];
        const float er = a + c, ei = b - d;
        const float dr = a - c, di = b + d;
        // O = D conj(w^k)
        const float or_ = dr * wr[k] + di * wi[k];
        const float oi = di * wr[k] - dr * wi[k];
        zi[k] = er - oi;
        zr[k] = ei + or_;
    }
    complexForward(zr, zi, sr, si);
    for (int m = 0; m < N; ++m) {
        x[2 * m] = zi[m];
        x[2 * m + 1] = zr[m];
    }
}

} // namespace korvu::audio
