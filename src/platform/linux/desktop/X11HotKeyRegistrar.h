#pragma once

#include "core/Logger.h"
#include "platform/hotkeys/HotKeyRegistrar.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;

namespace korvu::platform {

// Global hot keys on X11: each combination is grabbed on the root window of a connection of
// its own, once for every state of the lock keys (none, Caps Lock, Num Lock, both), so that the
// key reaches this application and not the focused window. The connection is watched on the
// GLib main context: presses and releases arrive on the main thread. A grab that the server
// refuses (another client holds the combination) is undone and reported as a refusal.
//
// Key codes and modifiers are the platform-neutral ones the application stores (the virtual
// key codes of the letters, digits, space and function keys; Control 0x1000, Option 0x800,
// Shift 0x200, Command 0x100), mapped here to X key symbols and to Control, Mod1 (Alt), Shift
// and Mod4 (Super).
class X11HotKeyRegistrar final : public HotKeyRegistrar {
public:
    // None when the display cannot be opened.
    static std::unique_ptr<X11HotKeyRegistrar> open();
    ~X11HotKeyRegistrar() override;

    void installEventHandler(EventHandler handler) override;
    std::optional<Registration> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                               HotKeyId id) override;
    void unregisterHotKey(Registration registration) override;

    // The X key symbol of a virtual key code, 0 when there is none.
    static unsigned long keySymbol(std::uint32_t keyCode);
    // The X modifier mask of the application's modifiers.
    static unsigned modifierMask(std::uint32_t modifiers);

    // Reads and delivers what the server sent.
    void dispatch();

private:
    explicit X11HotKeyRegistrar(Display* display);
    struct Grab {
        int keycode = 0;
        unsigned modifiers = 0;
        HotKeyId id;
    };
    // The four lock states' masks.
    std::vector<unsigned> lockVariants() const;
    bool grab(int keycode, unsigned modifiers);
    void ungrab(int keycode, unsigned modifiers);
    void deliver(const HotKeyEvent& event);
    void scheduleDispatch();

    Display* display_;
    unsigned numLock_ = 0;
    unsigned watch_ = 0;
    unsigned idle_ = 0;
    std::vector<EventHandler> handlers_;
    std::map<Registration, Grab> grabs_;
    // The keys down, by key code, with the registration their press matched.
    std::map<int, Registration> down_;
    Registration next_ = 1;
    Logger log_{"hotkeys"};
};

} // namespace korvu::platform
