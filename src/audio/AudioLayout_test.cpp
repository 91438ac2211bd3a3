/*
 * Checks both layouts against a table, forwards and backwards, and then the texts and JSON values
 * that decoding must refuse.
 */
#include "audio/AudioLayout.h"
#include "core/Error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu::audio {
namespace {

TEST(AudioLayout, RawValuesFilesAndBlocks) {
    struct Case {
        AudioLayout layout;
        const char* raw;
        const char* file;
        std::int64_t bytes;
    };
    for (const Case c : {Case{AudioLayout::mixed, "mixed", "mixed.pcm", 3200},
                         Case{AudioLayout::tracks, "tracks", "tracks.pcm", 6400}}) {
        EXPECT_EQ(audioLayoutFromRaw(c.raw), c.layout);
        EXPECT_EQ(rawValue(c.layout), c.raw);
        EXPECT_EQ(fileName(c.layout), c.file);
        EXPECT_EQ(blockBytes(c.layout), c.bytes);
        EXPECT_EQ(nlohmann::json(c.layout), nlohmann::json(c.raw));
        EXPECT_EQ(nlohmann::json(c.raw).get<AudioLayout>(), c.layout);
    }
    // The near misses catch a match that has become looser: ignoring case, trimming spaces,
    // accepting empty text or accepting a prefix.
    for (const char* text : {"Tracks", "MIXED", "tracks ", "", "track"}) {
        EXPECT_FALSE(audioLayoutFromRaw(text)) << text;
        EXPECT_THROW(nlohmann::json(text).get<AudioLayout>(), Error) << text;
    }
    // A JSON number must throw korvu::Error as well, not the JSON library's own type error.
    EXPECT_THROW(nlohmann::json(1).get<AudioLayout>(), Error);
}

} // namespace
} // namespace korvu::audio
