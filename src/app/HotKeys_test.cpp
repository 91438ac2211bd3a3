/*
 * Checks how key combinations are built, named and decoded from settings, and how HotKeys
 * registers them and passes events on. The fake registrar counts calls, can be told to refuse a
 * pair of key code and modifier mask, and delivers events by hand; the manual loop holds the
 * reports back until a test runs it. Together they let a test look at the moment between the
 * platform's callback and onPress. The last tests cover the settings values, where absent, null
 * and malformed must not be confused.
 */
#include "app/HotKeys.h"
#include "core/async/ManualLoop.h"
#include "platform/hotkeys/FakeHotKeyRegistrar.h"
#include "platform/hotkeys/HeadlessHotKeyRegistrar.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace korvu {
namespace {

using Action = HotKeys::Action;
using Combo = HotKeys::Combo;
using Registered = platform::FakeHotKeyRegistrar::Registered;

TEST(HotKeysCombo, ModifiersInFixedOrderWhateverTheGivenOrder) {
    struct Case {
        std::uint32_t keyCode;
        std::vector<std::string> names;
        std::string code;
        std::uint32_t modifiers;
        std::string words;
    };
    // 0x1B00 is all four masks together: 0x1000 + 0x800 + 0x200 + 0x100. In the fourth row only
    // "shift" is an exact name; its repeat adds nothing, and "Shift", "ctrl" and "alt" are
    // ignored, which leaves 0x200.
    const std::vector<Case> cases = {
        {15, {"option", "control"}, "KeyR", 0x1800, "Ctrl + Alt + R"},
        {49, {}, "Space", 0, "Space"},
        {96,
         {"command", "shift", "option", "control"},
         "F5",
         0x1B00,
         "Ctrl + Alt + Shift + Super + F5"},
        {7, {"shift", "shift", "Shift", "ctrl", "alt"}, "KeyX", 0x200, "Shift + X"},
        {36, {"command"}, "Enter", 0x100, "Super + Enter"},
    };
    for (const Case& c : cases) {
        const Combo combo = Combo::make(c.keyCode, c.names, c.code);
        EXPECT_EQ(combo.keyCode, c.keyCode) << c.words;
        EXPECT_EQ(combo.modifiers, c.modifiers) << c.words;
        // The words need no extra message, because a failed comparison prints them anyway.
        EXPECT_EQ(combo.words, c.words);
    }
}

TEST(HotKeysCombo, KeyNames) {
    // Codes from the word table come first. Those after them test the length rules from both
    // sides: "Digit7" is cut to "7", while "Digit" is too short, "Digit12" too long, and both come
    // back whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Space", "Space"},
        {"Enter", "Enter"},
        {"Escape", "Esc"},
        {"Backspace", "Backspace"},
        {"Delete", "Delete"},
        {"ArrowUp", "\u2191"},
        {"ArrowDown", "\u2193"},
        {"ArrowLeft", "\u2190"},
        {"ArrowRight", "\u2192"},
        {"Backslash", "\\"},
        {"IntlBackslash", "\u00a7"},
        {"Backquote", "`"},
        {"Quote", "'"},
        {"PageUp", "Page Up"},
        {"Insert", "Insert"},
        {"NumLock", "Num Lock"},
        {"NumpadEnter", "Numpad Enter"},
        {"NumpadDecimal", "Numpad ."},
        {"NumpadEqual", "Numpad ="},
        // The length rules.
        {"KeyR", "R"},
        {"Digit7", "7"},
        {"Numpad7", "Numpad 7"},
        {"KeyAB", "KeyAB"},
        {"Digit", "Digit"},
        {"Digit12", "Digit12"},
        {"Numpad", "Numpad"},
        {"F12", "F12"},
        {"", ""},
        // Exact, case-sensitive look-up.
        {"space", "space"},
    };
    for (const auto& [code, word] : cases)
        EXPECT_EQ(Combo::keyName(code), word) << code;
}

TEST(HotKeysAction, TablesOfTheFourActions) {
    struct Case {
        Action action;
        std::uint32_t raw;
        std::string name;
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        std::string words;
    };
    const std::vector<Case> cases = {
        {Action::dictation, 1, "dictation", 49, 0x800, "Alt + Space"},
        {Action::record, 2, "record", 15, 0x1800, "Ctrl + Alt + R"},
        {Action::open, 3, "open", 1, 0x1800, "Ctrl + Alt + S"},
        {Action::paste, 4, "paste", 9, 0x1800, "Ctrl + Alt + V"},
    };
    // Ties the table to allCases, so a new action cannot be added without a row here. It must stop
    // the test on failure, because the loop uses one index for both lists.
    ASSERT_EQ(HotKeys::allCases.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(HotKeys::allCases[i], c.action);
        EXPECT_EQ(HotKeys::action(c.raw), c.action);
        EXPECT_EQ(HotKeys::name(c.action), c.name);
        // Combo's equality covers the words as well as the numbers, so the text shown for each
        // default is checked too.
        EXPECT_EQ(HotKeys::defaultCombo(c.action), (Combo{c.keyCode, c.modifiers, c.words}));
    }
    EXPECT_EQ(HotKeys::action(0), std::nullopt);
    EXPECT_EQ(HotKeys::action(5), std::nullopt);
    // The signature itself is no action: only the raw values 1 to 4 are.
    EXPECT_EQ(HotKeys::action(0x4B56484B), std::nullopt);
}

class HotKeysFixture : public ::testing::Test {
protected:
    // The loop and the registrar are declared before hotKeys, so they still exist when its
    // destructor unregisters what is left.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    platform::FakeHotKeyRegistrar registrar;
    std::shared_ptr<HotKeys> hotKeys = std::make_shared<HotKeys>(registrar);
    std::vector<std::pair<Action, bool>> presses;

    void SetUp() override {
        // Records the reports in order. Capturing the fixture is fine here because it owns the
        // object that holds the handler.
        hotKeys->onPress = [this](Action action, bool down) { presses.emplace_back(action, down); };
    }
    // Always Ctrl, so the mask is 0x1000, and always the same words; two results differ only by
    // key code. The refusals below are written with that mask.
    Combo combo(std::uint32_t keyCode) { return Combo::make(keyCode, {"control"}, "KeyQ"); }
};

TEST_F(HotKeysFixture, InstallRegistersTheFourDefaultsUnderTheSignature) {
    hotKeys->install();
    EXPECT_EQ(registrar.handlersInstalled, 1);
    EXPECT_EQ(registrar.registerCalls, 4);
    for (Action action : HotKeys::allCases) {
        const Combo expected = HotKeys::defaultCombo(action);
        // The id carries the action's raw value, the number by which an event is matched to its
        // action again.
        EXPECT_EQ(registrar.registrationFor(static_cast<std::uint32_t>(action)),
                  (Registered{expected.keyCode,
                              expected.modifiers,
                              {0x4B56484B, static_cast<std::uint32_t>(action)}}));
        EXPECT_TRUE(hotKeys->isRegistered(action));
    }
    EXPECT_EQ(HotKeys::current(), hotKeys);

    // A second install neither adds a handler (double reports) nor registers again.
    hotKeys->install();
    EXPECT_EQ(registrar.handlersInstalled, 1);
    EXPECT_EQ(registrar.registerCalls, 4);
}

TEST_F(HotKeysFixture, InstallRefusalIsSilentAndLeavesTheOthers) {
    // The key code and mask of the default for record, Ctrl + Alt + R: 0x1000 + 0x800 = 0x1800.
    registrar.refused.insert({15, 0x1800});
    hotKeys->install();
    EXPECT_FALSE(hotKeys->isRegistered(Action::record));
    // The refused combination can still be read from combos(); only isRegistered tells that it has
    // no effect.
    EXPECT_EQ(hotKeys->combos().at(Action::record), HotKeys::defaultCombo(Action::record));
    EXPECT_TRUE(hotKeys->isRegistered(Action::dictation));
    EXPECT_TRUE(hotKeys->isRegistered(Action::open));
    EXPECT_TRUE(hotKeys->isRegistered(Action::paste));
}

TEST_F(HotKeysFixture, SetCountsRegistrations) {
    // Nothing to remove: nothing is called.
    EXPECT_TRUE(hotKeys->set(Action::record, std::nullopt));
    // The sum is zero only if neither kind of call was made.
    EXPECT_EQ(registrar.registerCalls + registrar.unregisterCalls, 0);

    EXPECT_TRUE(hotKeys->set(Action::record, combo(12)));
    // Same combination and already registered, so it succeeds without another call to the
    // platform.
    EXPECT_TRUE(hotKeys->set(Action::record, combo(12)));
    EXPECT_EQ(registrar.registerCalls, 1);
    EXPECT_EQ(registrar.unregisterCalls, 0);

    // Another combination replaces the registration.
    EXPECT_TRUE(hotKeys->set(Action::record, combo(13)));
    EXPECT_EQ(registrar.registerCalls, 2);
    EXPECT_EQ(registrar.unregisterCalls, 1);
    ASSERT_EQ(registrar.registered.size(), 1u);
    // 2 is the raw value of record. The size check above must hold first, since the result is
    // dereferenced.
    EXPECT_EQ(registrar.registrationFor(2)->keyCode, 13u);

    // Same keys, other words: a different combination.
    EXPECT_TRUE(hotKeys->set(Action::record, Combo::make(13, {"control"}, "KeyW")));
    EXPECT_EQ(registrar.registerCalls, 3);

    // Removal unregisters once, then is a no-op.
    EXPECT_TRUE(hotKeys->set(Action::record, std::nullopt));
    EXPECT_TRUE(hotKeys->set(Action::record, std::nullopt));
    // Two replacements and one removal make three; the second removal finds nothing to release.
    EXPECT_EQ(registrar.unregisterCalls, 3);
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_FALSE(hotKeys->combos().contains(Action::record));
}

TEST_F(HotKeysFixture, RefusedCombinationIsKeptAndTriedAgain) {
    ASSERT_TRUE(hotKeys->set(Action::open, combo(20)));
    // Set up after key 20 was accepted, so the refusal falls on a replacement and not on the first
    // registration.
    registrar.refused.insert({21, 0x1000});

    EXPECT_FALSE(hotKeys->set(Action::open, combo(21)));
    // The old registration is gone, the refused combination is remembered but not registered.
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_EQ(hotKeys->combos().at(Action::open), combo(21));
    EXPECT_FALSE(hotKeys->isRegistered(Action::open));

    // The same combination again is tried again, not taken for registered.
    EXPECT_FALSE(hotKeys->set(Action::open, combo(21)));
    // Key 20 once and key 21 twice: each refused attempt still reaches the platform.
    EXPECT_EQ(registrar.registerCalls, 3);
    registrar.refused.clear();
    EXPECT_TRUE(hotKeys->set(Action::open, combo(21)));
    EXPECT_TRUE(hotKeys->isRegistered(Action::open));
    EXPECT_EQ(registrar.registerCalls, 4);

    // Removing a refused one unregisters nothing it does not hold.
    registrar.refused.insert({22, 0x1000});
    EXPECT_FALSE(hotKeys->set(Action::open, combo(22)));
    // Taken after the refusal, so the comparison below sees only what the removal itself does.
    const int unregistered = registrar.unregisterCalls;
    EXPECT_TRUE(hotKeys->set(Action::open, std::nullopt));
    EXPECT_EQ(registrar.unregisterCalls, unregistered);
}

TEST_F(HotKeysFixture, EventsReachOnPressOnTheMainLoopAfterTheCallback) {
    hotKeys->install();
    // Delivered in an order unlike that of the actions, with a release before a press, so the list
    // below proves that reports keep the order of arrival.
    registrar.deliver({{0x4B56484B, 4}, false});
    registrar.deliver({{0x4B56484B, 1}, true});
    // Not ours or unreadable: ignored. The signature is not compared.
    registrar.deliver({{0x4B56484B, 0}, true});
    registrar.deliver({{0x4B56484B, 5}, true});
    registrar.deliver({{0, 0}, true});
    // Another signature but a valid id, 2: it is reported as record, the third entry expected
    // below.
    registrar.deliver({{0x41424344, 2}, true});
    // Nothing may arrive while the platform's callback is still running; the reports wait in the
    // loop.
    EXPECT_TRUE(presses.empty());
    loop.runUntilIdle();
    EXPECT_EQ(presses,
              (std::vector<std::pair<Action, bool>>{
                  {Action::paste, false}, {Action::dictation, true}, {Action::record, true}}));
}

TEST_F(HotKeysFixture, ReleasedInstanceGetsNoReports) {
    hotKeys->install();
    // The report is already waiting in the loop when the object goes away. Since the instance is
    // looked up only when the task runs, it finds none and drops the report.
    registrar.deliver({{0x4B56484B, 3}, true});
    hotKeys.reset();
    EXPECT_EQ(HotKeys::current(), nullptr);
    // Its registrations went with it.
    EXPECT_TRUE(registrar.registered.empty());
    loop.runUntilIdle();
    EXPECT_TRUE(presses.empty());
}

TEST_F(HotKeysFixture, InstallNeedsSharedOwnership) {
    // Lives on the stack, so no shared_ptr owns it and the event handler could never reach it
    // through current().
    HotKeys unowned(registrar);
    EXPECT_THROW(unowned.install(), std::logic_error);
}

TEST(HotKeysHeadless, AcceptsEverythingAndDeliversNothing) {
    ManualLoop loop;
    ScopedMainExecutor main(loop);
    // Declared before hotKeys, because HotKeys keeps a reference to it and uses it in its
    // destructor.
    platform::HeadlessHotKeyRegistrar registrar;
    auto hotKeys = std::make_shared<HotKeys>(registrar);
    int presses = 0;
    hotKeys->onPress = [&](Action, bool) { ++presses; };
    hotKeys->install();
    for (Action action : HotKeys::allCases)
        EXPECT_TRUE(hotKeys->isRegistered(action));
    EXPECT_EQ(registrar.registrationCount(), 4u);
    EXPECT_TRUE(hotKeys->set(Action::paste, std::nullopt));
    // Four defaults less the removed paste key.
    EXPECT_EQ(registrar.registrationCount(), 3u);
    loop.runUntilIdle();
    EXPECT_EQ(presses, 0);
}

// The settings document's shortcut keys.
struct ChoiceCase {
    // The settings text, the choice it decodes to, and the combination that follows for the record
    // action; none means that no key is registered.
    std::string document;
    HotKeys::Choice choice;
    std::optional<Combo> recordCombo;
};

TEST(HotKeysChoice, AbsentNullAndKeysDiffer) {
    const Combo f5 = Combo::make(96, {"shift", "command"}, "F5");
    // The first two rows show the difference that matters: a missing member falls back to the
    // default, while null means no key at all. Of the others, 15.0 counts as the whole number 15,
    // the unknown member "extra" is ignored, and 4294967295 is the largest key code that still
    // fits.
    const std::vector<ChoiceCase> cases = {
        {R"({"barEdge":"left"})", HotKeys::Choice::unset(), HotKeys::defaultCombo(Action::record)},
        {R"({"recordShortcut":null})", HotKeys::Choice::off(), std::nullopt},
        {R"({"recordShortcut":{"code":"F5","keyCode":96,"modifiers":["shift","command"]}})",
         HotKeys::Choice::keys(f5), f5},
        {R"({"recordShortcut":{"code":"KeyR","keyCode":15.0,"modifiers":[],"extra":1}})",
         HotKeys::Choice::keys(Combo{15, 0, "R"}), Combo{15, 0, "R"}},
        {R"({"recordShortcut":{"code":"KeyR","keyCode":4294967295,"modifiers":["option"]}})",
         HotKeys::Choice::keys(Combo{4294967295u, 0x800, "Alt + R"}),
         Combo{4294967295u, 0x800, "Alt + R"}},
    };
    for (const ChoiceCase& c : cases) {
        const nlohmann::json document = json::JsonReader::parse(c.document);
        const HotKeys::Choice choice =
            HotKeys::Choice::decode(json::JsonReader(document), "recordShortcut");
        EXPECT_EQ(choice, c.choice) << c.document;
        EXPECT_EQ(choice.combo(Action::record), c.recordCombo) << c.document;
    }
    // The default belongs to the action asked about, not to the choice: the same unset value gives
    // the paste keys here.
    EXPECT_EQ(HotKeys::Choice::unset().combo(Action::paste), HotKeys::defaultCombo(Action::paste));
}

TEST(HotKeysChoice, MalformedShortcutFailsTheDocument) {
    // Each document breaks one rule: a missing member, a wrong type, a fraction, a key code
    // outside 32 bits, or something other than an object. None of them may quietly turn into the
    // default or into no key.
    const std::vector<std::string> documents = {
        R"({"recordShortcut":{"keyCode":15,"modifiers":[]}})",
        R"({"recordShortcut":{"code":"KeyR","modifiers":[]}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":15}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":15.5,"modifiers":[]}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":"15","modifiers":[]}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":15,"modifiers":"control"}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":15,"modifiers":[1]}})",
        R"({"recordShortcut":{"code":null,"keyCode":15,"modifiers":[]}})",
        // Key codes that do not fit 32 bits unsigned are never registered.
        R"({"recordShortcut":{"code":"KeyR","keyCode":-1,"modifiers":[]}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":4294967296,"modifiers":[]}})",
        R"({"recordShortcut":{"code":"KeyR","keyCode":1e30,"modifiers":[]}})",
        R"({"recordShortcut":"KeyR"})",
        R"({"recordShortcut":false})",
    };
    for (const std::string& text : documents) {
        const nlohmann::json document = json::JsonReader::parse(text);
        try {
            (void)HotKeys::Choice::decode(json::JsonReader(document), "recordShortcut");
            // Reached only if decoding did not throw. It records the failure without leaving the
            // loop, so the remaining documents are still tried.
            ADD_FAILURE() << "decoded " << text;
        } catch (const Error& error) {
            // The domain shows that the value was rejected as malformed JSON content and not for
            // some other reason.
            EXPECT_EQ(error.domain(), json::errorDomain) << text;
        }
    }
}

TEST(HotKeysSaved, ComboOfItsThreeFields) {
    const nlohmann::json value = json::JsonReader::parse(
        R"({"code":"Digit5","keyCode":23,"modifiers":["control","shift"]})");
    const HotKeys::Saved saved = HotKeys::Saved::decode(json::JsonReader(value));
    EXPECT_EQ(saved.code, "Digit5");
    // control and shift give 0x1000 + 0x200 = 0x1200, and "Digit5" is shortened to "5".
    EXPECT_EQ(saved.combo(), (Combo{23, 0x1200, "Ctrl + Shift + 5"}));
}

} // namespace
} // namespace korvu
