/*
 * Checks the argument lookup and the choice of a mode, the latter by a table of argument lists and
 * expected Mode values. args builds each list with a program path in front, as a real process
 * would get it. Each row goes through chooseMode and is compared twice, once as text from describe
 * and once by the variant's own equality. The rows cover precedence between switches, missing
 * values, number parsing and the folder rule of the call probe.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>
#include <sstream>

namespace korvu {
namespace {

// The program path takes index 0, so the list is never empty, even for args({}).
std::vector<std::string> args(std::initializer_list<const char*> rest) {
    std::vector<std::string> all{"/usr/bin/korvu"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Builds a readable line for a failed comparison: CallProbeRead{2.5} becomes "--call-probe-read
// seconds=2.5", and CallProbe{"/f", true} becomes "--call-probe-any folder=/f any=1".
std::string describe(const Mode& mode) {
    std::ostringstream out;
    // StartApplication is the last alternative and its switch is the empty string, so it is
    // printed as "start". Adding an alternative after it would break this test of the index.
    out << (mode.index() == std::variant_size_v<Mode> - 1 ? "start" : modeSwitch(mode));
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The visitor is generic, so a mode without a folder makes this condition false
            // instead of failing to compile. A new mode with a folder is printed without a change
            // here.
            if constexpr (requires { m.folder; }) {
                if constexpr (std::is_same_v<decltype(m.folder), std::string>)
                    out << " folder=" << m.folder;
                else
                    out << " folder=" << m.folder.value_or("<none>");
            }
            if constexpr (std::is_same_v<M, mode::ScreenReplay>)
                out << " directory=" << m.directory;
            if constexpr (std::is_same_v<M, mode::CallProbeRead>)
                out << " seconds=" << m.seconds;
            if constexpr (std::is_same_v<M, mode::CallProbe>)
                out << " any=" << m.anyWindow;
        },
        mode);
    return out.str();
}

TEST(CommandLine, ValueIsTheArgumentAfterTheFirstOccurrence) {
    EXPECT_EQ(CommandLine::value(args({"--x", "a", "--x", "b"}), "--x"), "a");
    EXPECT_EQ(CommandLine::value(args({"--x", "--y"}), "--x"), "--y");      // whatever follows
    EXPECT_EQ(CommandLine::value(args({"a", "--x"}), "--x"), std::nullopt); // last
    EXPECT_EQ(CommandLine::value(args({"--X", "a"}), "--x"), std::nullopt); // case-sensitive
    EXPECT_EQ(CommandLine::value(args({"--x=a"}), "--x"), std::nullopt);    // no = forms
    // The list still holds the program path, so this is a search that finds nothing in a list of
    // one.
    EXPECT_EQ(CommandLine::value(args({}), "--x"), std::nullopt);
}

// Rows with two switches pin the order of the tests in chooseMode: {"--check",
// "--audio-self-test"} gives AudioSelfTest although "--check" stands first. Moving a test in
// chooseMode can therefore change the expected value of a row.
TEST(CommandLine, ChooseModeTable) {
    struct Case {
        std::vector<std::string> arguments;
        Mode expected;
    };
    // A value is taken before its look is judged. In {"--call-probe-read", "--call-probe", "/f"}
    // the read test comes first and takes "--call-probe" as its number; that does not parse, so
    // the result is 10 seconds and "/f" is never used.
    const Case cases[] = {
        {args({}), mode::StartApplication{}},
        {args({"--unknown", "check"}), mode::StartApplication{}},
        {args({"--check"}), mode::Check{}},
        // Order: an earlier row wins wherever it stands.
        {args({"--check", "--audio-self-test"}), mode::AudioSelfTest{}},
        {args({"--audio-self-test", "--bar-self-test"}), mode::BarSelfTest{}},
        {args({"--audio-devices-self-test", "--detector-self-test"}), mode::DetectorSelfTest{}},
        {args({"--dictation-self-test", "--archive-self-test"}), mode::DictationSelfTest{}},
        {args({"--audio-devices-self-test"}), mode::AudioDevicesSelfTest{}},
        {args({"--screen-self-test", "/f", "--share-spike"}), mode::ScreenSelfTest{"/f"}},
        {args({"--screen-replay", "/d", "--call-self-test"}), mode::ScreenReplay{"/d"}},
        {args({"--call-self-test", "--share-spike"}), mode::ShareSpike{}},
        {args({"--call-probe-read", "--call-self-test"}), mode::CallSelfTest{}},
        {args({"--call-probe-pixels", "/p"}), mode::CallProbePixels{"/p"}},
        {args({"--screen-render-fixtures", "/out"}), mode::ScreenRenderFixtures{"/out"}},
        {args({"--screen-render-fixtures", "/out", "--check"}), mode::ScreenRenderFixtures{"/out"}},
        // A value-taking switch given last is skipped and testing goes on.
        {args({"--screen-self-test"}), mode::StartApplication{}},
        {args({"--check", "--screen-self-test"}), mode::Check{}},
        {args({"--screen-replay"}), mode::StartApplication{}},
        {args({"--check", "--call-probe-pixels"}), mode::Check{}},
        {args({"--screen-render-fixtures"}), mode::StartApplication{}},
        {args({"--call-probe-pixels", "--screen-render-fixtures"}),
         mode::CallProbePixels{"--screen-render-fixtures"}},
        // Seconds: any finite number counts (0 or less reads nothing), else 10.
        {args({"--call-probe-read"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", "abc"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", "2.5"}), mode::CallProbeRead{2.5}},
        {args({"--call-probe-read", "+3"}), mode::CallProbeRead{3}},
        {args({"--call-probe-read", "1e-1"}), mode::CallProbeRead{0.1}},
        {args({"--call-probe-read", "2.5s"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", " 2"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", "0"}), mode::CallProbeRead{0}},
        {args({"--call-probe-read", "-4"}), mode::CallProbeRead{-4}},
        {args({"--call-probe-read", "inf"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", "nan"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", "1e999"}), mode::CallProbeRead{10}},
        {args({"--call-probe-read", "--call-probe", "/f"}), mode::CallProbeRead{10}},
        // The call-probe folder rule.
        {args({"--call-probe"}), mode::CallProbe{std::nullopt, false}},
        {args({"--call-probe", "/f"}), mode::CallProbe{"/f", false}},
        {args({"--call-probe-any", "/f"}), mode::CallProbe{"/f", true}},
        {args({"--call-probe", "--call-probe-any", "/f"}), mode::CallProbe{"/f", true}},
        {args({"--call-probe", "/a", "--call-probe-any"}), mode::CallProbe{std::nullopt, true}},
        {args({"--call-probe-any", "--check"}), mode::CallProbe{"--check", true}},
    };
    for (const Case& c : cases) {
        // The arguments joined by spaces name the failing row, as all rows share the two
        // expectations below.
        std::string line;
        for (const auto& a : c.arguments)
            line += a + " ";
        // The text comparison makes a failure readable, but a stream prints a double with six
        // significant digits by default; the equality below compares the exact values.
        EXPECT_EQ(describe(chooseMode(c.arguments)), describe(c.expected)) << line;
        EXPECT_TRUE(chooseMode(c.arguments) == c.expected) << line;
    }
}

} // namespace
} // namespace korvu
