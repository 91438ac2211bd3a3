#pragma once

#include "app/HotKeys.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// The service's settings document (GET "/settings"), decoded strictly: "barEdge" is required,
// every other member may be absent or null, unknown members are ignored, and a present member
// of the wrong type fails the whole document. The three shortcut choices keep absent (the
// default keys) apart from null (no key).
struct LocalSettings {
    enum class Keys {
        barEdge,
        interfaceLanguage,
        screenContext,
        dictationShortcut,
        dictationTrigger,
        microphone,
        recordShortcut,
        openShortcut,
        pasteShortcut,
    };
    static constexpr std::array<Keys, 9> allKeys{
        Keys::barEdge,           Keys::interfaceLanguage, Keys::screenContext,
        Keys::dictationShortcut, Keys::dictationTrigger,  Keys::microphone,
        Keys::recordShortcut,    Keys::openShortcut,      Keys::pasteShortcut};
    // The JSON key of a member.
    static std::string_view text(Keys key);

    struct ScreenSettings {
        std::optional<bool> describeDiagrams;
        std::optional<std::string> consentShownAt; // an ISO 8601 time
        bool operator==(const ScreenSettings&) const = default;
    };
    struct Microphone {
        std::string id; // the input device's identity; required inside the object
        bool operator==(const Microphone&) const = default;
    };

    std::string barEdge;
    std::optional<std::string> interfaceLanguage;
    std::optional<ScreenSettings> screenContext;
    std::optional<HotKeys::Saved> dictationShortcut;
    std::optional<std::string> dictationTrigger;
    std::optional<Microphone> microphone;
    HotKeys::Choice recordShortcut;
    HotKeys::Choice openShortcut;
    HotKeys::Choice pasteShortcut;

    // Throws `korvu::Error` (json::errorDomain) for text that is not such a document.
    static LocalSettings decode(std::string_view body);
};

} // namespace korvu
