/*
 * Checks that `UserDefaults` keeps typed values, separate suites and concurrent writes intact,
 * both in memory and on disk. The fixture points XDG_CONFIG_HOME at a temporary folder before a
 * test body runs, so the paths that `AppFolders::configFolder()` derives land there. The tests
 * then write through one object and look at the result through another object or by parsing the
 * suite's file directly. Because objects of one suite share a store, the file check is what proves
 * that a change was really written.
 */
#include "core/Error.h"
#include "core/defaults/UserDefaults.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonReader.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace korvu {
namespace {

// Every test gets its own configuration folder; the real home is never touched.
class UserDefaultsTest : public ::testing::Test {
protected:
    // The variable must be set before the body creates its first `UserDefaults`, since the file
    // path depends on it.
    void SetUp() override {
        if (const char* v = std::getenv("XDG_CONFIG_HOME"))
            saved_ = v;
        setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    }
    // This runs before the members are destroyed, so the environment no longer names `home_` when
    // that folder is deleted. An unset variable is unset again rather than left empty.
    void TearDown() override {
        if (saved_) {
            setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
    // Reads past the in-process store. The suite must have been written at least once, since an
    // absent file throws ENOENT.
    nlohmann::json onDisk(const UserDefaults& d) const {
        return json::JsonReader::parse(Files::readRegularFile(d.filePath()));
    }
    TemporaryFolder home_;
    std::optional<std::string> saved_;
};

TEST_F(UserDefaultsTest, AbsentKeysAreToldApartFromStoredValues) {
    auto d = UserDefaults::standard();
    EXPECT_EQ(d.filePath(), home_.path() / "Korvu" / "defaults.json");
    EXPECT_FALSE(d.contains("KorvuEchoCancellerOff"));
    EXPECT_EQ(d.boolValue("KorvuEchoCancellerOff"), std::nullopt);
    // Storing false is the telling case: the getter's result changes from nullopt to false, which
    // a plain truth test could not distinguish.
    d.setBool("KorvuEchoCancellerOff", false);
    EXPECT_TRUE(d.contains("KorvuEchoCancellerOff"));
    EXPECT_EQ(d.boolValue("KorvuEchoCancellerOff"), false);

    d.setInteger("count", 7);
    d.setDouble("ratio", 1.5);
    d.setString("barEdge", "left");
    d.setValue("object", {{"a", 1}});
    EXPECT_EQ(d.integerValue("count"), 7);
    EXPECT_EQ(d.doubleValue("count"), 7.0);
    EXPECT_EQ(d.boolValue("count"), std::nullopt); // a number is not a Boolean
    EXPECT_EQ(d.integerValue("ratio"), std::nullopt);
    EXPECT_EQ(d.stringValue("barEdge"), "left");
    EXPECT_EQ(d.stringValue("count"), std::nullopt);
    EXPECT_EQ(d.value("object"), (nlohmann::json{{"a", 1}}));
    EXPECT_THROW(d.setDouble("bad", std::nan("")), Error);

    d.remove("count");
    // Setting null counts as removal, so `contains` is false afterwards instead of reporting a
    // null value.
    d.setValue("object", nullptr);
    EXPECT_FALSE(d.contains("count"));
    EXPECT_FALSE(d.contains("object"));
    // Five keys were stored and two removed, so exactly three remain in the file.
    EXPECT_EQ(
        onDisk(d),
        (nlohmann::json{{"KorvuEchoCancellerOff", false}, {"barEdge", "left"}, {"ratio", 1.5}}));
}

TEST_F(UserDefaultsTest, FilesArePrivateAndReadBackByLaterObjects) {
    {
        UserDefaults d("bar-self-test");
        d.setString("barEdge", "top");
    }
    UserDefaults again("bar-self-test");
    EXPECT_EQ(again.stringValue("barEdge"), "top");
    struct stat st {};
    ASSERT_EQ(stat(again.filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(again.filePath().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file written before first use (by an earlier run) is read.
    auto path = home_.path() / "Korvu" / "suites" / "earlier.json";
    // `writeAtomically` creates no parent folders; "suites" already exists because of the
    // "bar-self-test" write above.
    Files::writeAtomically(path, R"({"KorvuMicrophoneDrill":true})");
    EXPECT_EQ(UserDefaults("earlier").boolValue("KorvuMicrophoneDrill"), true);
}

TEST_F(UserDefaultsTest, SuitesAreSeparateAndCanBeRemoved) {
    auto standard = UserDefaults::standard();
    UserDefaults suite("bar-test");
    standard.setString("barEdge", "right");
    suite.setString("barEdge", "bottom");
    EXPECT_EQ(standard.stringValue("barEdge"), "right");
    EXPECT_EQ(suite.stringValue("barEdge"), "bottom");

    // `suite` is still alive here, and must see the removal just as a newly made object does.
    UserDefaults::removeSuite("bar-test");
    EXPECT_FALSE(Files::exists(suite.filePath()));
    EXPECT_FALSE(suite.contains("barEdge"));
    EXPECT_FALSE(UserDefaults("bar-test").contains("barEdge"));
    EXPECT_EQ(standard.stringValue("barEdge"), "right");
    UserDefaults::removeSuite("never-made");

    // Covers the empty name, a leading dot, path separators, a space and a trailing newline.
    // Creation and removal must refuse the same names.
    for (const char* bad : {"", ".hidden", "../escape", "a/b", "sp ace", "x\n"}) {
        EXPECT_THROW(UserDefaults{bad}, Error) << bad;
        EXPECT_THROW(UserDefaults::removeSuite(bad), Error) << bad;
    }
}

TEST_F(UserDefaultsTest, AnUnreadableFileReadsAsEmptyAndIsReplacedOnTheNextWrite) {
    auto path = home_.path() / "Korvu" / "suites" / "broken.json";
    Files::createPrivateDirectory(path.parent_path());
    // Valid as a file but cut off as JSON, so reading succeeds and parsing fails.
    Files::writeAtomically(path, "{\"torn\":");
    UserDefaults d("broken");
    EXPECT_FALSE(d.contains("torn"));
    d.setInteger("n", 1);
    EXPECT_EQ(onDisk(d), (nlohmann::json{{"n", 1}}));
}

// Each change replaces the whole file, so a writer working from a stale copy would drop other
// threads' keys. Six threads write 40 distinct keys each, "k0-0" to "k5-39", which makes 6 * 40 =
// 240 entries.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            UserDefaults d("concurrent"); // separate objects share one store
            for (int i = 0; i < 40; ++i) {
                d.setInteger("k" + std::to_string(t) + "-" + std::to_string(i), i);
                (void)d.integerValue("k0-0");
            }
        });
    }
    for (auto& t : threads)
        t.join();
    UserDefaults d("concurrent");
    EXPECT_EQ(onDisk(d).size(), 240u);
    EXPECT_EQ(d.integerValue("k5-39"), 39);
}

} // namespace
} // namespace korvu
