#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvu {

// The literal expectations of "--detector-self-test" over the meeting window rules, the page
// kinds and the screen masks, in the order they are checked.
namespace DetectorSelfTest {

struct MeetingTitle {
    std::vector<std::string> titles;
    std::optional<std::string> expected;
};
struct MeetingLink {
    std::string text;
    std::optional<std::string> expected;
};
struct MeetingWindow {
    std::string bundleId;
    std::string title;
    bool expected;
};
struct PageKind {
    std::string title;
    std::optional<std::string> expected;
};
struct MaskKey {
    std::optional<std::string> bundleId;
    std::optional<std::string> title;
    std::optional<std::string> expected;
};
// The default screen masks have an entry for that page.
struct DefaultMasks {
    std::string page;
};

using Check =
    std::variant<MeetingTitle, MeetingLink, MeetingWindow, PageKind, MaskKey, DefaultMasks>;

// The window, page and mask expectations.
const std::vector<Check>& windowChecks();
bool holds(const Check& check);
// The index of the first check that does not hold; none when all do.
std::optional<std::size_t> firstFailure(const std::vector<Check>& checks);

} // namespace DetectorSelfTest
// "--detector-self-test": every window, page, mask and call-reader rule expectation in order;
// prints the one success line, or stops the process abnormally at the first that fails.
void checkMeetingDetector();

} // namespace korvu
