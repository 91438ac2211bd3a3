#include "core/Error.h"
#include "core/async/Async.h"
#include "screen/ScreenPickerBridge.h"

#include <gtest/gtest.h>
#include <thread>

namespace korvu::screen {
namespace {

using platform::ContentPickerConfiguration;
using platform::PickedContent;

// The system picker as the bridge sees it: records what it is told.
struct FakeContentPicker final : platform::ContentPicker {
    std::vector<ContentPickerConfiguration> configurations;
    std::vector<bool> activations;
    int added = 0, removed = 0, presented = 0;
    std::weak_ptr<platform::ContentPickerObserver> observer;

    void configure(ContentPickerConfiguration c) override { configurations.push_back(c); }
    void setActive(bool active) override { activations.push_back(active); }
    void addObserver(std::weak_ptr<platform::ContentPickerObserver> o) override {
        ++added;
        observer = o;
    }
    void removeObserver(const platform::ContentPickerObserver*) override { ++removed; }
    void present() override { ++presented; }
};

struct BridgeBench {
    ManualLoop loop;
    std::shared_ptr<FakeContentPicker> system = std::make_shared<FakeContentPicker>();
    std::shared_ptr<ScreenPickerBridge> bridge = std::make_shared<ScreenPickerBridge>(system, loop);
    std::vector<std::string> heard;

    void present(const std::string& tag) {
        bridge->present(
            "example.korvu.local",
            [this, tag](PickedContent c) {
                heard.push_back(tag + " filter " + std::to_string(c.filter.id));
            },
            [this, tag] { heard.push_back(tag + " cancel"); });
    }
    platform::ContentPickerObserver& observer() { return *bridge; }
};

TEST(ScreenPickerBridge, PresentsOnceObservedWithTheLatestCallbacks) {
    BridgeBench b;
    b.present("first");
    b.present("second");
    EXPECT_EQ(b.system->added, 1);
    EXPECT_EQ(b.system->presented, 2);
    EXPECT_EQ(b.system->activations, (std::vector<bool>{true, true}));
    ContentPickerConfiguration expected;
    expected.excludedBundleId = "example.korvu.local";
    EXPECT_EQ(b.system->configurations.back(), expected);
    EXPECT_TRUE(expected.singleWindow && expected.singleDisplay &&
                !expected.allowsChangingSelectedContent && expected.maximumStreamCount == 2);

    // From another thread, as the system may answer; heard on the main executor only.
    PickedContent picked;
    picked.filter.id = 9;
    std::thread([&] { b.observer().pickerDidUpdate(picked, std::nullopt); }).join();
    EXPECT_TRUE(b.heard.empty());
    b.loop.runUntilIdle();
    EXPECT_EQ(b.heard, std::vector<std::string>{"second filter 9"});
}

TEST(ScreenPickerBridge, DeliversOnlyNewChoicesToCurrentCallbacks) {
    struct Case {
        std::string name;
        std::function<void(BridgeBench&)> answer;
        std::vector<std::string> heard;
    };
    PickedContent picked;
    picked.filter.id = 3;
    const Case cases[] = {
        {"a choice",
         [&](BridgeBench& b) { b.observer().pickerDidUpdate(picked, std::nullopt); },
         {"p filter 3"}},
        {"a change of a running stream",
         [&](BridgeBench& b) { b.observer().pickerDidUpdate(picked, 42); },
         {}},
        {"a cancel",
         [](BridgeBench& b) { b.observer().pickerDidCancel(std::nullopt); },
         {"p cancel"}},
        {"a cancel of a running stream",
         [](BridgeBench& b) { b.observer().pickerDidCancel(42); },
         {}},
        {"a picker that could not start",
         [](BridgeBench& b) {
             b.observer().pickerStartDidFail(std::make_exception_ptr(Error("Picker", 1, "no")));
         },
         {"p cancel"}},
        {"a choice after dismiss",
         [&](BridgeBench& b) {
             b.bridge->dismiss();
             b.observer().pickerDidUpdate(picked, std::nullopt);
         },
         {}},
        {"a choice queued before dismiss",
         [&](BridgeBench& b) {
             b.observer().pickerDidUpdate(picked, std::nullopt);
             b.bridge->dismiss();
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeBench b;
        b.present("p");
        c.answer(b);
        b.loop.runUntilIdle();
        EXPECT_EQ(b.heard, c.heard);
    }
}

TEST(ScreenPickerBridge, DismissLeavesAPickerItNeverObservedAlone) {
    BridgeBench b;
    b.bridge->dismiss();
    EXPECT_TRUE(b.system->activations.empty());
    EXPECT_EQ(b.system->removed, 0);
    b.present("p");
    b.bridge->dismiss();
    b.bridge->dismiss();
    EXPECT_EQ(b.system->activations, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.system->removed, 1);
    b.present("again");
    EXPECT_EQ(b.system->added, 2);
}

TEST(ConfiguredContentPicker, AnswersWithItsChoiceOrCancels) {
    PickedContent choice;
    choice.filter.id = 4;
    for (const bool configured : {true, false}) {
        BridgeBench b;
        auto picker = std::make_shared<platform::ConfiguredContentPicker>(
            configured ? std::optional<PickedContent>(choice) : std::nullopt);
        auto bridge = std::make_shared<ScreenPickerBridge>(picker, b.loop);
        int filters = 0, cancels = 0;
        bridge->present(
            "x", [&](PickedContent c) { filters += c.filter.id == 4; }, [&] { ++cancels; });
        b.loop.runUntilIdle();
        EXPECT_EQ(filters, configured ? 1 : 0);
        EXPECT_EQ(cancels, configured ? 0 : 1);
    }
}

} // namespace
} // namespace korvu::screen
