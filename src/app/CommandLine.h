#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvu {

// The command-line modes of the entry point, each with the values it takes.
namespace mode {
struct BarSelfTest {
    bool operator==(const BarSelfTest&) const = default;
};
struct AudioSelfTest {
    bool operator==(const AudioSelfTest&) const = default;
};
struct DictationSelfTest {
    bool operator==(const DictationSelfTest&) const = default;
};
struct ArchiveSelfTest {
    bool operator==(const ArchiveSelfTest&) const = default;
};
struct DetectorSelfTest {
    bool operator==(const DetectorSelfTest&) const = default;
};
struct AudioDevicesSelfTest {
    bool operator==(const AudioDevicesSelfTest&) const = default;
};
struct ScreenSelfTest {
    std::string folder;
    bool operator==(const ScreenSelfTest&) const = default;
};
struct ScreenReplay {
    std::string directory;
    bool operator==(const ScreenReplay&) const = default;
};
struct ShareSpike {
    bool operator==(const ShareSpike&) const = default;
};
struct CallSelfTest {
    bool operator==(const CallSelfTest&) const = default;
};
struct CallProbePixels {
    std::string folder;
    bool operator==(const CallProbePixels&) const = default;
};
struct CallProbeRead {
    double seconds;
    bool operator==(const CallProbeRead&) const = default;
};
struct CallProbe {
    std::optional<std::string> folder;
    bool anyWindow;
    bool operator==(const CallProbe&) const = default;
};
struct ScreenRenderFixtures {
    std::string folder;
    bool operator==(const ScreenRenderFixtures&) const = default;
};
struct Check {
    bool operator==(const Check&) const = default;
};
// No mode: the application starts.
struct StartApplication {
    bool operator==(const StartApplication&) const = default;
};
} // namespace mode

using Mode =
    std::variant<mode::BarSelfTest, mode::AudioSelfTest, mode::DictationSelfTest,
                 mode::ArchiveSelfTest, mode::DetectorSelfTest, mode::AudioDevicesSelfTest,
                 mode::ScreenSelfTest, mode::ScreenReplay, mode::ShareSpike, mode::CallSelfTest,
                 mode::CallProbePixels, mode::CallProbeRead, mode::CallProbe,
                 mode::ScreenRenderFixtures, mode::Check, mode::StartApplication>;

// The process arguments, program path first. A switch is an argument equal to it, whole and
// case-sensitive; nothing else is parsed and unknown arguments are ignored.
struct CommandLine {
    static bool contains(const std::vector<std::string>& arguments, std::string_view option);

    // The argument right after the first occurrence of `after`, whatever it is; nothing when
    // the switch is absent or last.
    static std::optional<std::string> value(const std::vector<std::string>& arguments,
                                            std::string_view after);
    bool operator==(const CommandLine&) const = default;
};

// Seconds of "--call-probe-read" when no usable value is given.
inline constexpr double defaultCallProbeReadSeconds = 10;

// The first mode of the table that applies, in its fixed order; a switch that needs a value and
// has none is skipped.
Mode chooseMode(const std::vector<std::string>& arguments);

// The switch that selects `mode` ("" for StartApplication), for messages.
std::string_view modeSwitch(const Mode& mode);

} // namespace korvu
