#include "call/CallProbe.h"
#include "call/CallReaders.h"
#include "core/async/ManualLoop.h"
#include "meetings/MeetingDetector.h"
#include "platform/accessibility/AtspiAccessibilityElements.h"
#include "platform/accessibility/testing/TreeApp.h"
#include "platform/windowpictures/FakeWindowPictures.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using platform::testing::eventually;
using platform::testing::TreeApp;

// A call reader and the probe's dump over a GTK window shaped like a meeting page's
// participants panel, read through the desktop's accessibility bus.
class CallReadersRealTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TreeApp::available())
            GTEST_SKIP() << "no private desktop (run by the ctest case accessibility_real_tree)";
        elements = platform::AtspiAccessibilityElements::open();
        ASSERT_TRUE(elements);
        ASSERT_GT(app.pid(), 0);
        const platform::AXElement application = elements->application(app.pid());
        ASSERT_TRUE(eventually([&] {
            auto windows = elements->attribute(application, "AXWindows");
            auto* list =
                windows ? std::get_if<std::vector<platform::AXElement>>(&*windows) : nullptr;
            return list && !list->empty();
        }));
    }

    meetings::MeetingWindow window() const {
        return {1, app.pid(), {{0, 0}, {400, 300}}, "us.zoom.xos", "Zoom Meeting"};
    }

    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TreeApp app;
    std::shared_ptr<platform::AtspiAccessibilityElements> elements;
    platform::FakeWindowPictures pictures;
};

std::vector<std::pair<std::string, bool>> names(const CallSample& sample) {
    std::vector<std::pair<std::string, bool>> found;
    for (const CallPerson& person : sample.roster.value_or(std::vector<CallPerson>{}))
        found.emplace_back(person.name, person.isSelf);
    return found;
}

TEST_F(CallReadersRealTree, TheZoomReaderReadsTheRosterAndFollowsANewRow) {
    std::shared_ptr<CallReading> reader = makeCallReader(
        {*elements, pictures, loop.clock()}, window(), meetings::MeetingDetector::zoomPage);
    ASSERT_TRUE(reader);
    reader->begin();
    const CallSample first = reader->tick();
    EXPECT_EQ(first.status, CallReaderStatus::reading);
    // The recording row is no person; the user's own row is marked.
    const std::vector<std::pair<std::string, bool>> expected{{"Ada Lovelace", false},
                                                             {"Grace Hopper (Me)", true}};
    EXPECT_EQ(names(first), expected);

    app.send("add Katherine Johnson");
    std::vector<std::pair<std::string, bool>> later;
    EXPECT_TRUE(eventually([&] {
        loop.advance(std::chrono::seconds(1));
        later = names(reader->tick());
        return later.size() == 3;
    }));
    EXPECT_NE(std::find(later.begin(), later.end(),
                        std::pair<std::string, bool>("Katherine Johnson", false)),
              later.end());

    // The window gone: the reader says it lost the page, without a crash or a hang.
    ASSERT_TRUE(app.quit());
    EXPECT_NE(reader->tick().status, CallReaderStatus::reading);
    reader->end();
}

TEST_F(CallReadersRealTree, TheProbesDumpHoldsTheWindowsNodes) {
    const platform::AXElement application = elements->application(app.pid());
    auto windows = elements->attribute(application, "AXWindows");
    ASSERT_TRUE(windows);
    const auto& list = std::get<std::vector<platform::AXElement>>(*windows);
    ASSERT_FALSE(list.empty());
    const nlohmann::json nodes = CallProbe::dump(*elements, list.front());
    ASSERT_TRUE(nodes.is_array());
    const auto has = [&](std::string_view role, std::string_view key, std::string_view value) {
        return std::any_of(nodes.begin(), nodes.end(), [&](const nlohmann::json& node) {
            return node.value("role", "") == role && node.value(std::string(key), "") == value;
        });
    };
    EXPECT_EQ(nodes.front().value("role", ""), "AXWindow");
    EXPECT_EQ(nodes.front().value("title", ""), "Zoom Meeting");
    EXPECT_TRUE(has("AXList", "title", "Participants list"));
    EXPECT_TRUE(has("AXStaticText", "value", "Ada Lovelace"));
    EXPECT_TRUE(has("AXButton", "title", "Mute"));
    EXPECT_TRUE(has("AXTextField", "value", "hello world"));
}

} // namespace
} // namespace korvu::call
