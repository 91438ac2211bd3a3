/*
 * Drives the event store against real temporary folders and checks both the calls' results and the
 * files left behind. Frames with a known share of changed cells decide whether record() opens an
 * event or only lengthens the open one, and the tests then compare the JSON lines, the thumbnails,
 * the candidates and the counters with each other. Other tests cover the JPEG size limit,
 * reopening a folder that already has lines, and a folder that can't be created. The last one runs
 * a reader thread beside the writing store, sharing only the folder with it.
 */
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/ImageCodec.h"
#include "core/json/JsonLinesReader.h"
#include "core/text/Text.h"
#include "screen/ScreenEventStore.h"
#include "screen/testing/ScreenPictures.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace korvu::screen {
namespace {

namespace fs = std::filesystem;
using testing::cellPicture;
using testing::noise;

// Permission bits of the entry itself: lstat doesn't follow a symlink, and the mask drops the file
// type bits. If lstat fails, the expectation reports the path and the zeroed struct makes the
// result 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// A picture whose 160 × 90 grid differs from the flat grey 100 in its first `changed` cells,
// each by `delta`.
image::Image gridPicture(int changed, double delta = 40) {
    // One grey for each of the 14,400 cells, so `changed` must not exceed that number. With
    // `changed` 360 and `delta` 12, cells 0 to 359 are 112 and the rest stay 100.
    std::vector<double> greys(160 * 90, 100);
    for (int i = 0; i < changed; ++i)
        greys[static_cast<std::size_t>(i)] = 100 + delta;
    return cellPicture(160, 90, greys, 1);
}

// `folder` is built from `root`, so `root` must stay declared first. The folder isn't created
// here: the store's constructor makes it, and tests that need something in it beforehand create it
// themselves.
struct StoreBench {
    TemporaryFolder root{"korvu-screen-store-"};
    fs::path folder = root.path() / "recording";

    // Reads the file anew on each call, so a result taken earlier doesn't show lines written
    // since.
    std::vector<nlohmann::json> lines() const {
        return json::JsonLinesReader::readFile(folder / "screen-events.jsonl");
    }
};

TEST(ScreenEventStore, OpensExtendsAndClosesEvents) {
    StoreBench b;
    ScreenEventStore store(b.folder, "meeting-1", ScreenConfig());
    EXPECT_EQ(modeOf(b.folder / "thumbs"), 0700u);
    EXPECT_EQ(modeOf(b.folder / "screen-events.jsonl"), 0600u);

    const std::optional<ScreenEvent> first = store.record({0xAB, 0, gridPicture(0)});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 0);
    EXPECT_EQ(first->tStartMs, 0);
    EXPECT_EQ(first->tEndMs, 0);
    EXPECT_TRUE(first->thumbnail);
    EXPECT_FALSE(first->needsVision);
    // The hash is written as 16 lowercase hex digits, padded with zeros on the left.
    EXPECT_EQ(first->hash, "00000000000000ab");
    EXPECT_EQ(first->meetingId, "meeting-1");
    EXPECT_TRUE(ScreenEvent::isValidId(first->id));
    EXPECT_EQ(first->id, Text::lowercased(first->id));
    const fs::path thumb = b.folder / "thumbs" / (first->id + ".jpg");
    EXPECT_EQ(modeOf(thumb), 0600u);
    EXPECT_EQ(image::ImageCodec::decodeFile(thumb).width(), 160);
    // The folder for candidates appears only once there is a candidate to write, and this event
    // needs none.
    EXPECT_FALSE(fs::exists(b.folder / "candidates"));

    // Nothing new at 5 s: only the open event grows, in memory.
    EXPECT_FALSE(store.record({0xAB, 5000, gridPicture(10)}));
    // Ten cells of 14,400 are about 0.07 %, far under the share that opens an event, so the file
    // still has only the opening line.
    EXPECT_EQ(b.lines().size(), 1u);
    EXPECT_EQ(store.current()->tEndMs, 5000);
    store.closeCurrent(10000);
    ASSERT_EQ(b.lines().size(), 2u);
    EXPECT_EQ(b.lines()[1]["tEndMs"], 10000);
    // `sequence` numbers lines, not events: the line with the grown span repeats the event's id
    // but takes the next number.
    EXPECT_EQ(b.lines()[1]["sequence"], 1);
    EXPECT_EQ(b.lines()[1]["id"], first->id);
    EXPECT_FALSE(store.current());

    // An event closed when it opened is never written again.
    ASSERT_TRUE(store.record({1, 20000, gridPicture(3000)}));
    store.closeCurrent(20000);
    // The event starts and ends at 20000, so its span never grew and its opening line is already
    // right. That makes three lines: open, close, open.
    EXPECT_EQ(b.lines().size(), 3u);

    // Keyframes write the grown span each time, also twice at one time; a close right after
    // one adds nothing.
    ASSERT_TRUE(store.record({2, 30000, gridPicture(0)}));
    store.keyframe(90000);
    store.keyframe(90000);
    store.closeCurrent(90000);
    const std::vector<nlohmann::json> all = b.lines();
    // The third event adds its opening line and one line per keyframe, numbers 3 to 5. The close
    // at 90000 finds the span already written.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4]["tEndMs"], 90000);
    EXPECT_EQ(all[5]["tEndMs"], 90000);
    EXPECT_EQ(all[5]["sequence"], 5);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]["sequence"], static_cast<std::int64_t>(i));
        EXPECT_EQ(all[i]["thumbnail"], true);
        // events() holds one entry per line written, in file order, so an event whose span was
        // written again is in it more than once.
        EXPECT_EQ(ScreenEvent::decode(all[i]), store.events()[i]);
    }
    // Four frames were recorded, and the one at 5 s counts as kept although it opened nothing. The
    // three opened events gave three thumbnails, and six lines were written.
    EXPECT_EQ(store.metrics().framesKept, 4);
    EXPECT_EQ(store.metrics().thumbnails, 3);
    EXPECT_EQ(store.metrics().eventsWritten, 6);

    store.finish(100000);
    const std::string metrics = Files::readRegularFile(b.folder / "screen-metrics.json");
    EXPECT_EQ(nlohmann::json::parse(metrics), store.metrics().json());
    EXPECT_NE(metrics.back(), '\n');
    EXPECT_EQ(modeOf(b.folder / "screen-metrics.json"), 0600u);
    // The expected total is the thumbnails plus the event lines. The metrics file is left out of
    // its own byte count.
    std::int64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(b.folder / "thumbs"))
        bytes += static_cast<std::int64_t>(fs::file_size(entry.path()));
    bytes += static_cast<std::int64_t>(fs::file_size(b.folder / "screen-events.jsonl"));
    EXPECT_EQ(store.metrics().bytesWritten, bytes);
    // A second finish does nothing.
    fs::remove(b.folder / "screen-metrics.json");
    // The file was removed first, so a second write would show up as the file coming back.
    store.finish(200000);
    EXPECT_FALSE(fs::exists(b.folder / "screen-metrics.json"));
}

// Both limits are inclusive. A cell counts as changed from a difference of 12 grey levels (100 to
// 112, not 111), and 360 / 14,400 is exactly 0.025.
TEST(ScreenEventStore, AShareOfChangedCellsAtTheThresholdOpensAnEvent) {
    // 2.5 % of 14,400 cells is 360.
    struct Case {
        const char* name;
        int changed;
        double delta;
        bool opens;
    };
    const Case cases[] = {
        {"360 cells by 12", 360, 12, true},
        {"359 cells by 12", 359, 12, false},
        {"360 cells by 11", 360, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreBench b;
        ScreenEventStore store(b.folder, "m", ScreenConfig());
        // The first frame opens an event whatever it shows and becomes the picture the second is
        // compared with, which is why each case has its own store.
        ASSERT_TRUE(store.record({0, 0, gridPicture(0)}));
        EXPECT_EQ(store.record({0, 5000, gridPicture(c.changed, c.delta)}).has_value(), c.opens);
    }
}

TEST(ScreenEventStore, AThumbnailIsTheFramesBoundedJpegWhateverItsScale) {
    // Whole ratios (3:1, 3:2), the general scale and none: the scale made beside the grid gives
    // the same picture as one made alone.
    const int sizes[][2] = {{3840, 2160}, {1920, 1080}, {1366, 768}, {800, 600}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]));
        StoreBench b;
        const ScreenConfig config;
        ScreenEventStore store(b.folder, "m", config);
        const image::Image frame = noise(size[0], size[1], 5);
        const std::optional<ScreenEvent> event = store.record({0, 0, frame});
        ASSERT_TRUE(event);
        // Compared byte for byte, so a change to the scaling in record() that alters even one
        // encoded pixel value fails here. At 800 wide nothing is scaled, since a thumbnail is
        // never wider than its frame.
        EXPECT_EQ(Files::readRegularFile(b.folder / "thumbs" / (event->id + ".jpg")),
                  ScreenEventStore::encodeBoundedJPEG(frame, config.thumbnailWidth,
                                                      config.thumbnailQuality,
                                                      config.pictureMaxBytes));
    }
}

TEST(ScreenEventStore, CapsThumbnailsAndCandidates) {
    StoreBench b;
    ScreenConfig config;
    config.thumbnailCap = 3;
    config.candidateCap = 2;
    config.describeDiagrams = true;
    ScreenEventStore store(b.folder, "m", config);
    std::vector<std::optional<ScreenEvent>> got;
    // Even frames are flat and odd ones differ in 5000 cells, about 35 %, so each frame differs
    // visibly from the one before. Frames 0 and 1 get a thumbnail and a candidate, frame 2 only a
    // thumbnail, and frames 3 and 4 open no event.
    for (int i = 0; i < 5; ++i)
        got.push_back(store.record({0, i * 5000, gridPicture(i % 2 == 0 ? 0 : 5000)}));
    ASSERT_TRUE(got[0] && got[1] && got[2]);
    EXPECT_TRUE(got[0]->needsVision);
    EXPECT_TRUE(got[1]->needsVision);
    EXPECT_FALSE(got[2]->needsVision);
    EXPECT_TRUE(got[2]->thumbnail);
    EXPECT_FALSE(got[3]);
    EXPECT_FALSE(got[4]);
    // Frame 3 still closed the event of frame 2, although the thumbnail cap kept it from opening
    // its own.
    EXPECT_FALSE(store.current());
    // The caps limit pictures and events, not this counter: all five frames count as kept.
    EXPECT_EQ(store.metrics().framesKept, 5);
    EXPECT_EQ(store.metrics().thumbnails, 3);
    EXPECT_EQ(store.metrics().candidates, 2);
    EXPECT_EQ(modeOf(b.folder / "candidates"), 0700u);
    EXPECT_TRUE(fs::exists(b.folder / "candidates" / (got[1]->id + ".jpg")));
    EXPECT_FALSE(fs::exists(b.folder / "candidates" / (got[2]->id + ".jpg")));
    // The candidate of the same width is the thumbnail itself.
    EXPECT_EQ(Files::readRegularFile(b.folder / "candidates" / (got[0]->id + ".jpg")),
              Files::readRegularFile(b.folder / "thumbs" / (got[0]->id + ".jpg")));
}

// From 0.72 the qualities tried are 0.60, 0.48 and 0.36. As 0.36 is no longer above 0.4, the next
// try is the last: half the width, at 0.72 again.
TEST(ScreenEventStore, BoundedPicturesStepDownThenHalveTheWidth) {
    const image::Image big = noise(320, 180, 7);
    const std::string first = ScreenEventStore::encodeJPEG(big, 1280, 0.72);
    struct Case {
        const char* name;
        std::int64_t width;
        std::int64_t maxBytes;
        int expectedWidth;
        int expectedQuality; // of the bytes kept, by re-encoding at that quality
    };
    // The exact sizes of these encodings serve as limits below, which also shows that a picture of
    // just `maxBytes` fits.
    const std::string at60 = ScreenEventStore::encodeJPEG(big, 1280, 0.60);
    const std::string at36 = ScreenEventStore::encodeJPEG(big, 1280, 0.36);
    // Half of 1280 is 640, still wider than the 320 of the picture, so that case keeps 320. Half
    // of 200 gives 100, and half of 1 would be 0 but is held at 1.
    const Case cases[] = {
        {"fits at once, at its own width", 1280, 1 << 30, 320, 72},
        {"one step down", 1280, static_cast<std::int64_t>(at60.size()), 320, 60},
        {"down to 0.36", 1280, static_cast<std::int64_t>(at36.size()), 320, 36},
        {"then half width at 0.72 (still the picture's own), kept though too large", 1280, 10, 320,
         72},
        {"half of a width below the picture's", 200, 10, 100, 72},
        {"width 1 halves to 1", 1, 10, 1, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes =
            ScreenEventStore::encodeBoundedJPEG(big, c.width, 0.72, c.maxBytes);
        const image::Image back = image::ImageCodec::decode(bytes);
        EXPECT_EQ(back.width(), c.expectedWidth);
        const int width = back.width();
        // The quality can't be read back from the bytes, so the picture is encoded again at the
        // expected quality and must match exactly.
        EXPECT_EQ(bytes, ScreenEventStore::encodeJPEG(big, width, c.expectedQuality / 100.0));
    }
    EXPECT_EQ(image::ImageCodec::decode(first).height(), 180);
    // Height follows the width, at least 1.
    EXPECT_EQ(image::ImageCodec::decode(ScreenEventStore::encodeJPEG(noise(300, 2, 1), 100, 0.7))
                  .height(),
              1);

    TemporaryFolder folder("korvu-screen-jpeg-");
    const fs::path file = folder.path() / "a.jpg";
    const std::int64_t size = ScreenEventStore::writeBoundedJPEG(big, 1280, 0.72, 1 << 30, file);
    EXPECT_EQ(size, static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(Files::readRegularFile(file), first);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(ScreenEventStore, AppendsAfterExistingLinesNumberingItsOwnFromZero) {
    StoreBench b;
    Files::createPrivateDirectory(b.folder);
    // The existing lines end with a newline, so the store's first line starts on a line of its
    // own.
    Files::writeAtomically(b.folder / "screen-events.jsonl",
                           "{\"sequence\":0}\n{\"sequence\":1}\n");
    ScreenEventStore store(b.folder, "m", ScreenConfig());
    ASSERT_TRUE(store.record({0, 0, gridPicture(0)}));
    const std::vector<nlohmann::json> lines = b.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Numbering belongs to the store object, not the file: it doesn't go on from the 1 above, so a
    // file appended to can hold the same number twice.
    EXPECT_EQ(lines[2]["sequence"], 0);
}

TEST(ScreenEventStore, AFolderInTheWayFailsTheConstructor) {
    StoreBench b;
    Files::createPrivateDirectory(b.folder);
    Files::writeAtomically(b.folder / "thumbs", "not a folder");
    EXPECT_THROW({ ScreenEventStore store(b.folder, "m", ScreenConfig()); }, Error);
}

// The live uploader lists and reads the folder while the store writes: every picture it sees
// must be whole, even for pictures that take several attempts.
TEST(ScreenEventStore, AConcurrentReaderSeesOnlyWholePictures) {
    StoreBench b;
    ScreenConfig config;
    config.pictureMaxBytes = 1000; // noise needs every attempt
    config.describeDiagrams = true;
    // Halved on the last attempt, 640 becomes 320 and 200 becomes 100. Those widths at the end
    // tell a last attempt from an earlier one.
    config.thumbnailWidth = 640;
    config.captureWidth = 200;
    ScreenEventStore store(b.folder, "m", config);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    // Filled by the reader alone and looked at here only after join(), so it needs no lock.
    std::vector<std::string> broken;
    std::thread reader([&] {
        while (!done.load()) {
            for (const char* kind : {"thumbs", "candidates"}) {
                // "candidates" doesn't exist until the first candidate is written. With the error
                // code, a missing folder gives an empty listing instead of an exception.
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(b.folder / kind, ec)) {
                    if (entry.path().extension() != ".jpg")
                        continue;
                    try {
                        const std::string bytes = Files::readRegularFile(entry.path());
                        image::ImageCodec::decode(bytes);
                        // A decoder may accept a picture cut off near its end, so the last byte of
                        // the JPEG end marker (FF D9) is checked as well.
                        if (bytes.size() < 2 || static_cast<unsigned char>(bytes.back()) != 0xD9)
                            broken.push_back(entry.path().filename().string());
                        ++seen;
                    } catch (const std::exception& e) {
                        broken.push_back(entry.path().filename().string() + ": " + e.what());
                    }
                }
            }
        }
    });
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(store.record({0, i * 5000, noise(640, 360, static_cast<std::uint32_t>(i))}));
    done = true;
    reader.join();
    // The message is evaluated only when the expectation fails, so front() isn't called on an
    // empty vector.
    EXPECT_TRUE(broken.empty()) << broken.front();
    // Without this the test would also pass if the reader had never met a picture.
    EXPECT_GT(seen.load(), 0);
    // Every picture took all five attempts: the last, at half width, is what landed.
    for (const ScreenEvent& e : store.events()) {
        const std::string name = e.id + ".jpg";
        EXPECT_EQ(image::ImageCodec::decodeFile(b.folder / "thumbs" / name).width(), 320);
        EXPECT_EQ(image::ImageCodec::decodeFile(b.folder / "candidates" / name).width(), 100);
    }
}

} // namespace
} // namespace korvu::screen
