#pragma once

#include "core/json/JsonReader.h"
#include "platform/hotkeys/HotKeyRegistrar.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvu {

// The four global key combinations (dictation, record, open, paste): registers them with the
// platform and reports each press and release to `onPress` on the main executor. One instance
// per process, owned by a shared_ptr (the platform's events reach it through `current()`).
// Everything here runs on the main thread.
class HotKeys : public std::enable_shared_from_this<HotKeys> {
public:
    enum class Action : std::uint32_t { dictation = 1, record = 2, open = 3, paste = 4 };
    static constexpr std::array<Action, 4> allCases{Action::dictation, Action::record, Action::open,
                                                    Action::paste};
    // The action of a raw value (also the id it is registered under); none outside 1-4.
    static std::optional<Action> action(std::uint32_t rawValue);
    // "dictation", "record", "open" or "paste".
    static std::string_view name(Action action);

    // The four-character signature "KVHK" of every id registered with the platform.
    static constexpr std::uint32_t signature = 0x4B56484B;

    struct Combo {
        std::uint32_t keyCode = 0;   // the platform's virtual key code
        std::uint32_t modifiers = 0; // Ctrl 0x1000, Alt 0x800, Shift 0x200, Super 0x100
        std::string words;           // as shown to the user, "Ctrl + Alt + R"

        // From a key code, modifier names among "control", "option", "shift", "command"
        // (exact; others ignored, order and repeats do not matter) and a web key name.
        static Combo make(std::uint32_t keyCode, const std::vector<std::string>& modifierNames,
                          std::string_view code);
        // The display word of a web key name (KeyR gives R, F5 stays F5).
        static std::string keyName(std::string_view code);

        bool operator==(const Combo&) const = default;
    };

    // Alt + Space, Ctrl + Alt + R, Ctrl + Alt + S, Ctrl + Alt + V.
    static Combo defaultCombo(Action action);

    // One key combination as the settings document stores it; all three members required.
    struct Saved {
        std::string code;                   // "code": the web key name
        std::uint32_t keyCode = 0;          // "keyCode"
        std::vector<std::string> modifiers; // "modifiers"

        Combo combo() const { return Combo::make(keyCode, modifiers, code); }
        // Throws `korvu::Error` (json::errorDomain) for a malformed value, a key code outside
        // 0-4294967295 included.
        static Saved decode(const json::JsonReader& value);
    };

    // One optional combination of the settings document: the document names keys, does not
    // mention the action (use the default) or holds null (no key).
    struct Choice {
        struct Unset {
            bool operator==(const Unset&) const = default;
        };
        struct Off {
            bool operator==(const Off&) const = default;
        };
        std::variant<Combo, Unset, Off> value = Unset{};

        static Choice keys(Combo combo) { return Choice{std::move(combo)}; }
        static Choice unset() { return Choice{Unset{}}; }
        static Choice off() { return Choice{Off{}}; }

        // `key` of the object `container`: absent is unset, null is off, else a Saved object
        // (a malformed one throws, failing the whole document).
        static Choice decode(const json::JsonReader& container, std::string_view key);
        // The combination to register for `action`; none for off.
        std::optional<Combo> combo(Action action) const;

        bool operator==(const Choice&) const = default;
    };

    using PressHandler = std::function<void(Action action, bool down)>;

    // The registrar must outlive this object.
    explicit HotKeys(platform::HotKeyRegistrar& registrar);
    ~HotKeys();
    HotKeys(const HotKeys&) = delete;
    HotKeys& operator=(const HotKeys&) = delete;

    // Called with the action and true when its keys go down, false when they come up.
    PressHandler onPress;

    // Makes this the current instance, installs the event handler (once) and registers the
    // four default combinations; refusals are silent.
    void install();
    // Replaces the action's combination (none removes its key); false when the platform
    // refused it, in which case the combination is kept but not registered.
    bool set(Action action, std::optional<Combo> combo);

    // The installed instance, none once it is gone.
    static std::shared_ptr<HotKeys> current();

    const std::map<Action, Combo>& combos() const { return combos_; }
    bool isRegistered(Action action) const { return refs_.contains(action); }

private:
    static void handleEvent(const platform::HotKeyEvent& event);

    platform::HotKeyRegistrar& registrar_;
    std::map<Action, platform::HotKeyRegistrar::Registration> refs_;
    std::map<Action, Combo> combos_;
    bool handlerInstalled_ = false;
};

} // namespace korvu
