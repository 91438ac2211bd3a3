/*
 * Runs the store checks as a whole in three ways: with every expectation holding, with one made to
 * fail, and with a root that is not a folder. Each test makes its own temporary root, hands it to
 * the checks and looks at what is left in it afterwards.
 */
#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "screen/ScreenStoreRegressions.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

bool isEmptyFolder(const std::filesystem::path& folder) {
    return std::filesystem::is_empty(folder);
}

TEST(ScreenStoreRegressions, PassAndLeaveNothingBehind) {
    TemporaryFolder root("korvu-screen-regressions-");
    checkStoreRegressions({root.path()});
    EXPECT_TRUE(isEmptyFolder(root.path()));
}

TEST(ScreenStoreRegressionsDeathTest, AFailedExpectationCleansUpThenExitsWithStatusOne) {
    // This style starts the child by running the test program again, so threads alive in this
    // process cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TemporaryFolder root("korvu-screen-regressions-");
    // A cap that lets step 6 open a fourth event.
    EXPECT_EXIT(checkStoreRegressions({root.path(), 4}), ::testing::ExitedWithCode(1),
                "screen store regression failed: no event opens once the thumbnail cap");
    EXPECT_TRUE(isEmptyFolder(root.path()));
}

TEST(ScreenStoreRegressions, AStoreThatCannotBeMadeThrows) {
    TemporaryFolder root("korvu-screen-regressions-");
    const std::filesystem::path file = root.path() / "not-a-folder";
    Files::writeAtomically(file, "x");
    // The root is a regular file, so no folder can be made below it.
    EXPECT_THROW(checkStoreRegressions({file}), Error);
    // The one entry left is the file written above.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
} // namespace korvu::screen
