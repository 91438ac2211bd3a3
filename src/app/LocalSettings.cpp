/*
 * Turns the text of a settings document into typed fields in one pass: the text is parsed, the
 * root must be an object, and members are then looked up by the keys that text() gives. Nothing is
 * caught here, so an error from a reader ends decode() before a partly filled object can be
 * returned.
 */
#include "app/LocalSettings.h"

#include "core/json/JsonReader.h"

namespace korvu {

std::string_view LocalSettings::text(Keys key) {
    switch (key) {
    case Keys::barEdge:
        return "barEdge";
    case Keys::interfaceLanguage:
        return "interfaceLanguage";
    case Keys::screenContext:
        return "screenContext";
    case Keys::dictationShortcut:
        return "dictationShortcut";
    case Keys::dictationTrigger:
        return "dictationTrigger";
    case Keys::microphone:
        return "microphone";
    case Keys::recordShortcut:
        return "recordShortcut";
    case Keys::openShortcut:
        return "openShortcut";
    case Keys::pasteShortcut:
        return "pasteShortcut";
    }
    return "barEdge";
}

LocalSettings LocalSettings::decode(std::string_view body) {
    const nlohmann::json document = json::JsonReader::parse(body);
    const json::JsonReader root(document);
    root.requireObject();

    LocalSettings settings;
    // The string is stored as it comes: "diagonal" decodes as readily as "left", so code that uses
    // the edge must handle unknown values.
    settings.barEdge = root.string(text(Keys::barEdge));
    settings.interfaceLanguage = root.optionalString(text(Keys::interfaceLanguage));
    if (std::optional<json::JsonReader> screen = root.optionalObject(text(Keys::screenContext)))
        settings.screenContext = ScreenSettings{screen->optionalBoolean("describeDiagrams"),
                                                screen->optionalString("consentShownAt")};
    if (std::optional<json::JsonReader> saved = root.optionalMember(text(Keys::dictationShortcut)))
        settings.dictationShortcut = HotKeys::Saved::decode(*saved);
    settings.dictationTrigger = root.optionalString(text(Keys::dictationTrigger));
    // The object may be absent or null, but once present it needs a string id: an empty object
    // fails the document.
    if (std::optional<json::JsonReader> microphone = root.optionalObject(text(Keys::microphone)))
        settings.microphone = Microphone{microphone->string("id")};
    // Choice takes the root and the key, not a member already looked up, because it must tell a
    // missing key from a null one: missing gives unset(), null gives off().
    settings.recordShortcut = HotKeys::Choice::decode(root, text(Keys::recordShortcut));
    settings.openShortcut = HotKeys::Choice::decode(root, text(Keys::openShortcut));
    settings.pasteShortcut = HotKeys::Choice::decode(root, text(Keys::pasteShortcut));
    return settings;
}

} // namespace korvu
