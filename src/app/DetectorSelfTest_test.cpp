/*
 * Checks the expectation table and the search through it: the table as it stands must hold, and a
 * table with one entry spoiled must be reported at exactly that index.
 */
#include "app/DetectorSelfTest.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

using namespace DetectorSelfTest;

TEST(DetectorSelfTest, EveryWindowPageAndMaskExpectationHolds) {
    const std::vector<Check>& checks = windowChecks();
    // Pins the table's size, because the indexes in the next test depend on its layout.
    EXPECT_EQ(checks.size(), 52u);
    EXPECT_EQ(firstFailure(checks), std::nullopt);
}

// A single wrong expected value is found at its place, whatever its kind.
TEST(DetectorSelfTest, OneChangedExpectationIsTheFirstFailure) {
    struct Case {
        std::size_t index;
        Check changed;
    };
    const std::vector<Case> cases{
        {0, MeetingTitle{{"Inbox - Gmail", "Meet – abc-defg-hij"}, "Inbox - Gmail"}},
        {6, MeetingLink{"Meet – Planning", "https://meet.google.com/Planning"}},
        {16, MeetingWindow{"com.microsoft.teams2", "Meet | Microsoft Teams", true}},
        {33, PageKind{"Meet | Microsoft Teams", "teams"}},
        {49, MaskKey{"com.google.Chrome", std::nullopt, std::nullopt}},
        {51, DefaultMasks{"webex"}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that only one entry is wrong at a time and the shared
        // table stays unchanged.
        std::vector<Check> checks = windowChecks();
        checks[c.index] = c.changed;
        EXPECT_EQ(firstFailure(checks), c.index);
    }
}

} // namespace
} // namespace korvu
