/*
 * Runs the archive self-test against the real archive and against a wrapper that forwards to it
 * with one deliberate fault. The tests compare captured standard output with the exact success
 * line and look at what remains in a temporary folder of their own. Together they cover a
 * successful run, an error thrown after cleanup and an abort at a failed check.
 */
#include "audio/ArchiveSelfTest.h"
#include "audio/NativeRecordingArchive.h"

#include <gtest/gtest.h>

namespace korvu::audio {
namespace {

namespace fs = std::filesystem;

// Must match the printed text byte for byte; the trailing newline is the one std::endl writes.
constexpr const char* successLine =
    R"({"nativeArchive":"passed","identityPersisted":true,"scopedDeletion":true,)"
    R"("traversalRejected":true,"layoutInManifest":true,"meetingLayoutInManifest":true,)"
    R"("tracksRemembered":true})"
    "\n";

enum class Fault { secondRemovalThrows, removalKeepsTheFolder };

// The archive with one fault injected.
template <Fault fault> class Faulty {
public:
    // The wrapper offers the operations that the templated self-test calls, so it can stand in for
    // Archive there.
    explicit Faulty(const fs::path& root) : archive_(root) {}
    const std::string& deviceId() const { return archive_.deviceId(); }
    fs::path directory(const std::string& id) const { return archive_.directory(id); }
    fs::path create(const std::string& id) const { return archive_.create(id); }
    void mark(const std::string& meeting, const std::string& id, const std::string& state,
              std::optional<AudioLayout> audio, std::optional<AudioLayout> meeting2) {
        archive_.mark(meeting, id, state, audio, meeting2);
    }
    void rememberTracks(const std::string& id) { archive_.rememberTracks(id); }
    std::vector<RecordingRecovery> pendingRecoveries() { return archive_.pendingRecoveries(); }
    std::vector<RecordingRecovery> submittedRecordings() { return archive_.submittedRecordings(); }
    void remove(const std::string& id) {
        // The folder survives both removals, so the check right after them fails.
        if (fault == Fault::removalKeepsTheFolder)
            return;
        // The count runs across ids. The self-test removes one recording twice, so call 1 goes
        // through and call 2 throws before it reaches the archive.
        if (++removals_ == 2)
            throw Error("Test", 1, "second removal");
        archive_.remove(id);
    }

private:
    NativeRecordingArchive archive_;
    int removals_ = 0;
};

// A default-constructed directory iterator is the end iterator, so equality means that the folder
// has no entries.
bool isEmpty(const fs::path& folder) {
    return fs::directory_iterator(folder) == fs::directory_iterator();
}

TEST(ArchiveSelfTest, PassesAndLeavesNothingBehind) {
    TemporaryFolder temp("korvu-archive-selftest-");
    testing::internal::CaptureStdout();
    detail::checkRecordingArchiveWith<NativeRecordingArchive>(temp.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), successLine);
    // The self-test works in a subfolder of temp, so an empty temp shows that its cleanup ran.
    EXPECT_TRUE(isEmpty(temp.path()));
}

TEST(ArchiveSelfTest, ModeEntryPrintsTheSuccessLine) {
    testing::internal::CaptureStdout();
    checkRecordingArchive();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), successLine);
}

TEST(ArchiveSelfTest, AnArchiveErrorIsThrownAfterTheFolderIsRemoved) {
    TemporaryFolder temp("korvu-archive-selftest-");
    testing::internal::CaptureStdout();
    // The error comes after the recording folders were made, so the emptiness checked below is the
    // work of the cleanup during unwinding.
    EXPECT_THROW(detail::checkRecordingArchiveWith<Faulty<Fault::secondRemovalThrows>>(temp.path()),
                 Error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(isEmpty(temp.path()));
}

TEST(ArchiveSelfTest, AFolderThatCannotBeMadeIsThrown) {
    TemporaryFolder temp("korvu-archive-selftest-");
    // A regular file stands where a directory is expected, so no subfolder can be made under it.
    detail::writeBytes(temp.path() / "file", "x");
    testing::internal::CaptureStdout();
    EXPECT_THROW(detail::checkRecordingArchiveWith<NativeRecordingArchive>(temp.path() / "file"),
                 Error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

using ArchiveSelfTestDeathTest = testing::Test;

TEST_F(ArchiveSelfTestDeathTest, AFailedCheckAbortsWithoutTheLine) {
    // The threadsafe style re-executes the test binary for the child process instead of continuing
    // in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TemporaryFolder temp("korvu-archive-selftest-");
    // The pattern is matched against the child's standard error, where the failed check writes its
    // text before aborting.
    EXPECT_DEATH(
        detail::checkRecordingArchiveWith<Faulty<Fault::removalKeepsTheFolder>>(temp.path()),
        "the removed folder is gone");
}

} // namespace
} // namespace korvu::audio
