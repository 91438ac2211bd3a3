/*
 * Renders the fixture sequences into temporary folders and reads the files back as raw bytes or
 * decoded pixels. Two helpers reduce pictures to a few numbers: the box around the pixels that
 * changed between two frames, and the outermost dark columns in a band of rows. The tests compare
 * those numbers with ranges a few pixels wide instead of with stored pictures. Each test makes and
 * renders its own folder, so none depends on another having run.
 */
#include "app/ScreenFixtures.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/ImageCodec.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

namespace fs = std::filesystem;
using image::Image;

image::Image picture(const fs::path& file) {
    return image::ImageCodec::decode(Files::readRegularFile(file));
}

// The bounding box (x0, y0, x1, y1, from the top left, ends excluded) of the pixels that differ.
std::optional<std::array<int, 4>> difference(const Image& a, const Image& b) {
    // Stays empty when no pixel differs, so callers read it as a yes or no for "same picture". The
    // loops take their bounds from `a` alone, so both pictures must have the same size.
    std::optional<std::array<int, 4>> box;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!(a.pixel(x, y) == b.pixel(x, y))) {
                // The first differing pixel seeds a box of one pixel, and later ones stretch it.
                // If (5, 2) and then (3, 4) differ, the box goes from {5, 2, 6, 3} to {3, 2, 6,
                // 5}.
                if (!box)
                    box = std::array<int, 4>{x, y, x + 1, y + 1};
                (*box)[0] = std::min((*box)[0], x);
                (*box)[1] = std::min((*box)[1], y);
                (*box)[2] = std::max((*box)[2], x + 1);
                (*box)[3] = std::max((*box)[3], y + 1);
            }
    return box;
}

// The columns, left and right, between which a band of rows holds ink on white.
std::pair<int, int> inkColumns(const Image& p, int top, int bottom) {
    // The start values are inverted, so a band without ink returns {width, -1}. Unlike the box
    // above, the right column returned here is itself an ink column.
    int left = p.width(), right = -1;
    // The row `bottom` is excluded. Only the red channel is read, and values from 128 up count as
    // paper, which leaves the faint edges of letters out.
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < p.width(); ++x)
            if (p.pixel(x, y).r < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

TEST(ScreenFixtures, RendersEightSequencesOfSixFramesAndAgainTheSame) {
    TemporaryFolder folder("korvu-fixtures-");
    // Neither "new" nor "fx" exists yet, so this also shows that missing parent folders are made.
    const std::map<std::string, int> counts = ScreenFixtures::render(folder.path() / "new" / "fx");
    const std::map<std::string, int> expected = {
        {"en-deck", 6},           {"ar-deck", 6},
        {"bilingual-deck", 6},    {"spreadsheet", 6},
        {"diagram-few-words", 6}, {"notification-popup", 6},
        {"cursor-only", 6},       {"scroll", 6}};
    EXPECT_EQ(counts, expected);
    std::size_t files = 0;
    for (const fs::directory_entry& sequence : fs::directory_iterator(folder.path() / "new" / "fx"))
        for (const fs::directory_entry& frame : fs::directory_iterator(sequence.path())) {
            ++files;
            const std::string name = frame.path().filename().string();
            // "frame-0" has 7 characters and ".png" has 4, so a length of 12 leaves exactly one
            // for the frame's number.
            EXPECT_TRUE(name.size() == 12 && name.starts_with("frame-0") && name.ends_with(".png"))
                << name;
            const Image p = picture(frame.path());
            EXPECT_EQ(p.width(), 1280);
            EXPECT_EQ(p.height(), 720);
        }
    // Eight folders of six files; counting on disk also catches files that the returned map does
    // not mention.
    EXPECT_EQ(files, 48u);
    // The bytes are kept before the second run writes into the same folder. That run must accept
    // existing files and produce identical PNG data, not just equal pixels.
    const std::string before =
        Files::readRegularFile(folder.path() / "new" / "fx" / "scroll" / "frame-06.png");
    EXPECT_EQ(ScreenFixtures::render(folder.path() / "new" / "fx"), expected);
    EXPECT_EQ(Files::readRegularFile(folder.path() / "new" / "fx" / "scroll" / "frame-06.png"),
              before);
}

TEST(ScreenFixtures, FramesDifferOnlyWhereTheirRecipesSay) {
    TemporaryFolder folder("korvu-fixtures-");
    ScreenFixtures::render(folder.path());
    // The "0" is part of the fixed text, so `n` must be a single digit.
    const auto frame = [&](const std::string& sequence, int n) {
        return picture(folder.path() / sequence / ("frame-0" + std::to_string(n) + ".png"));
    };
    // Pairs shown twice are the same picture.
    for (const char* sequence : {"en-deck", "ar-deck", "scroll", "notification-popup"})
        for (int n : {1, 3, 5})
            EXPECT_FALSE(difference(frame(sequence, n), frame(sequence, n + 1))) << sequence << n;
    // Guards the loop above, which would also pass if every frame of a sequence were the same.
    EXPECT_TRUE(difference(frame("en-deck", 2), frame("en-deck", 3)));
    // The pointer moves and nothing else: the change lies within reach of both pointers.
    const int pointers[6][2] = {{300, 200}, {520, 260}, {760, 330},
                                {980, 410}, {640, 500}, {400, 560}};
    // Frames count from 1 and the table from 0, so frame n belongs to entry n - 1. The loop ends
    // at 5 because it also reads frame n + 1.
    for (int n = 1; n < 6; ++n) {
        const auto box = difference(frame("cursor-only", n), frame("cursor-only", n + 1));
        ASSERT_TRUE(box);
        const int* a = pointers[n - 1];
        const int* b = pointers[n];
        // For n = 1 the pointers are (300, 200) and (520, 260), so the box must lie within x 298
        // to 534 and y 198 to 280.
        EXPECT_GE((*box)[0], std::min(a[0], b[0]) - 2);
        EXPECT_GE((*box)[1], std::min(a[1], b[1]) - 2);
        EXPECT_LE((*box)[2], std::max(a[0], b[0]) + 14);
        EXPECT_LE((*box)[3], std::max(a[1], b[1]) + 20);
    }
    // The banner lands in the bottom-right corner only.
    const auto banner = difference(frame("notification-popup", 2), frame("notification-popup", 3));
    ASSERT_TRUE(banner);
    // 928 is 352 pixels from the right edge. The upper left corner is enough to check, since the
    // picture's own edges bound the other two sides.
    EXPECT_GE((*banner)[0], 928);
    EXPECT_GE((*banner)[1], 720 - 62);
    // English begins at the left margin, Arabic ends at the right one (the title's band).
    const auto [enLeft, enRight] = inkColumns(frame("en-deck", 1), 130, 190);
    EXPECT_NEAR(enLeft, 80, 4);
    EXPECT_LT(enRight, 1000);
    const auto [arLeft, arRight] = inkColumns(frame("ar-deck", 1), 130, 200);
    // The 80 pixel margin mirrored is 1280 - 80 = 1200, and the last column before it is 1199.
    EXPECT_NEAR(arRight, 1199, 4);
    EXPECT_GT(arLeft, 300);
}

TEST(ScreenFixtures, AFolderThatCannotBeMadeFailsBeforeAnyFile) {
    TemporaryFolder folder("korvu-fixtures-");
    // A regular file stands where a parent folder would be needed, so "file/fx" cannot be created.
    Files::writeAtomically(folder.path() / "file", "x");
    EXPECT_THROW(ScreenFixtures::render(folder.path() / "file" / "fx"), std::exception);
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "file"));
}

} // namespace
} // namespace korvu
