#include "core/image/Image.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvu::image {

namespace {

// The source pixels one output pixel of an area-averaging scale covers along one axis, with
// the share of the output pixel each covers.
struct Span {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Span> areaSpans(int source, int target) {
    std::vector<Span> spans(static_cast<std::size_t>(target));
    const double scale = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
        const double from = i * scale;
        const double to = (i + 1) * scale;
        const int first = std::clamp(static_cast<int>(std::floor(from)), 0, source - 1);
        const int last = std::clamp(static_cast<int>(std::ceil(to)) - 1, first, source - 1);
        Span& span = spans[static_cast<std::size_t>(i)];
        span.first = first;
        for (int s = first; s <= last; ++s) {
            const double overlap = std::min<double>(s + 1, to) - std::max<double>(s, from);
            span.weights.push_back(static_cast<float>(std::max(0.0, overlap) / scale));
        }
    }
    return spans;
}

// The spans in fixed point: output i uses taps begin[i] .. begin[i + 1], whose weights (in
// 1/2^bits) sum to exactly 2^bits.
struct Taps {
    std::vector<int> begin;
    std::vector<int> source;
    std::vector<std::int32_t> weight;
    int width = 0; // the most taps of one output; every output is padded to it with weight 0
};

Taps fixedTaps(int source, int target, int bits) {
    const std::int32_t one = 1 << bits;
    Taps taps;
    taps.begin.push_back(0);
    for (const Span& span : areaSpans(source, target)) {
        const std::size_t first = taps.weight.size();
        std::int32_t total = 0;
        std::size_t heaviest = first;
        for (std::size_t k = 0; k < span.weights.size(); ++k) {
            const auto w = static_cast<std::int32_t>(std::lround(span.weights[k] * one));
            taps.source.push_back(span.first + static_cast<int>(k));
            taps.weight.push_back(w);
            total += w;
            if (w > taps.weight[heaviest])
                heaviest = first + k;
        }
        taps.weight[heaviest] += one - total;
        taps.begin.push_back(static_cast<int>(taps.weight.size()));
        taps.width = std::max(taps.width, static_cast<int>(span.weights.size()));
    }
    return taps;
}

// The same taps, each output padded to `taps.width` (repeating its last source at weight 0),
// so a loop can take a fixed number per output.
Taps padded(const Taps& taps) {
    Taps out;
    out.width = taps.width;
    out.begin.push_back(0);
    for (std::size_t i = 0; i + 1 < taps.begin.size(); ++i) {
        const int from = taps.begin[i], to = taps.begin[i + 1];
        for (int t = from; t < to; ++t) {
            out.source.push_back(taps.source[static_cast<std::size_t>(t)]);
            out.weight.push_back(taps.weight[static_cast<std::size_t>(t)]);
        }
        for (int t = to - from; t < taps.width; ++t) {
            out.source.push_back(taps.source[static_cast<std::size_t>(to - 1)]);
            out.weight.push_back(0);
        }
        out.begin.push_back(static_cast<int>(out.weight.size()));
    }
    return out;
}

// Row weights in 1/256ths: a weighted sum of bytes then fits 16 bits, which the vector units
// multiply natively.
constexpr int rowBits = 8;
// Column weights in 1/2^14ths: halved row sums (at most 32,640) times weights summing to 2^14
// fit a signed 32-bit sum, and the pairs of 16-bit products are one multiply-add.
constexpr int columnBits = 14;
constexpr int outputShift = rowBits - 1 + columnBits;

// acc = half the weighted sum of `count` source rows of n bytes (at most 32,640, a signed
// 16-bit value). Built for AVX2 too, chosen at load time: the loops are plain enough for the
// optimiser to widen, and the common two and three rows are summed in one pass.
__attribute__((target_clones("avx2", "default"))) void
weightedRows(const std::uint8_t* const* sources, const std::int32_t* weights, int count,
             std::size_t n, std::uint16_t* __restrict acc) {
    const std::uint8_t* __restrict a = sources[0];
    const auto wa = static_cast<std::uint16_t>(weights[0]);
    if (count == 1) {
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(wa * a[i]) >> 1;
        return;
    }
    const std::uint8_t* __restrict b = sources[1];
    const auto wb = static_cast<std::uint16_t>(weights[1]);
    if (count == 2) {
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i]) >> 1;
        return;
    }
    const std::uint8_t* __restrict c = sources[2];
    const auto wc = static_cast<std::uint16_t>(weights[2]);
    if (count == 3) {
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i] + wc * c[i]) >> 1;
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        acc[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i] + wc * c[i]);
    for (int t = 3; t < count; ++t) {
        const std::uint8_t* __restrict src = sources[t];
        const auto w = static_cast<std::uint16_t>(weights[t]);
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(acc[i] + w * src[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
        acc[i] = static_cast<std::uint16_t>(acc[i] >> 1);
}

// One output row from the halved row sum `acc` (four channels a source pixel, in 1/128ths).
// The taps come in pairs (padded with a zero weight), each pair's two weights packed in one
// 32-bit word, low half first; `fixed` pairs an output, 0: as the taps say.
template <int fixed>
void columnPass(const std::uint16_t* __restrict acc, const Taps& columns,
                const std::vector<std::uint32_t>& pairWeights, int width,
                std::uint8_t* __restrict dst) {
    const int* source = columns.source.data();
    const int pairs = fixed ? fixed : columns.width / 2;
#if defined(__SSE2__)
    const auto pixelAt = [acc](int s) {
        return _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(acc + static_cast<std::size_t>(s) * 4));
    };
    const __m128i half = _mm_set1_epi32(1 << (outputShift - 1));
    const auto pixel = [&](int x) {
        __m128i sum = half;
        for (int p = 0; p < pairs; ++p) {
            const int t = (x * pairs + p) * 2;
            const __m128i both = _mm_unpacklo_epi16(pixelAt(source[t]), pixelAt(source[t + 1]));
            const __m128i w =
                _mm_set1_epi32(static_cast<int>(pairWeights[static_cast<std::size_t>(t / 2)]));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(both, w));
        }
        return _mm_srai_epi32(sum, outputShift);
    };
    int x = 0;
    for (; x + 1 < width; x += 2) {
        const __m128i two = _mm_packs_epi32(pixel(x), pixel(x + 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(x) * 4),
                         _mm_packus_epi16(two, two));
    }
    if (x < width) {
        const __m128i one = _mm_packs_epi32(pixel(x), pixel(x));
        const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(one, one));
        std::memcpy(dst + static_cast<std::size_t>(x) * 4, &packed, 4);
    }
#else
    for (int x = 0; x < width; ++x) {
        std::int32_t sum[4] = {0, 0, 0, 0};
        for (int t = x * pairs * 2; t < (x + 1) * pairs * 2; ++t) {
            const std::uint16_t* p = acc + static_cast<std::size_t>(source[t]) * 4;
            const std::int32_t w = columns.weight[static_cast<std::size_t>(t)];
            for (int ch = 0; ch < 4; ++ch)
                sum[ch] += w * p[ch];
        }
        for (int ch = 0; ch < 4; ++ch)
            dst[x * 4 + ch] = static_cast<std::uint8_t>(
                std::min((sum[ch] + (1 << (outputShift - 1))) >> outputShift, 255));
    }
#endif
}

// Pixel positions of the evenly spread samples of each cell along one axis: `count` cells over
// `length` pixels, at most `most` samples a cell. Returns the positions, cell after cell, and
// the number of samples of each cell.
void samplePositions(int length, int count, int most, std::vector<int>& positions,
                     std::vector<int>& perCell) {
    positions.clear();
    perCell.assign(static_cast<std::size_t>(count), 0);
    const double cell = static_cast<double>(length) / count;
    for (int c = 0; c < count; ++c) {
        const double from = c * cell;
        const int n = std::clamp(static_cast<int>(std::ceil(cell - 1e-9)), 1, std::max(most, 1));
        for (int i = 0; i < n; ++i) {
            const double at = from + (i + 0.5) * cell / n;
            positions.push_back(std::clamp(static_cast<int>(std::floor(at)), 0, length - 1));
        }
        perCell[static_cast<std::size_t>(c)] = n;
    }
}

// Adds to `sums` the fixed-weight grey, as Image::grey gives it, of the pixels of one row at
// `xs`. A pixel is read as one 32-bit word, R in its low byte; built for AVX2 too, where the
// weighting runs eight pixels at a time.
__attribute__((target_clones("avx2", "default"))) void
addSampledGreys(const std::uint8_t* line, const int* __restrict xs, std::size_t count,
                std::uint32_t* __restrict sums) {
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t p;
        std::memcpy(&p, line + static_cast<std::size_t>(xs[k]) * 4, 4);
        sums[k] +=
            (77u * (p & 0xffu) + 150u * ((p >> 8) & 0xffu) + 29u * ((p >> 16) & 0xffu) + 128u) >> 8;
    }
}

} // namespace

// The grey cell means of a picture fed its sampled rows top to bottom, so a pass that reads
// every row anyway (a downscale) can take them while they are in the cache.
class GreyCells {
public:
    GreyCells(int width, int height, int columns, int rows, int samplesPerAxis)
        : columns_(columns), rows_(rows), means_(static_cast<std::size_t>(std::max(columns, 0)) *
                                                     static_cast<std::size_t>(std::max(rows, 0)),
                                                 0.0) {
        if (width <= 0 || height <= 0 || columns <= 0 || rows <= 0)
            return;
        samplePositions(width, columns, samplesPerAxis, xs_, xCount_);
        samplePositions(height, rows, samplesPerAxis, ys_, yCount_);
        sums_.assign(xs_.size(), 0u);
    }

    // The picture row to sample next; none once every cell is done.
    std::optional<int> nextRow() const {
        if (at_ >= ys_.size())
            return std::nullopt;
        return ys_[at_];
    }

    // Takes the row nextRow() names.
    void sample(const std::uint8_t* line) {
        addSampledGreys(line, xs_.data(), xs_.size(), sums_.data());
        ++at_;
        if (++rowSamples_ < yCount_[static_cast<std::size_t>(row_)])
            return;
        // The cell row is complete: each cell's mean, rounded half up as std::round does.
        std::size_t xAt = 0;
        for (int c = 0; c < columns_; ++c) {
            const int across = xCount_[static_cast<std::size_t>(c)];
            std::uint32_t sum = 0;
            for (int j = 0; j < across; ++j)
                sum += sums_[xAt + static_cast<std::size_t>(j)];
            xAt += static_cast<std::size_t>(across);
            const std::uint32_t n =
                static_cast<std::uint32_t>(across) * static_cast<std::uint32_t>(rowSamples_);
            means_[static_cast<std::size_t>(row_) * columns_ + c] = (2 * sum + n) / (2 * n);
        }
        std::fill(sums_.begin(), sums_.end(), 0u);
        rowSamples_ = 0;
        ++row_;
    }

    std::vector<double> means() && { return std::move(means_); }

private:
    int columns_, rows_;
    std::vector<double> means_;
    std::vector<int> xs_, ys_, xCount_, yCount_;
    std::vector<std::uint32_t> sums_;
    std::size_t at_ = 0;
    int row_ = 0;
    int rowSamples_ = 0;
};

namespace {

// Scales whose lengths stand in a small whole ratio (3840 to 1280 is 3:1, 1920 to 1280 is
// 3:2): each output then takes whole shares of its source pixels, so the area average is an
// exact integer sum divided once, and the columns reduce to a few fixed adds.
struct Ratio {
    int source = 0; // this many source pixels make...
    int target = 0; // ...this many outputs
};

std::optional<Ratio> exactRatio(int source, int target) {
    const int common = std::gcd(source, target);
    const Ratio r{source / common, target / common};
    constexpr Ratio known[] = {{2, 1}, {3, 1}, {4, 1}, {3, 2}};
    for (const Ratio& k : known)
        if (k.source == r.source && k.target == r.target)
            return r;
    return std::nullopt;
}

// Output i covers [i p, (i + 1) p) in 1/q of a source pixel, source pixel s covers
// [s q, (s + 1) q): the overlaps are whole and sum to p.
struct WholeTaps {
    std::vector<int> begin{0};
    std::vector<int> source;
    std::vector<std::uint16_t> weight;
};

WholeTaps wholeTaps(int target, Ratio r) {
    WholeTaps taps;
    for (int i = 0; i < target; ++i) {
        const int from = i * r.source, to = from + r.source;
        for (int s = from / r.target; s * r.target < to; ++s) {
            const int overlap = std::min((s + 1) * r.target, to) - std::max(s * r.target, from);
            taps.source.push_back(s);
            taps.weight.push_back(static_cast<std::uint16_t>(overlap));
        }
        taps.begin.push_back(static_cast<int>(taps.source.size()));
    }
    return taps;
}

// A sum of at most 255 × 16 divided by d (the product of the axes' source counts, at most 16)
// and rounded, as one 16-bit multiply keeping the high half.
constexpr std::uint16_t reciprocal(int d) {
    return static_cast<std::uint16_t>((65536 + d - 1) / d);
}

constexpr bool reciprocalIsExact(int d) {
    for (int sum = 0; sum <= 255 * d; ++sum)
        if (((sum + d / 2) * reciprocal(d)) >> 16 != (sum + d / 2) / d)
            return false;
    return true;
}
static_assert(reciprocalIsExact(4) && reciprocalIsExact(6) && reciprocalIsExact(8) &&
              reciprocalIsExact(9) && reciprocalIsExact(12) && reciprocalIsExact(16));

// acc = the sum of `count` source rows of n bytes, each times its whole weight. Built for
// AVX2 too, chosen at load time.
__attribute__((target_clones("avx2", "default"))) void
summedRows(const std::uint8_t* const* sources, const std::uint16_t* weights, int count,
           std::size_t n, std::uint16_t* __restrict acc) {
    const std::uint8_t* __restrict a = sources[0];
    const std::uint16_t wa = weights[0];
    if (count == 1) {
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(wa * a[i]);
        return;
    }
    const std::uint8_t* __restrict b = sources[1];
    const std::uint16_t wb = weights[1];
    if (count == 2) {
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i]);
        return;
    }
    const std::uint8_t* __restrict c = sources[2];
    const std::uint16_t wc = weights[2];
    if (count == 3) {
        for (std::size_t i = 0; i < n; ++i)
            acc[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i] + wc * c[i]);
        return;
    }
    const std::uint8_t* __restrict d = sources[3];
    const std::uint16_t wd = weights[3];
    for (std::size_t i = 0; i < n; ++i)
        acc[i] = static_cast<std::uint16_t>(wa * a[i] + wb * b[i] + wc * c[i] + wd * d[i]);
}

// One output row from the weighted row sum `acc` (four channels a source pixel).
void summedColumns(const std::uint16_t* __restrict acc, Ratio across, const WholeTaps& columns,
                   int divisor, int width, std::uint8_t* __restrict dst) {
    const std::uint16_t scale = reciprocal(divisor);
    int x = 0;
#if defined(__SSE2__)
    // Four outputs at a time, from whole groups of source pixels; a register holds two pixels.
    const auto at = [](const std::uint16_t* p, int pixel) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pixel * 4));
    };
    const auto lows = [](__m128i u, __m128i v) { return _mm_unpacklo_epi64(u, v); };
    const auto highs = [](__m128i u, __m128i v) { return _mm_unpackhi_epi64(u, v); };
    const __m128i half = _mm_set1_epi16(static_cast<std::int16_t>(divisor / 2));
    const __m128i factor = _mm_set1_epi16(static_cast<std::int16_t>(scale));
    const auto divided = [&](__m128i sum) {
        return _mm_mulhi_epu16(_mm_add_epi16(sum, half), factor);
    };
    const int key = across.source * 4 + across.target;
    for (; x + 4 <= width; x += 4) {
        const std::uint16_t* p = acc + static_cast<std::size_t>(x / across.target) *
                                           static_cast<std::size_t>(across.source) * 4;
        __m128i first, second;
        switch (key) {
        case 2 * 4 + 1: { // a b | c d -> a+b, c+d
            first = _mm_add_epi16(lows(at(p, 0), at(p, 2)), highs(at(p, 0), at(p, 2)));
            second = _mm_add_epi16(lows(at(p, 4), at(p, 6)), highs(at(p, 4), at(p, 6)));
            break;
        }
        case 3 * 4 + 1: { // a b c | d e f -> a+b+c, d+e+f
            const auto three = [&](int o) {
                const __m128i u = at(p, o), v = at(p, o + 2), w = at(p, o + 4);
                return _mm_add_epi16(_mm_add_epi16(lows(u, w), highs(u, w)), v);
            };
            first = three(0);
            second = three(6);
            break;
        }
        case 4 * 4 + 1: { // a b c d | e f g h -> a+b+c+d, e+f+g+h
            const auto four = [&](int o) {
                const __m128i u = _mm_add_epi16(at(p, o), at(p, o + 2));
                const __m128i v = _mm_add_epi16(at(p, o + 4), at(p, o + 6));
                return _mm_add_epi16(lows(u, v), highs(u, v));
            };
            first = four(0);
            second = four(8);
            break;
        }
        default: { // 3:2, a b c -> 2a+b, b+2c
            const __m128i u = at(p, 0), v = at(p, 2), w = at(p, 4);
            const __m128i ends = lows(u, v), ends2 = highs(v, w);
            first = _mm_add_epi16(_mm_add_epi16(ends, ends), highs(u, u));
            second = _mm_add_epi16(_mm_add_epi16(ends2, ends2), lows(w, w));
            break;
        }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(x) * 4),
                         _mm_packus_epi16(divided(first), divided(second)));
    }
#endif
    for (; x < width; ++x) {
        unsigned sum[4] = {0, 0, 0, 0};
        for (int t = columns.begin[static_cast<std::size_t>(x)];
             t < columns.begin[static_cast<std::size_t>(x) + 1]; ++t) {
            const std::uint16_t* pixel =
                acc + static_cast<std::size_t>(columns.source[static_cast<std::size_t>(t)]) * 4;
            for (int ch = 0; ch < 4; ++ch)
                sum[ch] += columns.weight[static_cast<std::size_t>(t)] * pixel[ch];
        }
        for (int ch = 0; ch < 4; ++ch)
            dst[x * 4 + ch] = static_cast<std::uint8_t>((sum[ch] + divisor / 2) * scale >> 16);
    }
}

} // namespace

// The picture scaled to width × height (another size than its own), feeding `cells` each of
// its sampled rows right after the scale has read it.
Image scaledFeeding(const Image& source, int width, int height, GreyCells& cells) {
    const auto feedUpTo = [&](int last) {
        for (std::optional<int> y = cells.nextRow(); y && *y <= last; y = cells.nextRow())
            cells.sample(source.row(*y));
    };
    const int sourceWidth = source.width(), sourceHeight = source.height();
    const auto row = [&source](int y) { return source.row(y); };
    const std::optional<Ratio> across = exactRatio(sourceWidth, width);
    const std::optional<Ratio> down = exactRatio(sourceHeight, height);
    if (across && down) {
        const WholeTaps rows = wholeTaps(height, *down);
        const WholeTaps columns = wholeTaps(width, *across);
        const int divisor = across->source * down->source;
        const std::size_t sourceRow = static_cast<std::size_t>(sourceWidth) * 4;
        std::vector<std::uint16_t> summed(sourceRow);
        auto [picture, out] = Image::unfilled(width, height);
        const std::uint8_t* sources[4];
        for (int y = 0; y < height; ++y) {
            const int from = rows.begin[static_cast<std::size_t>(y)];
            const int to = rows.begin[static_cast<std::size_t>(y) + 1];
            for (int t = from; t < to; ++t)
                sources[t - from] = row(rows.source[static_cast<std::size_t>(t)]);
            summedRows(sources, rows.weight.data() + from, to - from, sourceRow, summed.data());
            summedColumns(summed.data(), *across, columns, divisor, width,
                          out + static_cast<std::size_t>(y) * width * 4);
            feedUpTo(rows.source[static_cast<std::size_t>(to) - 1]);
        }
        feedUpTo(sourceHeight - 1);
        return std::move(picture);
    }
    // Both axes in fixed point, each output's weights summing to exactly one; within a grey
    // level of exact area averaging. Rows first, on whole source rows, then the columns of
    // that sum.
    const Taps rows = fixedTaps(sourceHeight, height, rowBits);
    Taps columns = fixedTaps(sourceWidth, width, columnBits);
    columns.width += columns.width % 2;
    columns = padded(columns);
    std::vector<std::uint32_t> pairWeights(columns.weight.size() / 2);
    for (std::size_t i = 0; i < pairWeights.size(); ++i)
        pairWeights[i] = static_cast<std::uint32_t>(columns.weight[2 * i]) |
                         static_cast<std::uint32_t>(columns.weight[2 * i + 1]) << 16;

    const std::size_t sourceRow = static_cast<std::size_t>(sourceWidth) * 4;
    std::vector<std::uint16_t> vertical(sourceRow);
    std::vector<const std::uint8_t*> sources;
    auto [picture, out] = Image::unfilled(width, height);
    for (int y = 0; y < height; ++y) {
        const int from = rows.begin[static_cast<std::size_t>(y)];
        const int to = rows.begin[static_cast<std::size_t>(y) + 1];
        sources.clear();
        for (int t = from; t < to; ++t)
            sources.push_back(row(rows.source[static_cast<std::size_t>(t)]));
        weightedRows(sources.data(), rows.weight.data() + from, to - from, sourceRow,
                     vertical.data());
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * width * 4;
        if (columns.width == 2)
            columnPass<1>(vertical.data(), columns, pairWeights, width, dst);
        else if (columns.width == 4)
            columnPass<2>(vertical.data(), columns, pairWeights, width, dst);
        else
            columnPass<0>(vertical.data(), columns, pairWeights, width, dst);
        feedUpTo(rows.source[static_cast<std::size_t>(to) - 1]);
    }
    feedUpTo(sourceHeight - 1);
    return std::move(picture);
}

PixelRect PixelRect::intersection(const PixelRect& other) const {
    const int left = std::max(x, other.x);
    const int top = std::max(y, other.y);
    const int right = std::min(x + width, other.x + other.width);
    const int bottom = std::min(y + height, other.y + other.height);
    if (right <= left || bottom <= top)
        return {left, top, 0, 0};
    return {left, top, right - left, bottom - top};
}

Image Image::fromRGBA(int width, int height, std::vector<std::uint8_t> pixels) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("an image needs a positive size");
    if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        throw std::invalid_argument("the pixels do not match the image's size");
    Image image;
    const auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
    image.data_ = std::shared_ptr<const std::uint8_t[]>(held, held->data());
    image.stride_ = static_cast<std::size_t>(width) * 4;
    image.width_ = width;
    image.height_ = height;
    return image;
}

std::pair<Image, std::uint8_t*> Image::unfilled(int width, int height) {
    // A scale writes every byte; zeroing megabytes first would cost as much as a column pass.
    auto pixels = std::make_shared_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* out = pixels.get();
    Image image;
    image.data_ = std::move(pixels);
    image.stride_ = static_cast<std::size_t>(width) * 4;
    image.width_ = width;
    image.height_ = height;
    return {std::move(image), out};
}

Rgba Image::pixel(int x, int y) const {
    const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::optional<Image> Image::cropped(const PixelRect& rect) const {
    const PixelRect inside = rect.intersection(bounds());
    if (isEmpty() || inside.isEmpty())
        return std::nullopt;
    Image part = *this;
    part.offset_ = offset_ + static_cast<std::size_t>(inside.y) * stride_ +
                   static_cast<std::size_t>(inside.x) * 4;
    part.width_ = inside.width;
    part.height_ = inside.height;
    return part;
}

Image Image::resampled(int width, int height) const {
    return resampledWithGreyCellMeans(width, height, 0, 0, 0).picture;
}

Image::Resampled Image::resampledWithGreyCellMeans(int width, int height, int columns, int rows,
                                                   int samplesPerAxis) const {
    if (width <= 0 || height <= 0 || isEmpty())
        throw std::invalid_argument("resampling needs positive sizes");
    if (width == width_ && height == height_)
        return {*this, greyCellMeans(columns, rows, samplesPerAxis)};
    GreyCells cells(width_, height_, columns, rows, samplesPerAxis);
    Image picture = scaledFeeding(*this, width, height, cells);
    return {std::move(picture), std::move(cells).means()};
}

std::vector<double> Image::greyCellMeans(int columns, int rows, int samplesPerAxis) const {
    GreyCells cells(width_, height_, columns, rows, samplesPerAxis);
    while (const std::optional<int> y = cells.nextRow())
        cells.sample(row(*y));
    return std::move(cells).means();
}

std::vector<std::uint8_t> Image::packedRGBA() const {
    std::vector<std::uint8_t> out;
    if (isEmpty())
        return out;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    out.resize(rowBytes * height_);
    for (int y = 0; y < height_; ++y)
        std::memcpy(out.data() + y * rowBytes, row(y), rowBytes);
    return out;
}

bool Image::samePixels(const Image& other) const {
    if (width_ != other.width_ || height_ != other.height_)
        return false;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y)
        if (std::memcmp(row(y), other.row(y), rowBytes) != 0)
            return false;
    return true;
}

Canvas::Canvas(int width, int height, Rgba fill) : width_(width), height_(height) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("a canvas needs a positive size");
    pixels_.resize(static_cast<std::size_t>(width) * height * 4);
    this->fill({0, 0, width, height}, fill);
}

void Canvas::fill(const PixelRect& rect, Rgba colour) {
    const PixelRect inside = rect.intersection({0, 0, width_, height_});
    for (int y = inside.y; y < inside.y + inside.height; ++y)
        for (int x = inside.x; x < inside.x + inside.width; ++x)
            set(x, y, colour);
}

void Canvas::set(int x, int y, Rgba colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    std::uint8_t* p = pixels_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    p[3] = colour.a;
}

Image Canvas::image() && {
    return Image::fromRGBA(width_, height_, std::move(pixels_));
}

} // namespace korvu::image
