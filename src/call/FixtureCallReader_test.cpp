/*
 * Pins down what a scripted reader yields tick by tick, which scripts it refuses, and that begin
 * and end leave the script alone. The script cases compare whole CallSample values, so a field
 * filled in by mistake fails as surely as one that is missing. The last test covers the status
 * texts that the scripts use.
 */
#include "call/FixtureCallReader.h"
#include "core/Error.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using Strings = std::vector<std::string>;

// Builds the expected sample for a tick whose status is reading; the arguments follow the member
// order of CallSample, with source as the speaking source.
CallSample reading(std::optional<std::vector<CallPerson>> roster, std::optional<Strings> speaking,
                   std::optional<std::string> source, std::optional<std::string> caption,
                   Strings sources) {
    return CallSample{CallReaderStatus::reading, std::move(roster),  std::move(speaking),
                      std::move(source),         std::move(caption), std::move(sources)};
}

TEST(FixtureCallReader, PlaysItsScriptTickByTick) {
    const CallSample lost{CallReaderStatus::lost, {}, {}, {}, {}, {}};
    const std::vector<CallPerson> two{{"Ann", true}, {"Bo", false}};
    // A case may list more ticks than its script has steps: the second one has 3 steps and 5
    // ticks, so ticks 4 and 5 check the repeat. The status "paused" is unknown and therefore plays
    // as reading.
    struct Case {
        const char* what;
        const char* script;
        std::vector<CallSample> ticks;
    } cases[] = {
        {"empty script", "[]", {lost, lost}},
        {"played out, the last step repeats without its caption",
         R"([{"caption":"A"},{"roster":[{"name":"Ann","self":true},{"name":"Bo","self":false}]},
             {"caption":"C","speaking":["Bo"],"source":"pixels"}])",
         {reading({}, {}, {}, "A", {"captions"}), reading(two, {}, {}, {}, {}),
          reading({}, Strings{"Bo"}, "pixels", "C", {"captions", "pixels"}),
          reading({}, Strings{"Bo"}, "pixels", {}, {"captions", "pixels"}),
          reading({}, Strings{"Bo"}, "pixels", {}, {"captions", "pixels"})}},
        {"speaking without a source is tree",
         R"([{"speaking":["A"]},{"speaking":["A"],"caption":"B"},{"speaking":[]}])",
         {reading({}, Strings{"A"}, "tree", {}, {"tree"}),
          reading({}, Strings{"A"}, "tree", "B", {"captions", "tree"}),
          reading({}, Strings{}, "tree", {}, {"tree"})}},
        {"captions as the speaking source is listed once",
         R"([{"speaking":["A"],"source":"captions","caption":"A"}])",
         {reading({}, Strings{"A"}, "captions", "A", {"captions"})}},
        {"given sources win",
         R"([{"sources":[],"caption":"A","speaking":["B"]},{"sources":["x"]}])",
         {reading({}, Strings{"B"}, "tree", "A", {}), reading({}, {}, {}, {}, {"x"})}},
        {"status texts",
         R"([{"status":"denied"},{"status":"lost"},{"status":"paused"},{"status":"reading"}])",
         {CallSample{CallReaderStatus::denied, {}, {}, {}, {}, {}}, lost,
          reading({}, {}, {}, {}, {}), reading({}, {}, {}, {}, {})}},
        {"null members are absent",
         R"([{"status":null,"caption":null,"sources":null}])",
         {reading({}, {}, {}, {}, {})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the script is passed, so the page and speaking source checked below are the
        // constructor's defaults.
        FixtureCallReader reader(c.script);
        EXPECT_EQ(reader.page(), "meet");
        EXPECT_EQ(reader.speakingSource(), "captions");
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reader.tick(), c.ticks[i]);
        }
        // The index stops at the number of steps even when more ticks were played; for the empty
        // script it stays 0.
        EXPECT_EQ(reader.index(), static_cast<std::int64_t>(reader.steps().size()));
    }
}

// The constructor decodes the whole script, so the error comes when the reader is made and not at
// a later tick. The last script is cut off and is not valid JSON at all.
TEST(FixtureCallReader, RefusesScriptsThatDoNotDecode) {
    for (const char* script : {
             R"([{"roster":[{"name":"Ann"}]}])",          // an entry without "self"
             R"([{"roster":[{"name":"Ann","self":1}]}])", // "self" not a Boolean
             R"([{"speaking":"Ann"}])",                   // not a list
             R"({"caption":"A"})",                        // not an array of steps
             R"([1])",
             R"([{"caption":"A")",
         }) {
        SCOPED_TRACE(script);
        EXPECT_THROW(FixtureCallReader{script}, Error);
    }
}

TEST(FixtureCallReader, CountsBeginsAndEndsWithoutTouchingTheScript) {
    FixtureCallReader::Step captioned;
    captioned.caption = "A";
    FixtureCallReader reader("zoom", "pixels", {captioned, FixtureCallReader::Step{}});
    // One begin and two ends: the counters record plain calls and do not insist on pairs.
    reader.begin();
    reader.end();
    reader.end();
    EXPECT_EQ(reader.begins, 1);
    EXPECT_EQ(reader.ends, 2);
    EXPECT_EQ(reader.index(), 0);
    EXPECT_EQ(reader.page(), "zoom");
    EXPECT_EQ(reader.speakingSource(), "pixels");
    // The first step is still due, since neither begin() nor end() moved the index.
    EXPECT_EQ(reader.tick().caption, "A");
}

// Each status must survive the way to text and back. Matching is exact: a capital letter or a
// trailing blank gives std::nullopt, which FixtureCallReader::tick then reads as reading.
TEST(CallReaderStatus, AcceptsExactlyItsThreeTexts) {
    for (auto status :
         {CallReaderStatus::reading, CallReaderStatus::lost, CallReaderStatus::denied})
        EXPECT_EQ(callReaderStatus(rawValue(status)), status);
    for (const char* text : {"", "Reading", "paused", "blind", "reading "})
        EXPECT_EQ(callReaderStatus(text), std::nullopt) << text;
}

} // namespace
} // namespace korvu::call
