/*
 * Checks the `Files` helpers against a real file system, including links, a FIFO, the umask and a
 * write that fails halfway. Each test has its own temporary folder, so `entries` can count exactly
 * what an operation left behind. `errorCode` turns a thrown `Error` into its errno value for
 * comparison, and `modeOf` reads permissions without following links. Some tests change
 * process-wide settings such as the umask or the file size limit, and put them back before
 * checking the results.
 */
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    // The mask also keeps the setuid, setgid and sticky bits, so an unexpected one would fail the
    // comparison.
    return st.st_mode & 07777;
}

// Gives 0 when nothing was thrown, which no expected errno value equals. Exceptions of other types
// pass through and fail the test.
std::int64_t errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        return e.code();
    }
    return 0;
}

std::size_t entries(const fs::path& folder) {
    std::size_t n = 0;
    // Hidden names are listed too, so a leftover ".state.json.tmp-..." file would raise the count.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++n;
    return n;
}

class FilesTest : public ::testing::Test {
protected:
    TemporaryFolder folder_;
    fs::path at(const char* name) const { return folder_.path() / name; }
};

TEST_F(FilesTest, AtomicReplaceWritesPrivateFilesAndLeavesNoTemporaryBehind) {
    auto path = at("recovery.json");
    Files::writeAtomically(path, "first");
    EXPECT_EQ(Files::readRegularFile(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);
    // Larger than the 65536-byte read buffer, so reading it back takes more than one pass.
    Files::writeAtomically(path, std::string(100000, 'x'));
    EXPECT_EQ(Files::readRegularFile(path).size(), 100000u);
    Files::writeAtomically(path, "");
    EXPECT_EQ(Files::readRegularFile(path), "");
    EXPECT_EQ(entries(folder_.path()), 1u);

    // The umask clears bits from the requested mode: 0666 without 022 is 0644.
    mode_t old = umask(022);
    Files::writeAtomically(path, "umask", Files::defaultFileMode);
    umask(old);
    EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(FilesTest, AFailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
    auto path = at("state.json");
    Files::writeAtomically(path, "old");
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignoring it lets
    // `write` fail with EFBIG instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &small);
    // The first write stores 4 of the 27 bytes, and the retry for the other 23 fails. This
    // exercises both the short-write loop and the cleanup.
    auto code = errorCode([&] { Files::writeAtomically(path, "much longer than four bytes"); });
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(code, EFBIG);
    EXPECT_EQ(Files::readRegularFile(path), "old");
    EXPECT_EQ(entries(folder_.path()), 1u);

    // The temporary file belongs in the same missing folder, so creating it already fails.
    EXPECT_EQ(errorCode([&] { Files::writeAtomically(at("missing/x.json"), "x"); }), ENOENT);
}

TEST_F(FilesTest, AtomicReplaceOfASymbolicLinkReplacesTheLinkNotItsTarget) {
    auto target = at("target");
    Files::writeAtomically(target, "target");
    ASSERT_EQ(symlink(target.c_str(), at("link").c_str()), 0);
    // Rename acts on the name "link" itself, which becomes a regular file.
    Files::writeAtomically(at("link"), "new");
    EXPECT_EQ(Files::readRegularFile(target), "target");
    EXPECT_TRUE(Files::isRegularFile(at("link")));
}

TEST_F(FilesTest, ChecksAndReadsNeverFollowSymbolicLinks) {
    Files::writeAtomically(at("file"), "data");
    Files::createPrivateDirectory(at("dir"));
    ASSERT_EQ(symlink(at("file").c_str(), at("fileLink").c_str()), 0);
    ASSERT_EQ(symlink(at("dir").c_str(), at("dirLink").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

    EXPECT_TRUE(Files::isRegularFile(at("file")));
    EXPECT_FALSE(Files::isRegularFile(at("fileLink")));
    EXPECT_FALSE(Files::isRegularFile(at("dir")));
    EXPECT_TRUE(Files::isDirectory(at("dir")));
    EXPECT_FALSE(Files::isDirectory(at("dirLink")));
    EXPECT_TRUE(Files::exists(at("dangling")));
    EXPECT_FALSE(Files::exists(at("nowhere")));

    EXPECT_EQ(errorCode([&] { Files::readRegularFile(at("fileLink")); }), ELOOP);
    // A folder can be opened for reading, so it is the type check that refuses it.
    EXPECT_EQ(errorCode([&] { Files::readRegularFile(at("dir")); }), EINVAL);
    EXPECT_EQ(errorCode([&] { Files::readRegularFile(at("fifo")); }), EINVAL); // no blocking
    EXPECT_EQ(errorCode([&] { Files::readRegularFile(at("nowhere")); }), ENOENT);
    // `lstat` succeeds on the link, so the error is the wrong type, not ELOOP as when opening it.
    EXPECT_EQ(errorCode([&] { Files::regularFileSize(at("fileLink")); }), EINVAL);
    EXPECT_EQ(Files::readRegularFileIfPresent(at("nowhere")), std::nullopt);
    EXPECT_EQ(Files::readRegularFileIfPresent(at("file")), "data");
    EXPECT_EQ(errorCode([&] { Files::readRegularFileIfPresent(at("fileLink")); }), ELOOP);
}

TEST_F(FilesTest, PrivateFoldersAndFiles) {
    // With no umask in play, the modes seen below are those the helpers ask for.
    mode_t old = umask(0);
    Files::createPrivateDirectory(at("a/b/c"));
    Files::createPrivateFile(at("a/b/c/device-id"));
    umask(old);
    for (const char* p : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(modeOf(at(p)), 0700u) << p;
    EXPECT_EQ(modeOf(at("a/b/c/device-id")), 0600u);
    Files::createPrivateDirectory(at("a/b/c")); // already there

    Files::writeAtomically(at("plain"), "x");
    EXPECT_EQ(errorCode([&] { Files::createPrivateDirectory(at("plain")); }), ENOTDIR);
    // Here the lookup itself fails with ENOTDIR, because "plain" is a file and cannot have
    // children.
    EXPECT_EQ(errorCode([&] { Files::createPrivateDirectory(at("plain/sub")); }), ENOTDIR);
    ASSERT_EQ(symlink(at("a").c_str(), at("aLink").c_str()), 0);
    // The link leads to a real folder but is the last level, so it is refused; as an ancestor
    // further down it is accepted.
    EXPECT_EQ(errorCode([&] { Files::createPrivateDirectory(at("aLink")); }), ENOTDIR);
    EXPECT_EQ(errorCode([&] { Files::createPrivateFile(at("aLink")); }), ELOOP);
    // A linked ancestor (say a linked ~/.local/share) is followed; only the new levels are made.
    Files::createPrivateDirectory(at("aLink/new/deeper"));
    EXPECT_TRUE(Files::isDirectory(at("a/new/deeper")));
    EXPECT_EQ(modeOf(at("a/new")), 0700u);
    EXPECT_EQ(errorCode([&] { Files::createPrivateDirectory(at("plain/sub/deeper")); }), ENOTDIR);
}

TEST_F(FilesTest, RemoveAllRemovesLinksNotWhatTheyPointAt) {
    Files::createPrivateDirectory(at("keep"));
    Files::writeAtomically(at("keep/file"), "x");
    Files::createPrivateDirectory(at("gone/sub"));
    // The link sits inside the tree to be deleted, where following it would empty "keep".
    ASSERT_EQ(symlink(at("keep").c_str(), at("gone/sub/link").c_str()), 0);
    Files::removeAll(at("gone"));
    EXPECT_FALSE(Files::exists(at("gone")));
    EXPECT_TRUE(Files::isRegularFile(at("keep/file")));
    Files::removeAll(at("gone")); // nothing there
}

} // namespace
} // namespace korvu
