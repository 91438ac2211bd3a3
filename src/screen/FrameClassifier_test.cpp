/*
 * Checks the difference hash bit by bit, then runs short sequences of signatures through the
 * classifier. The hash tests use pictures of 9 × 8 greys, which give 8 neighbouring pairs in each
 * of 8 rows, one for each of the 64 bits. The classifier tests skip pictures and build signatures
 * directly, so that the distance in bits and the number of changed cells can be set separately.
 */
#include "screen/FrameClassifier.h"
#include "screen/FrameHasher.h"
#include "screen/testing/ScreenPictures.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

using Verdict = FrameClassifier::Verdict;
using testing::cellPicture;

// A 9 × 8 picture of one grey per pixel, `scale` pixels a side each.
image::Image hashGrid(const std::vector<double>& greys, int scale = 1) {
    return cellPicture(9, 8, greys, scale);
}

TEST(FrameHasher, BitsRunFromTheTopLeftAndNeedAStrictlyBrighterLeft) {
    // Equal neighbours set no bit, so a flat picture hashes to 0 and one altered pixel shows
    // exactly which pair it belongs to.
    std::vector<double> flat(72, 100);
    struct Case {
        const char* name;
        int x, y;
        double grey;
        std::uint64_t expected;
    };
    // Bits count down from 63 along the rows: the pair at x 2, y 1 is number 1 × 8 + 2 = 10, so
    // bit 53. A brighter pixel is also the right half of the pair before it, which sets nothing.
    // In the bottom row a single grey step, 101 against 100, is enough.
    const Case cases[] = {
        {"top row, first pair: bit 63", 0, 0, 200, 1ull << 63},
        {"top row, darker left: nothing", 0, 0, 50, 0},
        {"bottom row, last pair: bit 0", 7, 7, 101, 1},
        {"the right column is only ever the right of a pair", 8, 3, 200, 0},
        {"second row, third pair", 2, 1, 150, 1ull << (63 - 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> greys = flat;
        greys[static_cast<std::size_t>(c.y * 9 + c.x)] = c.grey;
        const std::uint64_t expected = c.expected;
        EXPECT_EQ(FrameHasher::hash(hashGrid(greys)), expected);
        // The same picture at any size hashes alike.
        EXPECT_EQ(FrameHasher::hash(hashGrid(greys, 40)), expected);
    }
    // Without a strictly brighter left pixel there is no bit, whatever the grey, and an empty
    // picture gives 0 too. The text form is padded to 16 digits. Distance counts differing bits:
    // 1011 and 0001 differ in two.
    EXPECT_EQ(FrameHasher::hash(testing::solid(1280, 720, 77)), 0u);
    EXPECT_EQ(FrameHasher::hash(image::Image()), 0u);
    EXPECT_EQ(FrameHasher::hex(0), "0000000000000000");
    EXPECT_EQ(FrameHasher::hex(0xABCull), "0000000000000abc");
    EXPECT_EQ(FrameHasher::distance(0, ~0ull), 64);
    EXPECT_EQ(FrameHasher::distance(0x1234, 0x1234), 0);
    EXPECT_EQ(FrameHasher::distance(0b1011, 0b0001), 2);
}

TEST(FrameHasher, HashesTheGivenRectangleOrTheWholePicture) {
    std::vector<double> greys(72);
    for (std::size_t i = 0; i < greys.size(); ++i)
        greys[i] = static_cast<double>((i * 37) % 251);
    // The 18 × 16 picture is placed at (5, 7) inside a dark border, so the two hashes agree only
    // if the border is left out.
    image::Canvas canvas(40, 30, {9, 9, 9, 255});
    const image::Image inner = hashGrid(greys, 2);
    for (int y = 0; y < inner.height(); ++y)
        for (int x = 0; x < inner.width(); ++x)
            canvas.set(x + 5, y + 7, inner.pixel(x, y));
    const image::Image picture = std::move(canvas).image();
    EXPECT_EQ(FrameHasher::hash(picture, image::PixelRect{5, 7, 18, 16}), FrameHasher::hash(inner));
    // Rules out a match between two hashes that are merely both 0.
    EXPECT_NE(FrameHasher::hash(inner), 0u);
    // A rectangle outside the picture hashes the whole picture.
    EXPECT_EQ(FrameHasher::hash(picture, image::PixelRect{100, 100, 5, 5}),
              FrameHasher::hash(picture));
}

// The first `changedFromZero` cells get 50, far above the threshold of 12, so that many cells
// differ from an all-zero grid of the same size. The count must not exceed `cells`.
FrameSignature sig(std::uint64_t hash, int changedFromZero = 0, std::size_t cells = 576) {
    FrameSignature s{hash, std::vector<double>(cells, 0.0)};
    for (int i = 0; i < changedFromZero; ++i)
        s.cells[static_cast<std::size_t>(i)] = 50;
    return s;
}

TEST(FrameClassifier, SequencesOfSignatures) {
    const FrameSignature a = sig(0);
    const FrameSignature b = sig(0xFFFFF); // 20 bits from a
    struct Case {
        const char* name;
        std::vector<FrameSignature> frames;
        std::vector<Verdict> expected;
    };
    // A frame after the first needs a matching sample before it to become new, but a return to the
    // kept picture is the same at once. In the strong case the 10 flipped bits lie outside the low
    // 20, which makes 30 from a. In the moderate case 0xFF and 0x0F0F differ in 8 bits, over the
    // limit of 5. With 10 cells against 576 the changed count is 10, and 10 × 64 / 10 gives the
    // distance 64.
    const Case cases[] = {
        {"first frame", {a}, {Verdict::makeNew(64, 576)}},
        {"AA", {a, a}, {Verdict::makeNew(64, 576), Verdict::same()}},
        {"ABB",
         {a, b, b},
         {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::makeNew(20, 0)}},
        {"ABA", {a, b, a}, {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::same()}},
        {"a single-sample picture never becomes new",
         {a, b, sig(0xFFFFF000000)},
         {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::pending()}},
        {"4 bits and 2 cells: same",
         {a, sig(0xF, 2)},
         {Verdict::makeNew(64, 576), Verdict::same()}},
        {"6 bits: not same", {a, sig(0x3F)}, {Verdict::makeNew(64, 576), Verdict::pending()}},
        {"3 cells: not same", {a, sig(0, 3)}, {Verdict::makeNew(64, 576), Verdict::pending()}},
        {"a strong change settles within 12 bits",
         {a, b, sig(0xFFFFF ^ 0x3FF000000)}, // 30 bits from a, 10 from b
         {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::makeNew(30, 0)}},
        {"a moderate change must settle within 5 bits",
         {a, sig(0xFF), sig(0x0F0F)}, // 8 from a, then 8 from the previous sample
         {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::pending()}},
        {"cells decide the distance when they say more",
         {a, sig(0x3F, 300), sig(0x3F, 300)},
         {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::makeNew(33, 300)}},
        {"a grid of another size is never the same",
         {a, sig(0, 0, 10), sig(0, 0, 10)},
         {Verdict::makeNew(64, 576), Verdict::pending(), Verdict::makeNew(64, 10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The classifier carries its kept and previous frames from call to call, so each sequence
        // starts with a fresh one.
        FrameClassifier classifier{ScreenConfig()};
        std::vector<Verdict> got;
        for (const FrameSignature& s : c.frames)
            got.push_back(classifier.classify(s));
        // Stops here on a length mismatch, because the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == c.expected[i])
                << "frame " << i << ": kind " << static_cast<int>(got[i].kind) << " distance "
                << got[i].distance << " cells " << got[i].changedCells;
    }
    // The verdicts alone do not show what was stored. The unsettled b must not replace the kept a,
    // while the previous sample follows the latest frame even when the verdict is same.
    FrameClassifier aba{ScreenConfig()};
    aba.classify(a);
    aba.classify(b);
    aba.classify(a);
    EXPECT_EQ(aba.lastKept, a);
    EXPECT_EQ(aba.previousSample, a);
}

TEST(FrameClassifier, ChangedCellsCountsTheThresholdAndRefusesOtherLengths) {
    // A difference of exactly 12 counts in either direction and 11.9 does not. For unequal lengths
    // the result is the second list's length, so the order of the arguments matters and an empty
    // second list gives 0.
    EXPECT_EQ(FrameClassifier::changedCells({0, 0, 0}, {12, 11.9, -12}, 12), 2);
    EXPECT_EQ(FrameClassifier::changedCells({1, 2}, {1, 2, 3}, 12), 3);
    EXPECT_EQ(FrameClassifier::changedCells({1, 2, 3}, {}, 12), 0);
    // Distance and cell count take part in equality only for new frames; the other kinds compare
    // by kind alone.
    EXPECT_TRUE(Verdict::makeNew(1, 2) == Verdict::makeNew(1, 2));
    EXPECT_FALSE(Verdict::makeNew(1, 2) == Verdict::makeNew(1, 3));
    EXPECT_TRUE(Verdict::same() == Verdict::same());
    EXPECT_FALSE(Verdict::same() == Verdict::pending());
}

} // namespace
} // namespace korvu::screen
