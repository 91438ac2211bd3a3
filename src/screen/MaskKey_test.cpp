/*
 * Runs maskKey over a table of applications and titles and compares the page key it returns.
 */
#include "screen/MaskKey.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

TEST(MaskKey, ByApplicationAndTitle) {
    struct Case {
        std::optional<std::string_view> bundleId;
        std::optional<std::string_view> title;
        std::optional<std::string> key;
    };
    // The application decides first: Keynote gives none even under a Meet title, and Zoom needs no
    // title. For a browser the title decides, and one that names no page, such as "Inbox - Gmail",
    // falls back to "meet" just as a missing title does.
    const std::vector<Case> cases{
        {"us.zoom.xos", "Zoom Meeting", "zoom"},
        {"us.zoom.xos", std::nullopt, "zoom"},
        {"com.microsoft.teams2", "Chat | Microsoft Teams", "teams"},
        {"com.google.Chrome", "Meet – abc-defg-hij", "meet"},
        {"com.google.Chrome", "Meeting | Microsoft Teams", "teams"},
        {"com.brave.Browser", "Zoom Meeting", "zoom"},
        {"com.google.Chrome", "Inbox - Gmail", "meet"},
        {"com.google.Chrome", std::nullopt, "meet"},
        {"com.apple.Keynote", "Deck", std::nullopt},
        {"com.apple.Keynote", "Meet – abc-defg-hij", std::nullopt},
        {std::nullopt, "Zoom Meeting", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskKey(c.bundleId, c.title), c.key)
            << c.bundleId.value_or("(none)") << " / " << c.title.value_or("(none)");
}

} // namespace
} // namespace korvu::screen
