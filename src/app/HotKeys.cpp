/*
 * Turns action numbers, modifier names and web key names into key combinations, and keeps the
 * platform's registrations in step with them. A settings value decodes into a Choice, whose
 * combination is in the form set() takes; set() registers it under the action's raw value, and
 * handleEvent turns that number back into the action. combos_ holds what was asked for and refs_
 * what the platform accepted, so a refused combination is in the first only. Events find the
 * object through a process-wide weak pointer that install() fills, which is why a shared_ptr must
 * own it before that call.
 */
#include "app/HotKeys.h"

#include "core/Logger.h"
#include "core/async/Executor.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace korvu {
namespace {

// Links the exact name used in settings to the bit the platform expects and the word the user
// sees.
struct ModifierRow {
    std::string_view name;
    std::uint32_t mask;
    std::string_view word;
};

// The order of the words shown to the user, whatever order the names come in. The service's
// names are those of its other keyboards; here they are the desktop's keys.
constexpr std::array<ModifierRow, 4> modifierRows{{
    {"control", 0x1000, "Ctrl"},
    {"option", 0x800, "Alt"},
    {"shift", 0x200, "Shift"},
    {"command", 0x100, "Super"},
}};

struct KeyWord {
    std::string_view code;
    std::string_view word;
};

// Searched before the length rules of keyName, so it must hold every code those rules would miss:
// "NumpadAdd" has nine characters and would otherwise come out unchanged. The count is part of the
// type and has to grow with a new row.
constexpr std::array<KeyWord, 36> keyWords{{
    {"Space", "Space"},
    {"Enter", "Enter"},
    {"Tab", "Tab"},
    {"Escape", "Esc"},
    {"Backspace", "Backspace"},
    {"Delete", "Delete"},
    {"ArrowUp", "\u2191"},
    {"ArrowDown", "\u2193"},
    {"ArrowLeft", "\u2190"},
    {"ArrowRight", "\u2192"},
    {"Minus", "-"},
    {"Equal", "="},
    {"BracketLeft", "["},
    {"BracketRight", "]"},
    {"Backslash", "\\"},
    {"IntlBackslash", "\u00a7"},
    {"Semicolon", ";"},
    {"Quote", "'"},
    {"Backquote", "`"},
    {"Comma", ","},
    {"Period", "."},
    {"Slash", "/"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page Up"},
    {"PageDown", "Page Down"},
    {"Help", "Help"},
    {"Insert", "Insert"},
    {"NumLock", "Num Lock"},
    {"NumpadDecimal", "Numpad ."},
    {"NumpadMultiply", "Numpad *"},
    {"NumpadAdd", "Numpad +"},
    {"NumpadDivide", "Numpad /"},
    {"NumpadEnter", "Numpad Enter"},
    {"NumpadSubtract", "Numpad -"},
    {"NumpadEqual", "Numpad ="},
}};

const Logger& log() {
    static const Logger logger("hotkeys");
    return logger;
}

// Read and written on the main thread only.
std::weak_ptr<HotKeys>& currentInstance() {
    // Weak, so that being the current instance does not keep the object alive.
    static std::weak_ptr<HotKeys> instance;
    return instance;
}

} // namespace

std::optional<HotKeys::Action> HotKeys::action(std::uint32_t rawValue) {
    // Checked before the cast because the number may come from a platform event and can be
    // anything.
    if (rawValue < 1 || rawValue > 4)
        return std::nullopt;
    return static_cast<Action>(rawValue);
}

std::string_view HotKeys::name(Action action) {
    switch (action) {
    case Action::dictation:
        return "dictation";
    case Action::record:
        return "record";
    case Action::open:
        return "open";
    case Action::paste:
        return "paste";
    }
    // Reached only by a value cast from outside the four actions. Without a default label the
    // compiler can warn when a new action is not handled above.
    throw std::invalid_argument("not a hot-key action");
}

HotKeys::Combo HotKeys::defaultCombo(Action action) {
    switch (action) {
    case Action::dictation:
        return Combo::make(49, {"option"}, "Space");
    case Action::record:
        return Combo::make(15, {"control", "option"}, "KeyR");
    case Action::open:
        return Combo::make(1, {"control", "option"}, "KeyS");
    case Action::paste:
        return Combo::make(9, {"control", "option"}, "KeyV");
    }
    throw std::invalid_argument("not a hot-key action");
}

HotKeys::Combo HotKeys::Combo::make(std::uint32_t keyCode,
                                    const std::vector<std::string>& modifierNames,
                                    std::string_view code) {
    Combo combo;
    combo.keyCode = keyCode;
    // Walking the table instead of the given names fixes the order and makes repeats harmless.
    // {"shift", "option"} with "KeyR" gives 0x800 | 0x200 = 0xA00 and "Alt + Shift + R".
    for (const ModifierRow& row : modifierRows) {
        bool named = false;
        for (const std::string& given : modifierNames)
            named = named || given == row.name;
        if (!named)
            continue;
        combo.modifiers |= row.mask;
        combo.words.append(row.word);
        combo.words.append(" + ");
    }
    combo.words.append(keyName(code));
    return combo;
}

std::string HotKeys::Combo::keyName(std::string_view code) {
    for (const KeyWord& entry : keyWords)
        if (entry.code == code)
            return std::string(entry.word);
    // The length must match exactly, so that only a single letter or digit is cut out: "KeyR"
    // gives "R", while "KeyAB" falls through and is returned as it is.
    if (code.size() == 4 && code.starts_with("Key"))
        return std::string(code.substr(3));
    if (code.size() == 6 && code.starts_with("Digit"))
        return std::string(code.substr(5));
    if (code.size() == 7 && code.starts_with("Numpad"))
        return "Numpad " + std::string(code.substr(6));
    return std::string(code);
}

HotKeys::Saved HotKeys::Saved::decode(const json::JsonReader& value) {
    value.requireObject();
    Saved saved;
    saved.code = value.string("code");
    const std::int64_t keyCode = value.integer("keyCode");
    // Checked in 64 bits before narrowing, since 4294967296 would otherwise wrap to key code 0.
    if (keyCode < 0 || keyCode > std::numeric_limits<std::uint32_t>::max())
        throw value.member("keyCode").error(json::DecodeError::typeMismatch,
                                            "a key code from 0 to 4294967295");
    saved.keyCode = static_cast<std::uint32_t>(keyCode);
    for (const json::JsonReader& name : value.array("modifiers"))
        saved.modifiers.push_back(name.asString());
    return saved;
}

HotKeys::Choice HotKeys::Choice::decode(const json::JsonReader& container, std::string_view key) {
    // Asked first because absent and null mean different things; past this point an empty member
    // can only be null.
    if (!container.contains(key))
        return unset();
    const std::optional<json::JsonReader> member = container.optionalMember(key);
    if (!member)
        return off();
    return keys(Saved::decode(*member).combo());
}

std::optional<HotKeys::Combo> HotKeys::Choice::combo(Action action) const {
    if (const Combo* combo = std::get_if<Combo>(&value))
        return *combo;
    if (std::holds_alternative<Off>(value))
        return std::nullopt;
    return defaultCombo(action);
}

HotKeys::HotKeys(platform::HotKeyRegistrar& registrar) : registrar_(registrar) {}

// The platform's handler stays installed, but its events no longer find an instance.
HotKeys::~HotKeys() {
    for (const auto& [action, reference] : refs_)
        registrar_.unregisterHotKey(reference);
}

std::shared_ptr<HotKeys> HotKeys::current() {
    return currentInstance().lock();
}

void HotKeys::install() {
    // Empty unless a shared_ptr owns the object; the check comes before anything is changed.
    std::weak_ptr<HotKeys> self = weak_from_this();
    if (self.expired())
        throw std::logic_error("HotKeys must be owned by a shared_ptr before install()");
    currentInstance() = self;
    if (!handlerInstalled_) {
        // A second handler would report every press twice.
        registrar_.installEventHandler(&HotKeys::handleEvent);
        handlerInstalled_ = true;
    }
    // Replaces combinations set earlier, so settings have to be applied after install(). A refusal
    // does not stop the remaining actions.
    for (Action action : allCases)
        set(action, defaultCombo(action));
}

bool HotKeys::set(Action action, std::optional<Combo> combo) {
    const auto existing = combos_.find(action);
    if (!combo && existing == combos_.end())
        return true;
    // Equal keys alone are not enough: a combination that was refused has no entry in refs_ and is
    // tried again.
    if (combo && existing != combos_.end() && existing->second == *combo && refs_.contains(action))
        return true;

    if (const auto ref = refs_.find(action); ref != refs_.end()) {
        // Copied out because erasing invalidates the iterator. The old keys are released before
        // the new ones are registered, since both use the same id.
        const platform::HotKeyRegistrar::Registration reference = ref->second;
        refs_.erase(ref);
        registrar_.unregisterHotKey(reference);
    }
    if (!combo) {
        combos_.erase(action);
        return true;
    }
    // Stored before the platform is asked, so a refused combination is still remembered.
    combos_.insert_or_assign(action, *combo);

    const platform::HotKeyId id{signature, static_cast<std::uint32_t>(action)};
    const std::optional<platform::HotKeyRegistrar::Registration> reference =
        registrar_.registerHotKey(combo->keyCode, combo->modifiers, id);
    if (!reference) {
        log().info("the system refused the " + std::string(name(action)) + " hot key");
        return false;
    }
    refs_.emplace(action, *reference);
    return true;
}

void HotKeys::handleEvent(const platform::HotKeyEvent& event) {
    // Not ours, or unreadable (id 0): ignored. The signature is not compared.
    const std::optional<Action> action = HotKeys::action(event.id.id);
    if (!action)
        return;
    const bool down = event.pressed;
    // Reported after the platform's callback has returned, always on the main thread.
    mainExecutor().post([action = *action, down] {
        // Looked up when the task runs, not when the event came, so an instance released in
        // between gets no report. The local shared_ptr keeps the object alive during the call.
        const std::shared_ptr<HotKeys> instance = current();
        if (instance && instance->onPress)
            instance->onPress(action, down);
    });
}

} // namespace korvu
