/*
 * Pins down the manifest's exact text and what decoding accepts or refuses. Encoded manifests are
 * decoded again and compared as whole structs, while handwritten JSON covers input that encode
 * itself would not produce.
 */
#include "audio/RecordingRecovery.h"
#include "core/Error.h"

#include <gtest/gtest.h>

namespace korvu::audio {
namespace {

constexpr const char* meeting = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* recording = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The exact text is compared, so a changed key order, added whitespace or a renamed key fails here
// even if decoding still works.
TEST(RecordingRecovery, EncodesOnlyPresentLayoutsAndDecodesBack) {
    RecordingRecovery full{meeting, recording,           "pending",
                           4242,    AudioLayout::tracks, AudioLayout::mixed};
    auto text = full.encode();
    EXPECT_EQ(text, std::string(R"({"audioLayout":"tracks","meetingId":")") + meeting +
                        R"(","meetingLayout":"mixed","processId":4242,"recordingId":")" +
                        recording + R"(","state":"pending"})");
    EXPECT_EQ(RecordingRecovery::decode(text), full);

    // A negative process id must survive the round trip too; nothing restricts it to positive
    // numbers.
    RecordingRecovery bare{meeting, recording, "recording", -7, std::nullopt, std::nullopt};
    // "Layout" is part of both optional keys, so one search shows that neither was written. The
    // next one shows that they were not written as null either.
    EXPECT_EQ(bare.encode().find("Layout"), std::string::npos);
    EXPECT_EQ(bare.encode().find("null"), std::string::npos);
    EXPECT_EQ(RecordingRecovery::decode(bare.encode()), bare);
}

TEST(RecordingRecovery, AcceptsNullLayoutsAndUnknownKeysInAnyOrder) {
    // The extra key holds nested values, so skipping unknown keys must work for more than plain
    // strings and numbers.
    auto r = RecordingRecovery::decode(
        R"({"processId":2147483647,"state":"submitted","extra":[1,{}],"meetingLayout":null,)"
        R"("audioLayout":"mixed","recordingId":"r","meetingId":"m"})");
    EXPECT_EQ(r, (RecordingRecovery{"m", "r", "submitted", 2147483647, AudioLayout::mixed,
                                    std::nullopt}));
    // Together with 2147483647 above, this covers both ends of the 32-bit range, which are still
    // valid; the refused neighbours are in the next test.
    EXPECT_EQ(RecordingRecovery::decode(
                  R"({"meetingId":"m","recordingId":"r","state":"s","processId":-2147483648})")
                  .processId,
              -2147483648);
}

TEST(RecordingRecovery, RefusesBrokenManifests) {
    // In order: text that is not a JSON object, each required key left out, wrong types, process
    // ids one past either end of the range, layouts with a wrong name or type, and an object that
    // is never closed. Apart from the first four, each entry has a single fault, so its refusal
    // can be put down to that fault.
    const char* broken[] = {
        "",
        "not json",
        "[]",
        "null",
        R"({"meetingId":"m","recordingId":"r","state":"pending"})",
        R"({"meetingId":"m","recordingId":"r","processId":1})",
        R"({"meetingId":"m","state":"pending","processId":1})",
        R"({"recordingId":"r","state":"pending","processId":1})",
        R"({"meetingId":null,"recordingId":"r","state":"pending","processId":1})",
        R"({"meetingId":5,"recordingId":"r","state":"pending","processId":1})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":"1"})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":1.5})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":2147483648})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":-2147483649})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":1,"audioLayout":"Tracks"})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":1,"meetingLayout":""})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":1,"audioLayout":1})",
        R"({"meetingId":"m","recordingId":"r","state":"pending","processId":1)",
    };
    // The text is added to the failure message, since the loop alone would not tell which manifest
    // got through.
    for (const char* text : broken)
        EXPECT_THROW(RecordingRecovery::decode(text), Error) << text;
}

} // namespace
} // namespace korvu::audio
