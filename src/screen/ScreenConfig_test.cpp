/*
 * Checks the default tables of ScreenConfig, the names and types in its summary, and that setting
 * one field leaves the others at their defaults.
 */
#include "core/text/Text.h"
#include "screen/ScreenConfig.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

TEST(ScreenConfig, TablesHoldTheirEntries) {
    const ScreenConfig config;
    // The set drops duplicates, so 53 also shows that no two of the texts become equal once
    // lowercased.
    EXPECT_EQ(config.stoplist.size(), 53u);
    for (const std::string& entry : config.stoplist)
        EXPECT_EQ(entry, Text::lowercased(entry));
    EXPECT_TRUE(config.stoplist.contains("zoom meeting"));
    EXPECT_FALSE(config.stoplist.contains("Zoom Meeting"));
    EXPECT_TRUE(config.stoplist.contains("مغادرة المكالمة"));

    using Edge = ScreenConfig::StaticMask::Edge;
    ASSERT_EQ(config.masks.size(), 3u);
    for (const char* key : {"meet", "zoom", "teams"}) {
        const auto& masks = config.masks.at(key);
        // An assertion, not an expectation: the lines below index both masks and must not run on a
        // shorter list.
        ASSERT_EQ(masks.size(), 2u) << key;
        EXPECT_EQ(masks[0].edge, Edge::top);
        EXPECT_EQ(masks[1].edge, Edge::bottom);
    }
    EXPECT_EQ(config.masks.at("zoom")[1], ScreenConfig::StaticMask::bottom(0.09));
    EXPECT_EQ(ScreenConfig::stoplistPatterns().size(), 5u);
    // Both ends belong to the range, so exactly 50 and 90 are inside; 30.5 is just past the
    // height's upper end of 30.
    EXPECT_TRUE(config.shareSignals.badgeWidth.contains(50.0));
    EXPECT_TRUE(config.shareSignals.badgeWidth.contains(90.0));
    EXPECT_FALSE(config.shareSignals.badgeHeight.contains(30.5));
}

TEST(ScreenConfig, SummaryReportsTwentyOneFigures) {
    ScreenConfig config;
    // The default is false, so finding true below shows that the summary reads this object.
    config.describeDiagrams = true;
    const std::map<std::string, std::any> summary = config.summary();
    EXPECT_EQ(summary.size(), 21u);
    for (const char* absent : {"thumbnailQuality", "pictureMaxBytes", "maxHeldFrames",
                               "consecutiveFailureLimit", "noisyRowFraction", "maxTrimFraction"})
        EXPECT_FALSE(summary.contains(absent)) << absent;
    // any_cast throws unless the type matches exactly, so these lines check the stored types as
    // well as the values.
    EXPECT_EQ(std::any_cast<std::int64_t>(summary.at("stoplistEntries")), 53);
    EXPECT_EQ(std::any_cast<double>(summary.at("sampleInterval")), 5.0);
    EXPECT_EQ(std::any_cast<float>(summary.at("lowConfidence")), 0.5f);
    EXPECT_EQ(std::any_cast<bool>(summary.at("describeDiagrams")), true);
    EXPECT_EQ(std::any_cast<std::int64_t>(summary.at("gridRows")), 18);
}

TEST(ScreenConfig, GivingOneFieldKeepsEveryOtherDefault) {
    ScreenConfig changed{.sampleInterval = 2.5};
    EXPECT_EQ(changed.sampleInterval, 2.5);
    // With the one changed field put back, the comparison of whole objects covers all the others.
    changed.sampleInterval = ScreenConfig().sampleInterval;
    EXPECT_EQ(changed, ScreenConfig());
}

} // namespace
} // namespace korvu::screen
