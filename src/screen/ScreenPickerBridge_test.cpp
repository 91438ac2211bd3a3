/*
 * Checks that answers given to the bridge as the picker's observer reach the callbacks of the
 * latest presentation, and only through the main loop. The fake picker just records calls, so a
 * test presents, plays the system's answer itself, runs the manual loop and then compares what was
 * heard. The bridge must also pair its registration with the system picker: added once, removed by
 * a dismissal, added again for a later presentation. The last test covers the headless picker,
 * which answers its observer directly, without a loop.
 */
#include "core/Error.h"
#include "core/async/Async.h"
#include "platform/screenpicker/FakeContentPicker.h"
#include "screen/ScreenPickerBridge.h"

#include <gtest/gtest.h>
#include <thread>

namespace korvu::screen {
namespace {

using platform::ContentPickerConfiguration;
using platform::PickedContent;

struct BridgeBench {
    ManualLoop loop;
    // The system picker records what it is told; the tests answer for it.
    std::shared_ptr<platform::FakeContentPicker> system = [] {
        auto picker = std::make_shared<platform::FakeContentPicker>();
        picker->holds = true;
        return picker;
    }();
    // Built from the two members above, so it must stay below them.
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
    // The bridge through its observer interface, so that a test can answer in the system picker's
    // place.
    platform::ContentPickerObserver& observer() { return *bridge; }
};

TEST(ScreenPickerBridge, PresentsOnceObservedWithTheLatestCallbacks) {
    BridgeBench b;
    b.present("first");
    b.present("second");
    // Both presentations share one registration, while activating and presenting happen each time.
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
    // Joined before the check, so an empty list means the answer waits on the loop and not that
    // the thread has yet to run.
    std::thread([&] { b.observer().pickerDidUpdate(picked, std::nullopt); }).join();
    EXPECT_TRUE(b.heard.empty());
    b.loop.runUntilIdle();
    // The second presentation replaced the first one's callbacks, so filter 9 is heard once, under
    // the later tag.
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
             // A failed start ends in the cancel callback, which takes no argument, so the error
             // does not reach the caller.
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
             // The answer is already queued when the dismissal comes; its delivery must find the
             // callbacks gone.
             b.observer().pickerDidUpdate(picked, std::nullopt);
             b.bridge->dismiss();
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case, so neither queued answers nor callbacks carry over.
        BridgeBench b;
        b.present("p");
        c.answer(b);
        b.loop.runUntilIdle();
        EXPECT_EQ(b.heard, c.heard);
    }
}

TEST(ScreenPickerBridge, DismissLeavesAPickerItNeverObservedAlone) {
    BridgeBench b;
    // Nothing was presented yet, so the system picker must be neither deactivated nor asked to
    // remove an observer.
    b.bridge->dismiss();
    EXPECT_TRUE(b.system->activations.empty());
    EXPECT_EQ(b.system->removed, 0);
    b.present("p");
    b.bridge->dismiss();
    // The second dismissal finds nothing observed: one false and one removal in all.
    b.bridge->dismiss();
    EXPECT_EQ(b.system->activations, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.system->removed, 1);
    b.present("again");
    // The dismissal took the observer away, so presenting again registers it a second time: 1 + 1
    // = 2.
    EXPECT_EQ(b.system->added, 2);
}

// Without the desktop's picker a presentation cancels, and one before the picker is active fails.
TEST(HeadlessContentPicker, CancelsOrFailsWhileInactive) {
    struct Heard final : platform::ContentPickerObserver {
        std::vector<std::string> told;
        void pickerDidCancel(std::optional<std::uint64_t>) override { told.push_back("cancel"); }
        void pickerDidUpdate(PickedContent, std::optional<std::uint64_t>) override {
            told.push_back("update");
        }
        void pickerStartDidFail(std::exception_ptr) override { told.push_back("failed"); }
    };
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        platform::HeadlessContentPicker picker;
        auto heard = std::make_shared<Heard>();
        picker.addObserver(heard);
        picker.setActive(active);
        picker.present();
        EXPECT_EQ(heard->told, std::vector<std::string>{active ? "cancel" : "failed"});
        // Removal goes by the observer's address; the test's shared pointer keeps it alive to be
        // read afterwards.
        picker.removeObserver(heard.get());
        picker.present();
        EXPECT_EQ(heard->told.size(), 1u) << "told after its removal";
    }
}

} // namespace
} // namespace korvu::screen
