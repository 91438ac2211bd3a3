/*
 * Checks that a list decodes in the order given whatever the order of keys, and that one bad order
 * makes the whole list throw.
 */
#include "audio/NativeDeletion.h"

#include <gtest/gtest.h>

namespace korvu::audio {
namespace {

TEST(NativeDeletion, DecodesTheServiceList) {
    EXPECT_EQ(
        NativeDeletion::decodeList(
            R"([{"meetingId":"m1","recordingId":"r1","at":3},{"recordingId":"r2","meetingId":"m2"}])"),
        (std::vector<NativeDeletion>{{"m1", "r1"}, {"m2", "r2"}}));
    EXPECT_TRUE(NativeDeletion::decodeList("[]").empty());
}

TEST(NativeDeletion, RefusesBrokenOrders) {
    // In turn: no array around the order, each key missing, null and a number as id, an array as
    // element, cut-off text.
    const char* broken[] = {
        R"({"meetingId":"m","recordingId":"r"})",
        R"([{"meetingId":"m"}])",
        R"([{"recordingId":"r"}])",
        R"([{"meetingId":"m","recordingId":null}])",
        R"([{"meetingId":"m","recordingId":7}])",
        R"([["m","r"]])",
        "[",
    };
    for (const char* text : broken)
        EXPECT_THROW(NativeDeletion::decodeList(text), Error) << text;
}

} // namespace
} // namespace korvu::audio
