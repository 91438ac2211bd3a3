/*
 * Runs ScreenSelfTest on small fixture folders written by the tests and compares its status,
 * output lines and JSON summary with exact texts. A test fills a Fixture with expectations, golden
 * cases and PNG frames before it calls run, which appends the output to the fixture's lines. A
 * completed run prints the header, one row per accepted sequence, the FAIL lines and last the
 * summary, so tests address lines by position. A run that cannot start prints a single line
 * instead. The percentile rule is checked directly, without a fixture.
 */
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/ImageCodec.h"
#include "screen/ScreenSelfTest.h"
#include "screen/testing/ScreenPictures.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace korvu::screen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fixture folder of its own, the output lines collected.
struct Fixture {
    TemporaryFolder folder{"korvu-selftest-fixture-"};
    std::vector<std::string> lines;

    // An empty golden object holds no cases and so adds no failures. expected.json gets no such
    // default: a test that wants a completed run must call expected() itself.
    Fixture() { golden(json::object()); }
    void expected(const json& sequences) {
        Files::writeAtomically(folder.path() / "expected.json",
                               json{{"sequences", sequences}}.dump());
    }
    void golden(const json& document) {
        Files::writeAtomically(folder.path() / "normalise-golden.json", document.dump());
    }
    // May be called repeatedly for one sequence, since create_directories accepts a folder that
    // already exists.
    void frame(const std::string& sequence, const std::string& name, const image::Image& picture) {
        fs::create_directories(folder.path() / sequence);
        Files::writeAtomically(folder.path() / sequence / name,
                               image::ImageCodec::encodePNG(picture));
    }
    // The returned object's writer captures this fixture, so the fixture must outlive it and stay
    // at the same address.
    ScreenSelfTest test() {
        ScreenSelfTest t(folder.path(), [this](const std::string& line) { lines.push_back(line); });
        // A failed store regression ends the process with std::exit, which would take the whole
        // test program down.
        t.runStoreRegressions = false;
        return t;
    }
    // Builds a new ScreenSelfTest with the default config each time. A test that changes the
    // config must take the object from test() and run that one.
    int run() { return test().run(); }
    // Valid only after a completed run: back() needs a non-empty list, and the single line of a
    // run that could not start is not JSON.
    json summary() const { return json::parse(lines.back()); }
};

// Sets an environment variable for a scope.
struct Environment {
    std::string name;
    // The body reads the member, not the parameter, because n has already been moved from.
    Environment(std::string n, const std::string& value) : name(std::move(n)) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment() { unsetenv(name.c_str()); }
};

const image::Image slideA = testing::solid(64, 36, 40);
// The first 288 of the 576 cells, which is half of them, are dark and the rest bright. That is far
// enough from the even grey of slideA to count as a new picture.
image::Image slideB() {
    std::vector<double> greys(32 * 18, 230);
    for (int i = 0; i < 32 * 9; ++i)
        greys[i] = 20;
    return testing::cellPicture(32, 18, greys, 2);
}

// Each case must give status 1 and exactly one line. The header is absent too, so these problems
// have to surface before any of the table is printed.
TEST(ScreenSelfTest, FilesThatCannotBeReadStopTheRun) {
    const std::vector<std::pair<std::string, std::function<void(Fixture&)>>> cases = {
        {"no golden file",
         [](Fixture& f) { fs::remove(f.folder.path() / "normalise-golden.json"); }},
        {"golden not JSON",
         [](Fixture& f) {
             Files::writeAtomically(f.folder.path() / "normalise-golden.json", "{");
         }},
        {"golden not an object", [](Fixture& f) { f.golden(json::array()); }},
        {"no expectations", [](Fixture&) {}},
        {"sequences not an object", [](Fixture& f) { f.expected(json::array()); }},
        {"a sequence's expectations not an object",
         [](Fixture& f) {
             f.expected({{"en", 3}});
         }},
        {"a sequence without its folder",
         [](Fixture& f) {
             // An empty expectations object is accepted in itself, as the "ok" sequence of a later
             // test shows, so the absent folder is what stops this run.
             f.expected({{"en", json::object()}});
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        Fixture f;
        // Runs after the constructor has written the default golden file, which lets a case remove
        // or overwrite it.
        arrange(f);
        EXPECT_EQ(f.run(), 1);
        ASSERT_EQ(f.lines.size(), 1u);
        EXPECT_EQ(f.lines[0].rfind("Screen self-test could not run: ", 0), 0u) << f.lines[0];
    }
}

// With no sequences the share detector's cases still run and must pass on the default config. The
// golden object has no "stoplist" key, and the missing table counts as nothing to compare, not as
// a difference.
TEST(ScreenSelfTest, AnEmptySequenceListPrintsTheHeaderAndAPassedSummary) {
    Fixture f;
    f.expected(json::object());
    EXPECT_EQ(f.run(), 0);
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], "sequence              sampled   kept  events   ocr p50   ocr p95  "
                          "lines redactions result");
    const json summary = f.summary();
    EXPECT_EQ(summary["screenSelfTest"], "passed");
    EXPECT_EQ(summary["sequences"], 0);
    EXPECT_EQ(summary["failures"], 0);
    EXPECT_EQ(summary["ocrMsP50"], 0);
    // This count and the number of config keys below are fixed here, so a change to the stoplist
    // or to the reported settings must be matched in this test.
    EXPECT_EQ(summary["config"]["stoplistEntries"], 53);
    EXPECT_EQ(summary["config"].size(), 21u);
}

TEST(ScreenSelfTest, FramesAreSampledInNameOrderAndAnUnreadableOneIsCounted) {
    Fixture f;
    TemporaryFolder output("korvu-selftest-output-");
    // With this variable set, the sequence's store is written under the given folder and can be
    // read after the run.
    Environment keep("KORVU_SCREEN_SELFTEST_OUTPUT", output.path().string());
    f.frame("seq", "frame-01.png", slideA);
    Files::writeAtomically(f.folder.path() / "seq" / "frame-02.png", "not a picture");
    f.frame("seq", "frame-03.png", slideA);
    f.frame("seq", "notes.txt", slideB()); // not a PNG name: passed over
    // "kept" is a string here while the row counts 1, and the row still passes: an expectation
    // that is not a number is not compared.
    f.expected({{"seq", {{"sampled", 2}, {"kept", "one"}, {"verdicts", {"new", "same"}}}}});
    EXPECT_EQ(f.run(), 1); // the unreadable frame fails the run, not the row
    ASSERT_EQ(f.lines.size(), 4u);
    // Sampled is 2, not 3, because the unreadable frame is left out. It still uses up its 5 s
    // slot, which is why the event below ends at 15000 ms and not at 10000.
    EXPECT_EQ(f.lines[1], "seq                         2      1       1       0 ms       0 ms      "
                          "0          0 pass");
    EXPECT_EQ(f.lines[2], "FAIL seq: frame-02.png could not be read");
    // The store stays in the output folder: one event from 0 ms to the stop at 3 × 5 s.
    std::istringstream events(
        Files::readRegularFile(output.path() / "seq" / "screen-events.jsonl"));
    std::string line, last;
    // The last record is the one that carries the event's final end time.
    while (std::getline(events, line))
        last = line;
    EXPECT_EQ(json::parse(last)["tStartMs"], 0);
    EXPECT_EQ(json::parse(last)["tEndMs"], 15000);
}

// The second slide first appears in frame 3 and is only "pending" there; frame 4 confirms it as
// "new". That gives 4 sampled, 2 kept and 2 events. The expectations on kept, minNewDistance,
// mustNotContain and thumbnails hold and so print nothing, which leaves six FAIL lines. The
// "still" row passes beside the failed one, since a mismatch marks only its own sequence.
TEST(ScreenSelfTest, EveryMismatchIsReportedAndFailsItsRow) {
    Fixture f;
    f.frame("deck", "1.png", slideA);
    f.frame("deck", "2.png", slideA);
    f.frame("deck", "3.png", slideB());
    f.frame("deck", "4.png", slideB());
    f.frame("still", "1.png", slideA);
    f.expected({{"deck",
                 {{"sampled", 3},
                  {"kept", 2},
                  {"events", 1},
                  {"verdicts", {"new", "same", "new"}},
                  {"minNewDistance", 64},
                  {"mustContain", {"Q3"}},
                  {"mustNotContain", {"Q3"}},
                  {"needsVision", true},
                  {"redactions", 1},
                  {"thumbnails", 2}}},
                {"still", {{"sampled", 1}, {"verdicts", {"new"}}}}});
    EXPECT_EQ(f.run(), 1);
    const std::vector<std::string> expected = {
        "sequence              sampled   kept  events   ocr p50   ocr p95  lines redactions result",
        "deck                        4      2       2       0 ms       0 ms      0          0 FAIL",
        "still                       1      1       1       0 ms       0 ms      0          0 pass",
        "FAIL deck: sampled 4, expected 3",
        "FAIL deck: events 2, expected 1",
        "FAIL deck: verdicts [\"new\", \"same\", \"pending\", \"new\"], expected [\"new\", "
        "\"same\", \"new\"]",
        "FAIL deck: no line contains \"Q3\"; lines were []",
        "FAIL deck: needsVision false, expected true",
        "FAIL deck: redactions 0, expected 1",
    };
    // The extra line is the summary. The assertion stops the test here on a wrong count, so the
    // loop cannot index past the end.
    ASSERT_EQ(f.lines.size(), expected.size() + 1) << ::testing::PrintToString(f.lines);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(f.lines[i], expected[i]);
    EXPECT_EQ(f.summary()["failures"], 6);
    EXPECT_EQ(f.summary()["screenSelfTest"], "failed");
}

TEST(ScreenSelfTest, ASequenceNameMustBeOnePlainFolderName) {
    Fixture f;
    TemporaryFolder root("korvu-selftest-names-");
    fs::create_directories(root.path() / "output");
    fs::create_directories(root.path() / "victim");
    Files::writeAtomically(root.path() / "victim" / "keep.txt", "mine");
    Environment keep("KORVU_SCREEN_SELFTEST_OUTPUT", (root.path() / "output").string());
    f.frame("ok", "1.png", slideA);
    f.expected({{"../victim", json::object()}, {"..", json::object()}, {"ok", json::object()}});
    EXPECT_EQ(f.run(), 1);
    EXPECT_TRUE(fs::exists(root.path() / "victim" / "keep.txt"));
    EXPECT_EQ(f.summary()["sequences"], 1);
    const auto has = [&](const std::string& line) {
        return std::find(f.lines.begin(), f.lines.end(), line) != f.lines.end();
    };
    EXPECT_TRUE(has("FAIL \"../victim\": not a plain folder name, skipped"));
    EXPECT_TRUE(has("FAIL \"..\": not a plain folder name, skipped"));
}

// Passing cases stand beside the failing ones, and only the five failing checks may be reported.
// An absent "dropped" counts as false and an absent redaction count as 0, so the redact case fails
// on its count alone although its text matches. Dedupe ignores letter case and repeated spaces and
// keeps the first form: "A b" and "a  B" leave "A b".
TEST(ScreenSelfTest, GoldenMismatchesNameTheirCase) {
    Fixture f;
    f.expected(json::object());
    json list = json::array();
    for (const std::string& entry : ScreenConfig().stoplist)
        list.push_back(entry == "mute" ? "MUTE" : entry); // letter case does not count
    // Reported as "hang up", because the golden list is lowercased before the comparison.
    list.push_back("Hang up");
    f.golden(
        {{"normalise",
          {{"cases", {{{"input", "٣٫٥"}, {"output", "3,5"}}, {{"input", "a"}, {"output", "a"}}}}}},
         {"stoplist",
          {{"cases", {{{"input", "Quarterly results"}}, {{"input", "Mute"}}}}, {"list", list}}},
         {"redact", {{"cases", {{{"input", "ID 1012345678"}, {"output", "ID [redacted]"}}}}}},
         {"dedupe",
          {{"cases",
            {{{"lines", {"A b", "a  B", "c"}}, {"kept", {"A b", "c"}}},
             {{"lines", {"x", "X"}}, {"kept", {"x", "X"}}}}}}}});
    EXPECT_EQ(f.run(), 1);
    // Drops the header and the summary, leaving the FAIL lines.
    const std::vector<std::string> failures(f.lines.begin() + 1, f.lines.end() - 1);
    EXPECT_EQ(
        failures,
        (std::vector<std::string>{
            "FAIL normalise \"٣٫٥\": expected \"3,5\", got \"3.5\"",
            "FAIL stoplist \"Mute\": expected dropped=false, got true",
            "FAIL stoplist table differs from the golden list: missing [\"hang up\"], extra []",
            "FAIL redact \"ID 1012345678\": expected \"ID [redacted]\" x0, got \"ID [redacted]\" "
            "x1",
            "FAIL dedupe: expected [\"x\", \"X\"], got [\"x\"]",
        }));
}

TEST(ScreenSelfTest, AShareVerdictThatDiffersIsOneFailure) {
    Fixture f;
    f.expected(json::object());
    ScreenSelfTest t = f.test();
    // With the signal text replaced, the one case that depends on it falls from a definite display
    // to ambiguous, while the other cases keep their verdicts.
    t.config.shareSignals.chromeScreen = "is sharing the whole screen";
    EXPECT_EQ(t.run(), 1);
    EXPECT_EQ(f.lines[1], "FAIL shareDetector chrome shares the only display: expected "
                          "userSharing:display:1, got userSharing:ambiguous");
    EXPECT_EQ(f.summary()["failures"], 1);
}

// The input need not be sorted, and an empty list gives zeros. Halves round up, so 2.5 becomes 3.
// For 1 to 100 the results are the values at zero-based positions 50 and 95, which are 51 and 96,
// with no interpolation between neighbours.
TEST(ScreenSelfTest, Percentiles) {
    using P = std::pair<double, double>;
    EXPECT_EQ(ScreenSelfTest::percentiles({}), (P{0, 0}));
    EXPECT_EQ(ScreenSelfTest::percentiles({30, 10, 20}), (P{20, 30}));
    EXPECT_EQ(ScreenSelfTest::percentiles({2.5}), (P{3, 3}));
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.push_back(i);
    EXPECT_EQ(ScreenSelfTest::percentiles(hundred), (P{51, 96}));
}

} // namespace
} // namespace korvu::screen
