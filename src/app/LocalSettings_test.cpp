/*
 * Pins down how strictly LocalSettings::decode() reads a document. The first three tests go from
 * the smallest accepted document through one full of nulls to a filled one, and the last runs a
 * table of refused texts. Together they fix the difference between absent, null and wrongly typed
 * members, which matters most for the three shortcut choices, where absent and null give different
 * results.
 */
#include "app/LocalSettings.h"
#include "core/Error.h"
#include "core/json/JsonReader.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

using Choice = HotKeys::Choice;

// Absent shortcut choices must come out as unset(), which the next test sets against off() for
// null.
TEST(LocalSettings, BarEdgeAloneLeavesEverythingElseAbsentAndTheShortcutsUnset) {
    const LocalSettings s = LocalSettings::decode(R"({"barEdge":"left"})");
    EXPECT_EQ(s.barEdge, "left");
    EXPECT_EQ(s.interfaceLanguage, std::nullopt);
    EXPECT_EQ(s.screenContext, std::nullopt);
    EXPECT_FALSE(s.dictationShortcut.has_value());
    EXPECT_EQ(s.dictationTrigger, std::nullopt);
    EXPECT_EQ(s.microphone, std::nullopt);
    EXPECT_EQ(s.recordShortcut, Choice::unset());
    EXPECT_EQ(s.openShortcut, Choice::unset());
    EXPECT_EQ(s.pasteShortcut, Choice::unset());
}

// Null reads the same as absent for the plain optional members, but not for the three choices. The
// extra member "later" holds an array to show that an unknown key is skipped whatever its type.
TEST(LocalSettings, NullIsAllowedWhereOptionalAndTurnsAShortcutOff) {
    const LocalSettings s = LocalSettings::decode(
        R"({"barEdge":"diagonal","interfaceLanguage":null,"screenContext":null,
            "dictationShortcut":null,"dictationTrigger":null,"microphone":null,
            "recordShortcut":null,"openShortcut":null,"pasteShortcut":null,"later":[1,2]})");
    EXPECT_EQ(s.barEdge, "diagonal"); // an unknown edge is the applier's business
    EXPECT_EQ(s.interfaceLanguage, std::nullopt);
    EXPECT_EQ(s.screenContext, std::nullopt);
    EXPECT_FALSE(s.dictationShortcut.has_value());
    EXPECT_EQ(s.microphone, std::nullopt);
    EXPECT_EQ(s.recordShortcut, Choice::off());
    EXPECT_EQ(s.openShortcut, Choice::off());
    EXPECT_EQ(s.pasteShortcut, Choice::off());
}

TEST(LocalSettings, AFullDocumentIsReadMemberByMember) {
    const LocalSettings s = LocalSettings::decode(R"({
        "barEdge": "top", "interfaceLanguage": "ar",
        "screenContext": {"describeDiagrams": true, "consentShownAt": "2025-03-01T10:00:00Z"},
        "dictationShortcut": {"code": "KeyD", "keyCode": 2, "modifiers": ["command"]},
        "dictationTrigger": "toggle", "microphone": {"id": "usb-mic", "name": "ignored"},
        "recordShortcut": {"code": "Digit5", "keyCode": 23, "modifiers": ["shift", "control"]}})");
    EXPECT_EQ(s.interfaceLanguage, "ar");
    EXPECT_EQ(s.screenContext,
              (LocalSettings::ScreenSettings{true, std::string("2025-03-01T10:00:00Z")}));
    // Stops the test here when the optional is empty, since the next line dereferences it.
    ASSERT_TRUE(s.dictationShortcut.has_value());
    // Key code 2 with "command" becomes mask 0x100, and the label is built from the same parts as
    // "Super + D".
    EXPECT_EQ(s.dictationShortcut->combo(), (HotKeys::Combo{2, 0x100, "Super + D"}));
    EXPECT_EQ(s.dictationTrigger, "toggle");
    EXPECT_EQ(s.microphone, (LocalSettings::Microphone{"usb-mic"}));
    // Both modifiers share one mask, 0x1200, and the label puts Ctrl before Shift although the
    // document lists shift first, so the label's order does not follow the input.
    EXPECT_EQ(s.recordShortcut, Choice::keys({23, 0x1200, "Ctrl + Shift + 5"}));
    EXPECT_EQ(s.openShortcut, Choice::unset());

    // An empty object is still present: the result is a ScreenSettings whose two members are
    // empty, not nullopt.
    const LocalSettings empty = LocalSettings::decode(R"({"barEdge":"top","screenContext":{}})");
    EXPECT_EQ(empty.screenContext, (LocalSettings::ScreenSettings{}));
}

TEST(LocalSettings, AMissingEdgeOrAWrongTypeAnywhereRefusesTheWholeDocument) {
    // The entries go from a missing, null or numeric edge, through wrong types at the top level
    // and inside nested objects, to roots that are not objects, cut-off JSON and empty text. Among
    // the shortcuts, missing modifiers, a fractional or negative key code (1.5, -1) and a modifier
    // that is not a string are refused too.
    const char* const refused[] = {
        R"({})",
        R"({"interfaceLanguage":"ar"})",
        R"({"barEdge":null})",
        R"({"barEdge":3})",
        R"({"barEdge":"left","interfaceLanguage":1})",
        R"({"barEdge":"left","screenContext":"yes"})",
        R"({"barEdge":"left","screenContext":{"describeDiagrams":"true"}})",
        R"({"barEdge":"left","screenContext":{"describeDiagrams":1}})",
        R"({"barEdge":"left","screenContext":{"consentShownAt":5}})",
        R"({"barEdge":"left","dictationShortcut":"Alt + Space"})",
        R"({"barEdge":"left","dictationShortcut":{"code":"Space","keyCode":49}})",
        R"({"barEdge":"left","dictationTrigger":true})",
        R"({"barEdge":"left","microphone":"usb-mic"})",
        R"({"barEdge":"left","microphone":{}})",
        R"({"barEdge":"left","microphone":{"id":null}})",
        R"({"barEdge":"left","recordShortcut":false})",
        R"({"barEdge":"left","openShortcut":{"code":"KeyS","keyCode":1.5,"modifiers":[]}})",
        R"({"barEdge":"left","pasteShortcut":{"code":"KeyV","keyCode":-1,"modifiers":[]}})",
        R"({"barEdge":"left","pasteShortcut":{"code":"KeyV","keyCode":9,"modifiers":[1]}})",
        R"(["barEdge","left"])",
        R"("left")",
        R"({"barEdge":"left")",
        "",
    };
    for (const char* document : refused) {
        try {
            (void)LocalSettings::decode(document);
            ADD_FAILURE() << "decoded: " << document;
        } catch (const Error& error) {
            // The domain is checked as well as the throw, so a failure inside a nested shortcut
            // must surface under the same domain as a syntax error. An exception of another type
            // is not caught here and fails the test.
            EXPECT_EQ(error.domain(), json::errorDomain) << document;
        }
    }
}

} // namespace
} // namespace korvu
