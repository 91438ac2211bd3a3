/*
 * Checks that a temporary folder is created under TMPDIR with mode 0700, goes away with its
 * contents at the end of its scope or when an exception unwinds it, and passes to another object
 * on a move. The fixture owns an outer folder and points TMPDIR at it for the length of a test, so
 * leftovers show up in count().
 */
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

namespace korvu {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a folder of this test so that what is created and removed can be seen.
class TemporaryFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        // The text is copied before setenv, which may invalidate the pointer getenv returned. An
        // unset variable leaves saved_ empty, and TearDown then unsets it again.
        if (old)
            saved_ = old;
        setenv("TMPDIR", outer_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    std::size_t count() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(outer_.path()))
            ++n;
        return n;
    }
    TemporaryFolder outer_{"korvu-test-"};
    std::optional<std::string> saved_;
};

TEST_F(TemporaryFolderTest, IsPrivateAndRemovedWithItsContentsOnEveryExit) {
    fs::path seen;
    {
        TemporaryFolder t("korvu-archive-selftest-");
        seen = t.path();
        EXPECT_EQ(seen.parent_path(), outer_.path());
        EXPECT_EQ(seen.filename().string().rfind("korvu-archive-selftest-", 0), 0u);
        struct stat st {};
        // lstat does not follow a symbolic link, so the mode read belongs to the entry itself.
        ASSERT_EQ(lstat(seen.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        Files::createPrivateDirectory(seen / "Recordings/x");
        Files::writeAtomically(seen / "Recordings/x/recovery.json", "{}");
    }
    EXPECT_FALSE(Files::exists(seen));

    auto failing = [&] {
        TemporaryFolder t;
        seen = t.path();
        Files::writeAtomically(seen / "f", "x");
        throw std::runtime_error("self-test failed");
    };
    EXPECT_THROW(failing(), std::runtime_error);
    EXPECT_FALSE(Files::exists(seen));
    EXPECT_EQ(count(), 0u);
}

TEST_F(TemporaryFolderTest, MovingHandsOverTheFolder) {
    TemporaryFolder a;
    auto path = a.path();
    TemporaryFolder b(std::move(a));
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(b.path(), path);
    { TemporaryFolder c(std::move(b)); }
    EXPECT_FALSE(Files::exists(path));
    TemporaryFolder d;
    auto other = d.path();
    TemporaryFolder e;
    // The path of d is noted beforehand, since after the assignment d reports the folder taken
    // from e.
    d = std::move(e); // the folder d held goes away
    EXPECT_FALSE(Files::exists(other));
    EXPECT_TRUE(Files::isDirectory(d.path()));
}

} // namespace
} // namespace korvu
