/*
 * Drives whole dictations through fakes for the service, microphone, keys, focus and clipboard,
 * and checks how the text is delivered and what the user is told. Time is virtual: a test advances
 * the loop to reach the moment the clipboard is restored. Fakes are set up before make() builds
 * the controller on them, then dictate() runs one dictation to its end. Tables cover the
 * combinations of trust, paste key and focus, and the focus and failure rules are also called
 * directly. The last test runs the clipboard self-test against a board that loses a type and
 * against a sound one.
 */
#include "core/text/L.h"
#include "dictation/testing/ControllerFixture.h"

namespace korvu::dictation {
namespace {

namespace english = testing::english;

using namespace std::chrono_literals;
using A = testing::Script::Answer;
using Phase = DictationController::Phase;
using platform::FocusedElement;
using platform::Pasteboard;
using Status = FocusedElement::Status;

// Builds a pasteboard item from text, keeping the types in the order given, which matters where
// items are compared as a whole.
Pasteboard::Item item(std::vector<std::pair<std::string, std::string>> types) {
    Pasteboard::Item out;
    for (auto& [type, text] : types)
        out.types.emplace_back(type, Pasteboard::Data(text.begin(), text.end()));
    return out;
}

class Delivery : public testing::ControllerFixture {
public:
    // A dictation whose text arrives and is delivered where the cursor is.
    void dictate(const std::string& text = "one two three") {
        // Answers by request: the start gives an id, the stop gives the text, anything else an
        // empty object. The text goes into the JSON unescaped, so it must hold no quotes or
        // backslashes.
        service = [text](const testing::Script::Sent& s) -> A {
            if (s.what == "POST /dictations")
                return A::ok(R"({"id":"srv-1"})");
            if (s.what.ends_with("/stop"))
                return A::ok(R"({"text":")" + text + R"("})");
            return A::ok("{}");
        };
        listen(3, true);
        finish();
    }
    // The focused element: an element of that role with no other attribute.
    void focusOn(std::string role, Status editableAncestor = Status::failure) {
        // The number 9 is the element's handle: the system-wide answer hands it out and the two
        // entries below are keyed by it.
        focus->systemAnswers["AXFocusedUIElement"] = {Status::success, 9, std::nullopt};
        focus->elementAnswers[{9, "AXRole"}] = {Status::success, std::nullopt, role};
        // With the default failure the focus test goes on to the later attributes; noValue makes
        // it refuse at this point unless the role already settled it.
        focus->elementAnswers[{9, "AXEditableAncestor"}] = {editableAncestor, 10, std::nullopt};
    }
};

// Trust × paste key × focus: how the text goes and what the user is told.
TEST_F(Delivery, the_text_is_pasted_copied_or_held_by_trust_paste_key_and_focus) {
    struct Case {
        bool trusted;
        bool pasteKey;
        bool focusTakesText;
        std::string message;
        int chords;
        // "before" stands both for a clipboard restored after a paste and for one never touched
        // because the text was held; a copied text stays.
        std::optional<std::string> clipboardAfterRestore;
    };
    // Untrusted rows end in a copy whatever the other two say. The fourth row pastes although the
    // focus refuses, because without a paste key deliver does not test it.
    const std::vector<Case> cases{
        {true, true, true, english::typedThree, 1, "before"},
        {true, true, false,
         "3 words ready. Press Ctrl + Alt + V to paste them where your cursor is.", 0, "before"},
        {true, false, true, english::typedThree, 1, "before"},
        {true, false, false, english::typedThree, 1, "before"},
        {false, true, true, english::copiedThree, 0, "one two three"},
        {false, true, false, english::copiedThree, 0, "one two three"},
        {false, false, true, english::copiedThree, 0, "one two three"},
        {false, false, false, english::copiedThree, 0, "one two three"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            ::testing::PrintToString(std::vector<bool>{c.trusted, c.pasteKey, c.focusTakesText}));
        messages.clear();
        keys->chords = 0;
        focus->reads = 0;
        // A new board for each case: pasteLast at the end of the second case leaves a restore
        // pending, and that one still holds the old board.
        pasteboards = std::make_shared<platform::InMemoryPasteboards>();
        pasteboards->general()->setString("before");
        microphone = std::make_shared<platform::FakeAudioInput>();
        accessibility->trusted = c.trusted;
        L::setPasteKeys(c.pasteKey ? std::optional<std::string>("Ctrl + Alt + V") : std::nullopt);
        // Both roles report no editable ancestor, so only the role makes the difference: a text
        // area is accepted before the ancestor is asked for, static text is refused by it.
        focusOn(c.focusTakesText ? "AXTextArea" : "AXStaticText", Status::noValue);
        make();
        dictate();
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_EQ(keys->chords, c.chords);
        EXPECT_EQ(controller->lastText(), "one two three");
        if (!c.pasteKey)
            EXPECT_EQ(focus->reads, 0) << "no paste key: no focus test";
        // Lands exactly on the restore, which is due at restoreDelay after the paste.
        loop.advance(DictationController::restoreDelay);
        EXPECT_EQ(clipboardText(), c.clipboardAfterRestore);
        // True of the second case alone, trusted with a paste key and a focus that refuses.
        if (c.chords == 0 && c.trusted) {
            // The held text goes in with the paste key later.
            controller->pasteLast();
            EXPECT_EQ(keys->chords, 1);
        }
    }
}

TEST_F(Delivery, the_focus_test_follows_the_focused_elements_attributes) {
    struct Case {
        const char* name;
        std::function<void(platform::FakeFocusedElement&)> table;
        std::optional<int> frontmost;
        bool refuses;
    };
    // Gives the focus to element 5. Without a role the AXRole entry is left out, so that read does
    // not succeed.
    auto element = [](platform::FakeFocusedElement& f, std::optional<std::string> role) {
        f.systemAnswers["AXFocusedUIElement"] = {Status::success, 5, std::nullopt};
        if (role)
            f.elementAnswers[{5, "AXRole"}] = {Status::success, std::nullopt, *role};
    };
    // An attribute a row leaves out reads as a failure, not as noValue. The last row shows the
    // difference: the missing ancestor does not decide, and AXGroup is refused only after the
    // value and the selection range have failed too.
    const std::vector<Case> cases{
        {"no focused element, window of the frontmost",
         [](auto& f) {
             // The window is keyed by process 77, the same number the row passes as frontmost;
             // with another number the lookup would miss and the text would be refused.
             f.systemAnswers["AXFocusedUIElement"] = {Status::noValue};
             f.applicationAnswers[{77, "AXFocusedWindow"}] = {Status::success, 3};
         },
         77, false},
        {"no focused element, no window",
         [](auto& f) { f.systemAnswers["AXFocusedUIElement"] = {Status::noValue}; }, 77, true},
        {"no focused element, no frontmost",
         [](auto& f) { f.systemAnswers["AXFocusedUIElement"] = {Status::noValue}; }, std::nullopt,
         true},
        {"the read fails otherwise", [](auto&) {}, 77, false},
        {"an element without a role", [&](auto& f) { element(f, std::nullopt); }, 77, false},
        {"a search field", [&](auto& f) { element(f, "AXSearchField"); }, 77, false},
        {"static text without an editable ancestor",
         [&](auto& f) {
             element(f, "AXStaticText");
             f.elementAnswers[{5, "AXEditableAncestor"}] = {Status::noValue};
         },
         77, true},
        {"static text inside an editable",
         [&](auto& f) {
             // An ancestor that can be read accepts the text, though the role alone is not one of
             // the text roles.
             element(f, "AXStaticText");
             f.elementAnswers[{5, "AXEditableAncestor"}] = {Status::success, 6};
         },
         77, false},
        {"a web area", [&](auto& f) { element(f, "AXWebArea"); }, 77, false},
        {"a settable value",
         [&](auto& f) {
             // The ancestor is left unset on purpose: with noValue the test would refuse before
             // asking whether the value is settable.
             element(f, "AXGroup");
             f.settable.insert({5, "AXValue"});
         },
         77, false},
        {"a selection range",
         [&](auto& f) {
             // The status alone counts here, so the answer carries no handle and no text.
             element(f, "AXGroup");
             f.elementAnswers[{5, "AXSelectedTextRange"}] = {Status::success};
         },
         77, false},
        {"nothing that takes text", [&](auto& f) { element(f, "AXGroup"); }, 77, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each row keeps the answers of one from reaching the next.
        platform::FakeFocusedElement f;
        c.table(f);
        EXPECT_EQ(DictationController::focusedElementRefusesText(f, c.frontmost), c.refuses);
    }
}

TEST_F(Delivery, in_this_application_the_page_decides_whether_its_field_takes_text) {
    // Equal process ids send focusRefusesText to the page's callback instead of the accessibility
    // reads.
    frontmost->pid = ownPid;
    struct Case {
        std::optional<bool> pageField; // none: no callback
        int chords;
    };
    // No callback counts as a refusal, like a page that says no. The zeros depend on a paste key
    // being set, since without one deliver would paste untested.
    for (const Case& c : std::vector<Case>{{std::nullopt, 0}, {true, 1}, {false, 0}}) {
        keys->chords = 0;
        microphone = std::make_shared<platform::FakeAudioInput>();
        make();
        // The coroutine reads v from the closure, not from a copy of its own, so the closure
        // stored in the controller must outlive the task.
        if (c.pageField)
            controller->ownTextFieldFocused = [v = *c.pageField]() -> Task<bool> { co_return v; };
        dictate();
        EXPECT_EQ(keys->chords, c.chords);
        // The count is not reset between cases, so it must stay 0 over all three.
        EXPECT_EQ(focus->reads, 0) << "the accessibility attributes are not read";
    }
}

TEST_F(Delivery, the_clipboard_comes_back_after_the_delay_unless_someone_changed_it) {
    make();
    std::shared_ptr<Pasteboard> board = pasteboards->general();
    // Two items, the first with two types, so that a restore which kept only the first item or
    // only plain text would show.
    board->writeItems({item({{std::string(Pasteboard::plainText), "kept"},
                             {std::string(Pasteboard::html), "<i>kept</i>"}}),
                       item({{std::string(Pasteboard::fileURL), "file:///tmp/a"}})});
    const auto before = pasteboards->generalBoard()->items();
    accessibility->trusted = true;
    // Without a paste key there is no focus test, so trust alone leads to the paste.
    L::setPasteKeys(std::nullopt);
    dictate("first");
    // One millisecond short of the delay the dictated text must still be there for the target to
    // read; the next millisecond brings the old contents back.
    loop.advance(DictationController::restoreDelay - 1ms);
    EXPECT_EQ(clipboardText(), "first");
    loop.advance(1ms);
    EXPECT_EQ(pasteboards->generalBoard()->items(), before) << "every item and type";

    // Someone else writes within the delay: theirs stays.
    microphone = std::make_shared<platform::FakeAudioInput>();
    make();
    dictate("second");
    // Moves into the delay but not past it, so that the foreign write falls between the paste and
    // the restore and changes the count paste remembered.
    loop.advance(100ms);
    board->setString("theirs");
    loop.advance(1s);
    EXPECT_EQ(clipboardText(), "theirs");

    // An empty clipboard keeps the text; key events that cannot be made restore nothing.
    board->clearContents();
    microphone = std::make_shared<platform::FakeAudioInput>();
    make();
    dictate("third");
    loop.advance(1s);
    EXPECT_EQ(clipboardText(), "third");
    // There is something to restore this time, yet paste returns before it schedules the restore
    // when the chord fails, so "fourth" stays and the message says copied.
    board->setString("old");
    keys->canMakeEvents = false;
    microphone = std::make_shared<platform::FakeAudioInput>();
    messages.clear();
    make();
    dictate("fourth");
    loop.advance(1s);
    EXPECT_EQ(clipboardText(), "fourth");
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Copied 1 word. Press Ctrl + V to paste, or turn on accessibility in "
                            "your desktop's settings to let Korvu paste automatically."});
}

TEST_F(Delivery, paste_last_held_texts_and_forgetting) {
    make();
    controller->pasteLast();
    EXPECT_EQ(messages, std::vector<std::string>{english::nothingToPaste});

    // Spaces at the ends and the run in the middle add no words, hence 2.
    EXPECT_EQ(controller->holdRecovered("  saved   text ", true),
              english::recovered +
                  " 2 words ready. Press Ctrl + Alt + V to paste them where your cursor is.");
    EXPECT_EQ(clipboardText(), std::nullopt) << "held, not copied";
    // The caller still allows pasting, but with no key to name the text goes to the clipboard
    // instead.
    L::setPasteKeys(std::nullopt);
    EXPECT_EQ(controller->holdRecovered("saved text", true),
              english::recovered + " Saved 2 words. The text is on your clipboard.");
    EXPECT_EQ(clipboardText(), "saved text");
    EXPECT_EQ(controller->holdRecovered("x", false),
              english::recovered + " Saved 1 word. The text is on your clipboard.");

    // Untrusted: copied, with its message.
    messages.clear();
    accessibility->trusted = false;
    // Each hold replaces the one before, so the text copied here is "x".
    controller->pasteLast();
    EXPECT_EQ(messages, std::vector<std::string>{english::copiedForPaste});
    EXPECT_EQ(keys->chords, 0);
    // While a dictation runs the key does nothing.
    accessibility->trusted = true;
    // The phase is no longer idle, so pasteLast returns before it looks at trust or text.
    listen(1);
    controller->pasteLast();
    EXPECT_EQ(keys->chords, 0);

    // Forgetting drops the text and discards the dictation under way.
    controller->forgetHeld();
    // forgetHeld only spawns the cancel, so the loop has to run before the phase is idle again.
    ASSERT_TRUE(drive([&] { return controller->phase() == Phase::idle; }));
    EXPECT_EQ(controller->lastText(), std::nullopt);
    // Counted from 0: of the calls above only forgetHeld moves the epoch.
    EXPECT_EQ(controller->epoch(), 1);
    messages.clear();
    controller->pasteLast();
    EXPECT_EQ(messages, std::vector<std::string>{english::nothingToPaste});
}

TEST_F(Delivery, the_system_prompt_for_trust_comes_once_per_run) {
    accessibility->trusted = false;
    make();
    // Asking without a prompt must leave the flag alone, or the next call could no longer prompt.
    EXPECT_FALSE(controller->checkAccessibility(false));
    EXPECT_EQ(accessibility->prompts, 0);
    EXPECT_FALSE(controller->checkAccessibility(true));
    // The flag is already set, so this returns false without asking. The count of 1 also needs the
    // flag clear at the start, as it is shared by the process.
    EXPECT_FALSE(controller->checkAccessibility(true));
    EXPECT_EQ(accessibility->prompts, 1);
    accessibility->trusted = true;
    // Trust is read before the flag, so a used-up prompt does not hide a later grant.
    EXPECT_TRUE(controller->checkAccessibility(true));
}

TEST(DictationFailure, keys_and_word_counts) {
    struct Case {
        std::exception_ptr error;
        std::string key;
    };
    // The key follows the error's domain first and the refusal's code second: a timeout in the
    // HTTP domain is offline, while a refusal with another code or none and an error of a foreign
    // domain end in the general failure.
    for (const Case& c : std::vector<Case>{
             {testing::offline(), "dictation.offline"},
             {std::make_exception_ptr(Error("HTTP", 2, "timed out")), "dictation.offline"},
             {testing::refusal(422, "no_speech_detected"), "dictation.silent"},
             {testing::refusal(422, "other"), "dictation.failed"},
             {testing::refusal(500), "dictation.failed"},
             {std::make_exception_ptr(Error("KorvuDictation", 1, "corrupt")), "dictation.failed"},
         })
        EXPECT_EQ(DictationController::failureKey(c.error), c.key);
    // The Arabic row is split by a two-byte no-break space and a three-byte ideographic space, so
    // it gives 3 only if each is skipped whole; the comma row shows that punctuation joins.
    for (const auto& [text, count] :
         std::vector<std::pair<std::string, std::int64_t>>{{"", 0},
                                                           {"   ", 0},
                                                           {"  two \t\n words  ", 2},
                                                           {"one", 1},
                                                           {"كلمة\u00a0ثانية\u3000ثالثة", 3},
                                                           {"a,b c", 2}})
        EXPECT_EQ(DictationController::wordCount(text), count) << text;
}

TEST(DictationSelfTest, a_snapshot_that_loses_a_type_fails_at_its_check) {
    // This board cannot return its HTML type, so the snapshot misses it and the self-test must
    // notice. EXPECT_EXIT runs the check in a child process, where it can end with status 3
    // without ending the test run.
    platform::InMemoryPasteboards boards;
    std::static_pointer_cast<platform::InMemoryPasteboard>(
        boards.named(std::string(DictationController::checkPasteboardName)))
        ->setUnreadable({std::string(Pasteboard::html)});
    EXPECT_EXIT(DictationController::checkPasteboard(boards), ::testing::ExitedWithCode(3),
                "dictation self-test failed: every type of an item is kept\n");

    // A sound clipboard passes with the real texts of both languages, and the check leaves the
    // interface in the language it found.
    L::setLanguage("ar");
    // A separate set of boards, because the first one still has its unreadable type.
    platform::InMemoryPasteboards fine;
    ::testing::internal::CaptureStdout();
    const int status = DictationController::checkPasteboard(fine);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"dictationClipboard\":\"passed\"}\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(L::language(), "ar");
    // The language is shared state, so it is set to English again for the tests that follow.
    L::setLanguage("en");
}

} // namespace
} // namespace korvu::dictation
