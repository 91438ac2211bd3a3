/*
 * Runs the shared rule checks as a unit test and makes a reader for each page name.
 */
#include "call/CallReaderRules.h"
#include "call/CallReaders.h"
#include "call/MeetReader.h"
#include "call/testing/ReaderRig.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

// Comparing with an empty list makes a failure print the descriptions themselves.
TEST(CallReaderRules, AllHold) {
    EXPECT_EQ(callReaderRuleFailures(), std::vector<std::string>{});
}

TEST(CallReaders, MakesTheReaderOfEachPage) {
    testing::ReaderRig rig("Meet – abc");
    for (const char* page : {"meet", "teams", "zoom"}) {
        const auto reader = makeCallReader(rig.ports(), rig.window(), page);
        ASSERT_TRUE(reader) << page;
        EXPECT_EQ(reader->page(), page);
        // The std::string makes this compare text, not pointers.
        EXPECT_EQ(reader->speakingSource(), page == std::string("meet") ? "pixels" : "captions");
    }
    // An unknown page gives null, not an empty wrapper.
    EXPECT_EQ(makeCallReader(rig.ports(), rig.window(), "webex"), nullptr);
}

} // namespace
} // namespace korvu::call
