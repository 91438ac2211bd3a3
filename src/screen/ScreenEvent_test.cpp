/*
 * Pins down the JSON form of screen events and their metrics. One filled event is encoded to its
 * exact line and decoded back, then single fields of it are damaged to show which input decode()
 * refuses. Further tests fix the form of event ids and check that the metrics start at zero and
 * survive a round trip.
 */
#include "core/Error.h"
#include "core/json/JsonEncoder.h"
#include "screen/ScreenEvent.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

// Sets only part of the fields. The others keep their defaults, which the expected line below
// spells out: source "image", no lines, and zero for the confidence, cue mentions and redactions.
ScreenEvent written() {
    ScreenEvent e;
    e.id = "screen:0f8fad5b-d9cb-469f-a165-70867728950e";
    e.meetingId = "9B2E7C1A-55D3-4E4B-9C6E-2F1A0B3C4D5E";
    e.sequence = 7;
    e.tStartMs = 5000;
    e.tEndMs = 65000;
    e.hash = "00ff00ff00ff00ff";
    e.thumbnail = true;
    e.needsVision = true;
    return e;
}

TEST(ScreenEvent, RoundTripsThroughItsLine) {
    const ScreenEvent e = written();
    const std::string line = json::JsonEncoder::encode(e.json());
    // Keys come in alphabetical order and empty or zero fields are written too. The zero
    // confidence must keep its decimal point, and the meeting id its capitals.
    EXPECT_EQ(line,
              "{\"cueMentions\":0,\"hash\":\"00ff00ff00ff00ff\",\"id\":\"screen:0f8fad5b-d9cb-"
              "469f-a165-70867728950e\",\"lines\":[],\"meanConfidence\":0.0,\"meetingId\":"
              "\"9B2E7C1A-55D3-4E4B-9C6E-2F1A0B3C4D5E\",\"needsVision\":true,\"redactedCount\":0,"
              "\"sequence\":7,\"source\":\"image\",\"tEndMs\":65000,\"tStartMs\":5000,"
              "\"thumbnail\":true}");
    EXPECT_EQ(ScreenEvent::decode(nlohmann::json::parse(line)), e);

    ScreenEvent slash = e;
    slash.hash = "a/b";
    slash.lines = {"x/y", "ü"};
    const std::string text = json::JsonEncoder::encode(slash.json());
    // Checked on the text because a JSON parser reads "\/" and "/" alike, so the round trip alone
    // wouldn't notice an escaped slash.
    EXPECT_NE(text.find("\"hash\":\"a/b\""), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_EQ(ScreenEvent::decode(nlohmann::json::parse(text)), slash);
}

TEST(ScreenEvent, DecodingIsStrict) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        bool decodes;
    };
    // Each edit is applied to a fresh valid event, so a refusal comes from that one change. Extra
    // keys and an integer for a floating-point field pass, while a missing key, a null or a wrong
    // type is refused, not replaced by a default or rounded.
    const Case cases[] = {
        {"a further key is ignored", [](nlohmann::json& j) { j["extra"] = 1; }, true},
        {"meanConfidence as the integer 1", [](nlohmann::json& j) { j["meanConfidence"] = 1; },
         true},
        {"no redactedCount", [](nlohmann::json& j) { j.erase("redactedCount"); }, false},
        {"a null id", [](nlohmann::json& j) { j["id"] = nullptr; }, false},
        {"sequence 3.5", [](nlohmann::json& j) { j["sequence"] = 3.5; }, false},
        {"thumbnail as a number", [](nlohmann::json& j) { j["thumbnail"] = 1; }, false},
        {"a number inside lines",
         [](nlohmann::json& j) {
             // This becomes the array ["a", 2], as nlohmann builds an object only when each
             // element is itself a pair starting with a string. One wrong element refuses the
             // whole event.
             j["lines"] = {"a", 2};
         },
         false},
        {"tEndMs as text", [](nlohmann::json& j) { j["tEndMs"] = "5"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json j = written().json();
        c.edit(j);
        if (c.decodes)
            EXPECT_NO_THROW(ScreenEvent::decode(j));
        else
            EXPECT_THROW(ScreenEvent::decode(j), Error);
    }
    nlohmann::json one = written().json();
    one["meanConfidence"] = 1;
    EXPECT_EQ(ScreenEvent::decode(one).meanConfidence, 1.0);
    // Input that isn't an object must also end in Error, not in an exception type of the JSON
    // library.
    EXPECT_THROW(ScreenEvent::decode(nlohmann::json::array()), Error);
}

TEST(ScreenEvent, IdsAreScreenAndAUuid) {
    EXPECT_TRUE(ScreenEvent::isValidId("screen:0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(ScreenEvent::isValidId("screen:0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // The store names picture files after the id, so an id with path parts, or anything after the
    // UUID, has to be refused. The prefix must be lowercase, though the UUID's digits may be in
    // either case.
    for (const char* bad : {"", "screen:", "0f8fad5b-d9cb-469f-a165-70867728950e", "screen:../../x",
                            "screen:0f8fad5b-d9cb-469f-a165-70867728950e/x",
                            "Screen:0f8fad5b-d9cb-469f-a165-70867728950e", "x"})
        EXPECT_FALSE(ScreenEvent::isValidId(bad)) << bad;
}

TEST(ScreenMetrics, ThirteenCountersAllZeroAtFirst) {
    const nlohmann::json j = ScreenMetrics().json();
    EXPECT_EQ(j.size(), 13u);
    // nlohmann compares integers and floating-point numbers by value, so 0 also matches 0.0. The
    // two checks after the loop are what tell the types apart.
    for (const auto& [key, value] : j.items())
        EXPECT_EQ(value, 0) << key;
    EXPECT_TRUE(j["ocrMsP50"].is_number_float());
    EXPECT_TRUE(j["bytesWritten"].is_number_integer());
    ScreenMetrics m;
    m.framesSampled = 3;
    m.bytesWritten = 1 << 20;
    m.ocrMsP95 = 2.5;
    EXPECT_EQ(ScreenMetrics::decode(m.json()), m);
    nlohmann::json missing = m.json();
    // A missing counter is an error and isn't read as zero.
    missing.erase("thumbnails");
    EXPECT_THROW(ScreenMetrics::decode(missing), Error);
}

} // namespace
} // namespace korvu::screen
