/*
 * Turns the process arguments into one Mode and turns a Mode back into its switch text. chooseMode
 * runs a fixed chain of tests and returns at the first that holds, so the order of the tests
 * decides, not the order of the arguments. Each test scans the whole argument list afresh through
 * CommandLine, and no state is kept between calls. modeSwitch goes the other way by the variant's
 * index, which ties its table to the order of the alternatives in Mode.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvu {

bool CommandLine::contains(const std::vector<std::string>& arguments, std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

std::optional<std::string> CommandLine::value(const std::vector<std::string>& arguments,
                                              std::string_view after) {
    auto it = std::find(arguments.begin(), arguments.end(), after);
    // The end test has to come first, because std::next may not be applied to the end iterator.
    if (it == arguments.end() || std::next(it) == arguments.end())
        return std::nullopt;
    return *std::next(it);
}

namespace {

// A decimal number for a duration: any finite value; one of 0 or less reads nothing.
std::optional<double> finiteSeconds(const std::string& text) {
    std::string_view digits = text;
    // std::from_chars takes a leading minus but no plus, so one plus is dropped here: "+3" is read
    // as 3.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up: "2.5s" stops at the "s" and is refused. An empty text and an
    // out-of-range one such as "1e999" come back as errors.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // std::from_chars reads "inf" and "nan" without an error, so they are turned away here.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

Mode chooseMode(const std::vector<std::string>& arguments) {
    auto has = [&](std::string_view option) { return CommandLine::contains(arguments, option); };
    auto value = [&](std::string_view option) { return CommandLine::value(arguments, option); };

    if (has("--bar-self-test"))
        return mode::BarSelfTest{};
    if (has("--audio-self-test"))
        return mode::AudioSelfTest{};
    if (has("--dictation-self-test"))
        return mode::DictationSelfTest{};
    if (has("--archive-self-test"))
        return mode::ArchiveSelfTest{};
    if (has("--detector-self-test"))
        return mode::DetectorSelfTest{};
    if (has("--audio-devices-self-test"))
        return mode::AudioDevicesSelfTest{};
    // The argument after the switch is taken even when it looks like a switch: "--screen-self-test
    // --check" gives the folder "--check".
    if (auto folder = value("--screen-self-test"))
        return mode::ScreenSelfTest{*folder};
    if (auto directory = value("--screen-replay"))
        return mode::ScreenReplay{*directory};
    if (has("--share-spike"))
        return mode::ShareSpike{};
    if (has("--call-self-test"))
        return mode::CallSelfTest{};
    if (auto folder = value("--call-probe-pixels"))
        return mode::CallProbePixels{*folder};
    // Presence alone selects this mode, unlike the folder switches above; a missing or unusable
    // number falls back to the default.
    if (has("--call-probe-read")) {
        std::optional<double> seconds;
        if (auto text = value("--call-probe-read"))
            seconds = finiteSeconds(*text);
        return mode::CallProbeRead{seconds.value_or(defaultCallProbeReadSeconds)};
    }
    // The "any" form wins when both are given, and the folder is then read after that switch
    // alone.
    const bool anyWindow = has("--call-probe-any");
    if (anyWindow || has("--call-probe")) {
        return mode::CallProbe{anyWindow ? value("--call-probe-any") : value("--call-probe"),
                               anyWindow};
    }
    if (auto folder = value("--screen-render-fixtures"))
        return mode::ScreenRenderFixtures{*folder};
    if (has("--check"))
        return mode::Check{};
    return mode::StartApplication{};
}

std::string_view modeSwitch(const Mode& mode) {
    // Entries stand in the order of Mode's alternatives, since index() picks one. The assertion
    // below checks the number of entries, not their order.
    static constexpr std::string_view switches[] = {
        "--bar-self-test",
        "--audio-self-test",
        "--dictation-self-test",
        "--archive-self-test",
        "--detector-self-test",
        "--audio-devices-self-test",
        "--screen-self-test",
        "--screen-replay",
        "--share-spike",
        "--call-self-test",
        "--call-probe-pixels",
        "--call-probe-read",
        "--call-probe",
        "--screen-render-fixtures",
        "--check",
        "",
    };
    static_assert(std::size(switches) == std::variant_size_v<Mode>);
    // CallProbe is one alternative with two switches, so its flag is looked at before the table.
    if (const auto* probe = std::get_if<mode::CallProbe>(&mode); probe && probe->anyWindow)
        return "--call-probe-any";
    return switches[mode.index()];
}

} // namespace korvu
