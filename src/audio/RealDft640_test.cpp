/*
 * Checks the fast transform against a plain double-precision DFT summed term by term. Each
 * parameterised test builds a seeded signal, computes the expected values with directDft and
 * compares them within a tolerance scaled to the largest expected magnitude. The last test stands
 * apart: it compares two inverse results with each other, bit for bit in effect.
 */
#include "audio/RealDft640.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace korvu::audio {
namespace {

constexpr int size = RealDft640::size;
constexpr int bins = RealDft640::bins;

// With sign -1 this is the forward transform, with +1 the inverse without the 1/640 factor, so
// applying both returns 640 times the input.
std::vector<std::complex<double>> directDft(const std::vector<std::complex<double>>& x, int sign) {
    std::vector<std::complex<double>> out(size);
    for (int k = 0; k < size; ++k) {
        std::complex<double> sum = 0;
        for (int n = 0; n < size; ++n) {
            // Reducing k n modulo 640 in integers keeps the angle below one turn, so large
            // products cost no precision: k = n = 639 gives 408321, which reduces to 1.
            const double angle =
                sign * 2 * std::numbers::pi * ((std::int64_t{k} * n) % size) / size;
            sum += x[n] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// The signals the canceller transforms: full blocks, blocks with a zero half, and spikes.
enum class Shape { noise, firstHalfZero, secondHalfZero, impulseAt0, impulseAt1, alternating };

// The fixed seed makes every run see the same values. Only the noise shapes draw from the
// generator, and firstHalfZero draws its first value at n = 320.
std::vector<float> makeSignal(Shape shape, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(size, 0.0f);
    for (int n = 0; n < size; ++n) {
        switch (shape) {
        case Shape::noise:
            x[n] = uniform(random);
            break;
        case Shape::firstHalfZero:
            x[n] = n < size / 2 ? 0.0f : uniform(random);
            break;
        case Shape::secondHalfZero:
            x[n] = n < size / 2 ? uniform(random) : 0.0f;
            break;
        case Shape::impulseAt0:
            x[n] = n == 0 ? 1.0f : 0.0f;
            break;
        // An odd-indexed spike lands in the imaginary input of the packed complex transform. Its
        // spectrum has magnitude 1 in every bin with a turning phase, so an error in a split
        // twiddle shows directly.
        case Shape::impulseAt1:
            x[n] = n == 1 ? 1.0f : 0.0f;
            break;
        // All the energy falls in bin 320, where the sum is 640 x 0.5 = 320. The other bins must
        // cancel to nearly zero.
        case Shape::alternating:
            x[n] = n % 2 ? -0.5f : 0.5f;
            break;
        }
    }
    return x;
}

class RealDft640Test : public testing::TestWithParam<Shape> {};

TEST_P(RealDft640Test, ForwardMatchesDirectDft) {
    const auto x = makeSignal(GetParam(), 7);
    std::vector<std::complex<double>> input(x.begin(), x.end());
    const auto expected = directDft(input, -1);
    // Float rounding error grows with the size of the values, so the tolerance follows the largest
    // bin. The small floor keeps it above zero.
    double scale = 1e-9;
    for (const auto& v : expected)
        scale = std::max(scale, std::abs(v));

    std::vector<float> real(bins), imag(bins);
    RealDft640::shared().forward(x.data(), real.data(), imag.data());
    for (int k = 0; k < bins; ++k) {
        EXPECT_NEAR(real[k], expected[k].real(), 2e-6 * scale) << "bin " << k;
        EXPECT_NEAR(imag[k], expected[k].imag(), 2e-6 * scale) << "bin " << k;
    }
}

TEST_P(RealDft640Test, InverseMatchesDirectUnnormalisedInverse) {
    // A Hermitian spectrum made from the signal, as the canceller's filters are.
    const auto x = makeSignal(GetParam(), 11);
    std::vector<std::complex<double>> input(x.begin(), x.end());
    const auto spectrum = directDft(input, -1);
    const auto expected = directDft(spectrum, +1);
    double scale = 1e-9;
    for (const auto& v : expected)
        scale = std::max(scale, std::abs(v));

    std::vector<float> real(bins), imag(bins), out(size);
    for (int k = 0; k < bins; ++k) {
        real[k] = static_cast<float>(spectrum[k].real());
        imag[k] = static_cast<float>(spectrum[k].imag());
    }
    RealDft640::shared().inverse(real.data(), imag.data(), out.data());
    for (int n = 0; n < size; ++n) {
        EXPECT_NEAR(out[n], expected[n].real(), 2e-6 * scale) << "sample " << n;
        // This ties the result to the input itself and pins the factor 640. For a unit impulse the
        // peak is 640 and the tolerance about 0.00128.
        EXPECT_NEAR(out[n], 640.0 * x[n], 2e-6 * scale) << "sample " << n;
    }
}

// Each TEST_P above runs once per value listed here, so a new Shape is tested only when it is
// added to this list too.
INSTANTIATE_TEST_SUITE_P(Shapes, RealDft640Test,
                         testing::Values(Shape::noise, Shape::firstHalfZero, Shape::secondHalfZero,
                                         Shape::impulseAt0, Shape::impulseAt1, Shape::alternating));

TEST(RealDft640, InverseIgnoresImaginaryPartsOfTheRealBins) {
    // Those parts only reach the imaginary part of the complex inverse, which is dropped.
    const auto x = makeSignal(Shape::noise, 3);
    std::vector<float> real(bins), imag(bins), plain(size), disturbed(size);
    RealDft640::shared().forward(x.data(), real.data(), imag.data());
    RealDft640::shared().inverse(real.data(), imag.data(), plain.data());
    imag[0] = 5.0f;
    imag[bins - 1] = -3.0f;
    RealDft640::shared().inverse(real.data(), imag.data(), disturbed.data());
    // Exact equality is right here: inverse never reads the two changed values, so both calls do
    // the same arithmetic.
    EXPECT_EQ(plain, disturbed);
}

} // namespace
} // namespace korvu::audio
