/*
 * Checks how request bodies and level records are made from a recording's bytes. The body tests
 * run on byte patterns in memory and call TimelineMixer directly on the two halves of each block
 * to get the expected mix. The levels tests write a real file into a temporary folder and read it
 * back by block number.
 */
#include "audio/AudioUploadBody.h"
#include "audio/TimelineMixer.h"
#include "core/files/TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace korvu::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Refused = AudioUploadBody::LayoutRefused;

// Without the i >> 7 term the bytes would repeat every 256, and 6400 is 25 x 256, so two blocks
// would be identical and a mix of the wrong block would pass. With it, each byte of the second
// block is 50 higher, modulo 256.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return out;
}

void expectCorrupt(const Bytes& bytes) {
    try {
        AudioUploadBody::requestBody(bytes, AudioLayout::tracks, AudioLayout::mixed);
        ADD_FAILURE() << bytes.size() << " bytes were split";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), AudioUploadBody::fileErrorDomain);
        EXPECT_EQ(e.code(), AudioUploadBody::fileReadCorruptFile);
    }
}

TEST(AudioUploadBody, TracksToMixedIsTheMixOfEachBlocksHalves) {
    const Bytes read = pattern(2 * 6400, 3);
    const Bytes body = AudioUploadBody::requestBody(read, AudioLayout::tracks, AudioLayout::mixed);
    ASSERT_EQ(body.size(), 6400u);
    Bytes expected;
    for (std::size_t block = 0; block < 2; ++block) {
        const std::span<const std::uint8_t> all(read);
        const auto mix = TimelineMixer::mix(all.subspan(block * 6400, 3200),
                                            all.subspan(block * 6400 + 3200, 3200));
        expected.insert(expected.end(), mix.begin(), mix.end());
    }
    EXPECT_EQ(body, expected);

    // A last block only partly on disk: its two tracks' bytes, 100 each.
    Bytes partial = pattern(6400 + 200, 5);
    const Bytes tail =
        AudioUploadBody::requestBody(partial, AudioLayout::tracks, AudioLayout::mixed);
    ASSERT_EQ(tail.size(), 3200u + 100u);
    const std::span<const std::uint8_t> all(partial);
    // The tail is split at half its own length, 6400 + 100 = 6500, not at the 3200 bytes of a full
    // track block.
    const auto last = TimelineMixer::mix(all.subspan(6400, 100), all.subspan(6500, 100));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), tail.begin() + 3200));
}

TEST(AudioUploadBody, BrokenTracksPiecesAreCorrupt) {
    // An even length is not enough: 6406 leaves 6 bytes, so halves of 3, and 2 gives halves of 1,
    // neither a whole number of samples. The other sizes leave an odd count.
    for (std::size_t size : {12801u, 6406u, 6401u, 1u, 2u, 6407u})
        expectCorrupt(pattern(size, 1));
}

TEST(AudioUploadBody, SameLayoutsPassBytesAndMixedCannotBecomeTracks) {
    // Sizes 1 and 12801 could not be split, yet they pass between equal layouts, and mixed to
    // tracks is refused even for no bytes.
    for (std::size_t size : {0u, 1u, 6400u, 12801u}) {
        const Bytes bytes = pattern(size, 9);
        EXPECT_EQ(AudioUploadBody::requestBody(bytes, AudioLayout::tracks, AudioLayout::tracks),
                  bytes);
        EXPECT_EQ(AudioUploadBody::requestBody(bytes, AudioLayout::mixed, AudioLayout::mixed),
                  bytes);
        try {
            AudioUploadBody::requestBody(bytes, AudioLayout::mixed, AudioLayout::tracks);
            ADD_FAILURE() << "a mixed folder gave tracks";
        } catch (const Refused& e) {
            EXPECT_EQ(e.which(), Refused::Case::mixedFolder);
        }
    }
}

class AudioUploadBodyLevels : public ::testing::Test {
protected:
    TemporaryFolder folder{"korvu-levels-"};
    // Initialised from folder, so it must stay declared after it.
    std::filesystem::path file = folder.path() / "levels.bin";

    void write(const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(AudioUploadBodyLevels, ReadsWholeBlocksAsLowerCaseHex) {
    write({0x1a, 0xff, 0x00, 0x09, 0xfe, 0x7f, 0x12});
    using R = AudioUploadBody::LevelsRecords;
    struct Case {
        std::int64_t first, limit;
        std::optional<R> expected;
    };
    // Block n starts at byte 2n, so first 1 with limit 2 covers bytes 2 to 5. For the largest
    // first, 2n does not fit in 64 bits and the result must still be none.
    const Case cases[] = {
        {0, 10, R{"1aff0009fe7f", 3}}, // the odd last byte is not a block
        {0, 1, R{"1aff", 1}},
        {1, 2, R{"0009fe7f", 2}},
        {2, 10, R{"fe7f", 1}},
        {3, 10, std::nullopt}, // one byte only
        {4, 10, std::nullopt}, // past the end
        {0, 0, std::nullopt},
        {-1, 4, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), 4, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioUploadBody::levelsRecords(file, c.first, c.limit), c.expected)
            << c.first << " " << c.limit;
}

TEST_F(AudioUploadBodyLevels, MissingFileGivesNone) {
    EXPECT_EQ(AudioUploadBody::levelsRecords(file, 0, 10), std::nullopt);
    // Linux can open a directory for reading but not read from it, so this case differs from a
    // missing file.
    std::filesystem::create_directory(file);
    EXPECT_EQ(AudioUploadBody::levelsRecords(file, 0, 10), std::nullopt);
}

} // namespace
} // namespace korvu::audio
