/*
 * Tests how RecordingFiles lays blocks out on disk, what it does when writes fail, and how many
 * blocks recovery may count on afterwards. Blocks with bytes derived from their sequence are
 * written into a temporary folder per test, and the resulting files are read back raw. Failures
 * come from a scripted writer placed between RecordingFiles and pwrite, while sync rounds are
 * started by hand through a DiskSync, so neither depends on a full disk or on timing.
 */
#include "audio/AudioUploadBody.h"
#include "audio/CaptureFile.h"
#include "audio/RecordingFiles.h"
#include "core/Error.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace korvu::audio {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector rather than as a failure.
std::vector<std::uint8_t> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fill bytes depend on the sequence, so a block in the wrong slot is noticed: block 2 has 0x12
// for the microphone, 0x82 for the call and levels 12 and 102.
TimelineMixer::Block makeBlock(std::int64_t sequence) {
    TimelineMixer::Block b;
    b.sequence = sequence;
    b.microphone.assign(3200, std::uint8_t(0x10 + sequence));
    b.call.assign(3200, std::uint8_t(0x80 + sequence));
    b.levels = {std::uint8_t(10 + sequence), std::uint8_t(100 + sequence)};
    return b;
}

class RecordingFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/korvu-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::uint8_t> tracks() const { return readAll(dir / "tracks.pcm"); }
    std::vector<std::uint8_t> levels() const { return readAll(dir / "levels.bin"); }

    fs::path dir;
    std::vector<std::string> lines;
    // Captures the fixture, so lines collects whatever a test's RecordingFiles logs; many tests
    // then check that it stayed empty or holds one line.
    RecordingFiles::Log log = [this](const std::string& l) { lines.push_back(l); };
};

// Block n takes 6400 bytes at 6400 × n in the tracks file, microphone half first, and 2 bytes at 2
// × n in the levels file. Block 2 thus has its call at 12800 + 3200 = 16000 and its levels at 4.
TEST_F(RecordingFilesTest, BlocksLieAtTheirOffsets) {
    RecordingFiles files(dir, log);
    for (int n = 0; n < 3; ++n)
        files.write(makeBlock(n));
    files.close();
    const auto t = tracks();
    const auto l = levels();
    ASSERT_EQ(t.size(), 19200u);
    ASSERT_EQ(l.size(), 6u);
    for (int n = 0; n < 3; ++n) {
        const auto b = makeBlock(n);
        EXPECT_TRUE(std::equal(b.microphone.begin(), b.microphone.end(), t.begin() + 6400 * n));
        EXPECT_TRUE(std::equal(b.call.begin(), b.call.end(), t.begin() + 6400 * n + 3200));
        EXPECT_EQ(l[2 * n], b.levels[0]);
        EXPECT_EQ(l[2 * n + 1], b.levels[1]);
    }
    for (const char* name : {"tracks.pcm", "levels.bin"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        // Only the owner may read or write a recording; group and others get no access.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(RecordingFilesTest, EarlierFilesStartEmptyAndAMissingFolderFails) {
    std::ofstream(dir / "tracks.pcm") << "old attempt";
    std::ofstream(dir / "levels.bin") << "old";
    // Construction alone must empty the earlier files, as nothing is written before the checks.
    RecordingFiles files(dir, log);
    EXPECT_TRUE(tracks().empty());
    EXPECT_TRUE(levels().empty());
    EXPECT_THROW(RecordingFiles(dir / "missing", log), Error);
}

// A link planted in a recording folder where a file is about to be made or read: nothing is
// written or read through it.
TEST_F(RecordingFilesTest, OpensRefuseAPlantedLink) {
    const fs::path outside = dir / "outside";
    const std::string secret = "someone else's file";
    struct Case {
        const char* name;
        std::function<void()> open;
        bool creates; // a regular file of that name replaces the link
    };
    const AudioFormat mono = AudioFormat::floatNonInterleaved(48000, 1);
    const Case cases[] = {
        {"tracks.pcm", [&] { RecordingFiles(dir, log).write(makeBlock(0)); }, true},
        {"levels.bin", [&] { RecordingFiles(dir, log).write(makeBlock(0)); }, true},
        {"microphone.caf", [&] { CaptureFile::open(dir / "microphone.caf", mono); }, true},
        {"levels.bin",
         [&] {
             EXPECT_EQ(AudioUploadBody::levelsRecords(dir / "levels.bin", 0, 10), std::nullopt);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove deletes a link itself and not its target. The file outside goes too and is made
        // afresh for each case.
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        std::ofstream(outside) << secret;
        fs::create_symlink(outside, dir / c.name);
        try {
            c.open();
        } catch (const Error&) {
            // A refusal is as good as a replacement.
        }
        const auto left = readAll(outside);
        EXPECT_EQ(std::string(left.begin(), left.end()), secret);
        // symlink_status looks at the name itself; a status that followed the link would report
        // the regular file behind it and hide a link left in place.
        if (c.creates) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.name)));
        }
    }
}

// The sync rounds, not the writer, bring blocks to the disk; the mark then vouches for them, and
// recovery after a restart trusts no block beyond it.
TEST_F(RecordingFilesTest, SyncedBlocksAreMarkedOffTheWritingThread) {
    DiskSync sync(std::chrono::hours(1)); // rounds only when the test asks
    const std::string thisBoot = RecordingFiles::bootId();
    ASSERT_FALSE(thisBoot.empty());
    const std::string otherBoot = "another boot";
    // The files are given a pointer to sync, which is declared earlier and so outlives them.
    RecordingFiles files(dir, log, {}, &sync);
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 5, otherBoot), 0) << "the mark starts at 0";

    for (int n = 0; n < 5; ++n)
        files.write(makeBlock(n));
    // The same five blocks give two answers: after a reboot only the synced mark counts, still 0,
    // while within the same boot written data is still held by the system and all 5 count.
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 5, otherBoot), 0);
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 5, thisBoot), 5);
    sync.syncNow();
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 5, otherBoot), 5);

    // A round held up by the disk holds up no write.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    // Joins the same rounds as the recording files and blocks inside its callback until released,
    // standing in for a slow disk.
    auto slowDisk = sync.add([&] {
        holding = true;
        released.wait();
    });
    slowDisk->mark();
    std::thread round([&] { sync.syncNow(); });
    // Waits until the round is inside the callback, so the writes below certainly happen while it
    // is held up.
    while (!holding)
        std::this_thread::yield();
    const auto begun = std::chrono::steady_clock::now();
    for (int n = 5; n < 10; ++n)
        files.write(makeBlock(n));
    // The release comes only after the writes, so a write that waited for the round would hang
    // here; the limit catches one that is merely slowed.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
    release.set_value();
    round.join();
    // Closed before the locals its callback refers to go out of scope.
    slowDisk->close();

    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 10, otherBoot), 5)
        << "the round that was running had read its count before these writes";
    sync.syncNow();
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 10, otherBoot), 10);
    // The mark says 10, but the caller reports only 7 whole blocks in the file, and the smaller
    // number wins.
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 7, otherBoot), 7) << "never beyond the file";
    files.close();
    sync.syncNow();
    struct stat st {};
    ASSERT_EQ(::stat((dir / RecordingFiles::syncedName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecordingFilesTest, RecoveryTrustsTheMarkAfterARestartOnly) {
    const auto mark = [&](const std::string& text) {
        std::ofstream(dir / RecordingFiles::syncedName, std::ios::trunc) << text;
    };
    // With no mark, or one from the same boot, all 10 blocks count. A mark from another boot, or
    // one naming no boot, gives the smaller of its count and 10. A mark that exists but cannot be
    // understood gives 0, not 10, because it vouches for nothing.
    const struct {
        const char* name;
        std::optional<std::string> mark; // none: no mark file
        std::int64_t blocks;             // of 10 whole blocks in the file
    } cases[] = {
        {"a folder from before marks", std::nullopt, 10},
        {"the same boot", "korvu synced 1\nboot b-1\nblocks 4\n", 10},
        {"another boot", "korvu synced 1\nboot b-0\nblocks 4\n", 4},
        {"another boot, padded", "korvu synced 1\nboot b-0\nblocks 4\n          \n", 4},
        {"a mark without a boot", "korvu synced 1\nboot \nblocks 4\n", 4},
        {"a mark beyond the file", "korvu synced 1\nboot b-0\nblocks 40\n", 10},
        {"a zero-filled mark", std::string(96, '\0'), 0},
        {"another format", "korvu synced 2\nboot b-0\nblocks 4\n", 0},
        {"a count that is no number", "korvu synced 1\nboot b-0\nblocks -4\n", 0},
    };
    for (const auto& c : cases) {
        fs::remove(dir / RecordingFiles::syncedName);
        if (c.mark)
            mark(*c.mark);
        EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 10, "b-1"), c.blocks) << c.name;
    }
    fs::remove(dir / RecordingFiles::syncedName);
    // The link's target does not exist, so code that followed it would find no mark and count all
    // 10 blocks as in the first case; the link itself must be noticed.
    fs::create_symlink(dir / "elsewhere", dir / RecordingFiles::syncedName);
    EXPECT_EQ(RecordingFiles::recoverableBlocks(dir, 10, "b-1"), 0) << "a link vouches for nothing";
}

// A writer that fails (or writes short) on the calls a test picks.
struct ScriptedWriter {
    // Gives the number of bytes to let through for one call, or a negative number to make it fail
    // with ENOSPC.
    std::function<ssize_t(RecordingFiles::Target, std::size_t size, off_t offset)> decide;
    // The returned function keeps a pointer to this object, so the script must outlive the
    // RecordingFiles using it.
    RecordingFiles::Writer writer() {
        return [this](RecordingFiles::Target target, int fd, const void* data, std::size_t size,
                      off_t offset) -> ssize_t {
            const ssize_t n = decide(target, size, offset);
            if (n < 0) {
                errno = ENOSPC;
                return -1;
            }
            // What is let through really reaches the file, so a partial write leaves real bytes
            // behind. The minimum keeps the write within the caller's data.
            return ::pwrite(fd, data, std::min<std::size_t>(size, std::size_t(n)), offset);
        };
    }
};

TEST_F(RecordingFilesTest, AFailedTrackWriteLeavesItsSlotSilentAndLaterBlocksInPlace) {
    struct Case {
        const char* name;
        ssize_t partial; // bytes of block 1 that make it before the failure
    };
    for (const Case c : {Case{"nothing written", 0}, Case{"part written", 1000}}) {
        // Block 1's first write gives `partial` bytes (or fails), its next one fails; the
        // clean-up of the slot afterwards succeeds.
        int calls = 0;
        // Only calls into block 1's slot, bytes 6400 to 12799, are counted. With partial 1000,
        // call 1 writes up to byte 7399, call 2 fails, and from call 3 on the writes succeed and
        // can clear those 1000 bytes.
        ScriptedWriter script{[&](RecordingFiles::Target target, std::size_t size, off_t offset) {
            if (target == RecordingFiles::Target::tracks && offset >= 6400 && offset < 12800) {
                ++calls;
                if (calls == 1 && c.partial > 0)
                    return c.partial;
                if (calls <= 2)
                    return ssize_t(-1);
            }
            return ssize_t(size);
        }};
        lines.clear();
        RecordingFiles files(dir, log, script.writer());
        files.write(makeBlock(0));
        try {
            files.write(makeBlock(1));
            ADD_FAILURE() << c.name << ": the failure was not thrown";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), "POSIX");
            EXPECT_EQ(e.code(), ENOSPC);
        }
        // Blocks are placed by sequence and not appended, so the lost block shifts nothing: block
        // 2 still starts at 12800.
        files.write(makeBlock(2));
        files.write(makeBlock(3));
        files.close();
        const auto t = tracks();
        const auto l = levels();
        ASSERT_EQ(t.size(), 4u * 6400) << c.name;
        // Zeros are silence in 16-bit PCM. Bytes never written below a later write read as zero
        // anyway, but the 1000 partial bytes must have been overwritten.
        for (int i = 6400; i < 12800; ++i)
            ASSERT_EQ(t[i], 0) << c.name << " at " << i;
        for (int n : {0, 2, 3}) {
            const auto b = makeBlock(n);
            EXPECT_TRUE(std::equal(b.microphone.begin(), b.microphone.end(), t.begin() + 6400 * n))
                << c.name << n;
            EXPECT_TRUE(std::equal(b.call.begin(), b.call.end(), t.begin() + 6400 * n + 3200));
        }
        // The lost block keeps its two level bytes as 255, 255, which makeBlock does not produce
        // for these sequences, so the levels of blocks 2 and 3 stay in step with the tracks.
        const std::vector<std::uint8_t> expectedLevels{10, 100, 255, 255, 12, 102, 13, 103};
        EXPECT_EQ(l, expectedLevels) << c.name;
        // A failed track write is reported by the exception alone, with no log line.
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(RecordingFilesTest, ShortWritesAreLooped) {
    // At most 999 bytes pass per call, so a 3200-byte track cannot fit in three (2997 bytes). The
    // odd size also cuts between the two bytes of a sample.
    ScriptedWriter script{[](RecordingFiles::Target, std::size_t size, off_t) {
        return ssize_t(std::min<std::size_t>(size, 999));
    }};
    RecordingFiles files(dir, log, script.writer());
    for (int n = 0; n < 3; ++n)
        files.write(makeBlock(n));
    files.close();
    const auto t = tracks();
    ASSERT_EQ(t.size(), 19200u);
    // Byte 3199 is the last of the microphone half, reached only if the writing carried on after
    // each short write.
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(t[6400 * n + 3199], 0x10 + n);
    EXPECT_EQ(levels().size(), 6u);
}

TEST_F(RecordingFilesTest, AFailedLevelsWriteStopsLevelsOnly) {
    // Offset 2 is where block 1's levels go, so block 0's levels are already written when the
    // failure comes.
    ScriptedWriter script{[](RecordingFiles::Target target, std::size_t size, off_t offset) {
        return target == RecordingFiles::Target::levels && offset == 2 ? ssize_t(-1)
                                                                       : ssize_t(size);
    }};
    RecordingFiles files(dir, log, script.writer());
    // Levels are secondary to the audio: unlike a failed track write, this failure must not reach
    // the caller.
    for (int n = 0; n < 4; ++n)
        EXPECT_NO_THROW(files.write(makeBlock(n)));
    files.close();
    EXPECT_TRUE(files.levelsStopped());
    EXPECT_EQ(tracks().size(), 4u * 6400);
    // After the stop the file is neither padded nor resumed, so it ends with block 0's two bytes.
    EXPECT_EQ(levels(), (std::vector<std::uint8_t>{10, 100}));
    // Blocks 2 and 3 go without levels too, but the stop is logged once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "levels.bin stopped at block 1 after a failed write (error POSIX " +
                            std::to_string(ENOSPC) +
                            " (No space left on device)); later blocks go without levels");
}

TEST_F(RecordingFilesTest, MalformedBlocksAreRefused) {
    RecordingFiles files(dir, log);
    auto b = makeBlock(0);
    // The sequence decides the file offset, so a negative one has no slot.
    b.sequence = -1;
    EXPECT_THROW(files.write(b), Error);
    b = makeBlock(0);
    b.call.resize(10);
    EXPECT_THROW(files.write(b), Error);
    // Both refusals come before any byte of the block reaches the file.
    EXPECT_TRUE(tracks().empty());
}

} // namespace
} // namespace korvu::audio
