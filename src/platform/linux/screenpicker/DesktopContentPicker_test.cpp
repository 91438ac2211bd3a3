// Which rows the desktop's picker offers (the window itself is tested on a real X server by the
// ctest case screen_real_sampler).
#include "platform/linux/screenpicker/DesktopContentPicker.h"
#include "platform/linux/windows/X11OnScreenWindows.h"

#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

// Origin and height are fixed, so a case can only shrink a window through `width`; zero makes one
// without area. `owner` and `title` are optional because an absent text and an empty one are
// different inputs, and both occur below.
OnScreenWindow listed(std::uint32_t id, std::int32_t pid, std::optional<std::string> owner,
                      std::optional<std::string> title, int layer = 0, double width = 300,
                      std::optional<std::string> application = std::nullopt) {
    OnScreenWindow w;
    w.id = id;
    w.pid = pid;
    w.owner = std::move(owner);
    w.title = std::move(title);
    w.layer = layer;
    w.bounds = makeRect(10, 20, width, 200);
    w.applicationName = std::move(application);
    return w;
}

TEST(DesktopContentPickerChoices, OffersTheScreensThenOtherApplicationsWindowsAsConfigured) {
    const DesktopContentPicker::Texts texts;
    DesktopContentPicker::Choice screen;
    screen.content.filter = {ContentFilter::Kind::display, 7, 1920, 1080};
    screen.label = "Screen 1";
    constexpr std::int32_t own = 100;
    // Each entry after the first tests one reason to drop a window or one way to label it. Only 1,
    // 7 and 8 are expected as rows, in the order listed here: 2 goes by its process id, 3 by its
    // owner, 4 and 5 by their layer, 6 by its zero width.
    const std::vector<OnScreenWindow> windows = {
        listed(1, 200, "com.google.Chrome", "Meet - abc", 0, 300, "Google-chrome"),
        listed(2, own, "example.korvu", "Korvu"),                               // this process
        listed(3, 300, "example.korvu.local", "Helper"),                        // the excluded id
        listed(4, 400, "Desktop", "desktop", X11OnScreenWindows::desktopLayer), // the desktop
        listed(5, 500, "Panel", "panel", X11OnScreenWindows::dockLayer),        // a dock
        listed(6, 600, "Tiny", "nothing to see", 0, 0),                         // no area
        listed(7, 700, std::nullopt, std::nullopt),                   // no owner, no title
        listed(8, 800, "Editor", "", X11OnScreenWindows::aboveLayer), // kept above: offered
    };
    // A label is the title, a dash and the application. Window 1 shows its application name rather
    // than its owner, window 8 has no application name and shows its owner, and window 7 has
    // neither, so no dash follows. A missing title and an empty one both give the untitled text.
    struct Case {
        bool windows, displays;
        std::vector<std::string> labels;
    } cases[] = {
        {true,
         true,
         {"Screen 1", "Meet - abc — Google-chrome", "Untitled window", "Untitled window — Editor"}},
        {true,
         false,
         {"Meet - abc — Google-chrome", "Untitled window", "Untitled window — Editor"}},
        {false, true, {"Screen 1"}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        // The trace reads windows first, then displays: "10" is the case with windows only.
        SCOPED_TRACE(std::to_string(c.windows) + std::to_string(c.displays));
        ContentPickerConfiguration configuration;
        configuration.singleWindow = c.windows;
        configuration.singleDisplay = c.displays;
        configuration.excludedBundleId = "example.korvu.local";
        const auto rows =
            DesktopContentPicker::choices(configuration, {screen}, windows, own, texts);
        std::vector<std::string> labels;
        for (const auto& row : rows)
            labels.push_back(row.label);
        EXPECT_EQ(labels, c.labels);
    }

    // What a window's row answers with.
    ContentPickerConfiguration configuration;
    // `singleWindow` keeps its default, and the rows expected below depend on that default
    // offering windows.
    configuration.singleDisplay = false;
    const auto rows = DesktopContentPicker::choices(configuration, {}, windows, own, texts);
    // Stops the test here when there are no rows, since front() on an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    PickedContent meet;
    // The filter carries the window's id and the size of its bounds, 300 by 200, but not its
    // position.
    meet.filter = {ContentFilter::Kind::window, 1, 300, 200};
    meet.bundleId = "com.google.Chrome";
    meet.applicationName = "Google-chrome";
    meet.title = "Meet - abc";
    EXPECT_EQ(rows.front().content, meet);
    // Without an excluded id nothing is left out for it; this process's windows still are.
    const auto all = DesktopContentPicker::choices(configuration, {}, windows, own, texts);
    // Window 3 was dropped above only for its owner, so it returns once no id is excluded. Window
    // 2 is dropped by process id, whatever the configuration excludes.
    EXPECT_TRUE(std::ranges::any_of(all, [](const auto& r) { return r.content.filter.id == 3; }));
    EXPECT_FALSE(std::ranges::any_of(all, [](const auto& r) { return r.content.filter.id == 2; }));
}

} // namespace
} // namespace korvu::platform
