#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace korvu::platform {

// The id a hot key is registered under: a four-character signature and a number.
struct HotKeyId {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const HotKeyId&) const = default;
};

// One press or release of a registered key combination.
struct HotKeyEvent {
    // The id the combination was registered under; zero when the event carried none.
    HotKeyId id;
    bool pressed = false;
};

// The system-wide key combinations service: registers a combination (a platform key code and a
// modifier mask) under an id and reports each press and release of it to the installed handler.
// Called on the main thread; an implementation calls the handler on the main thread.
class HotKeyRegistrar {
public:
    using Registration = std::uint64_t;
    using EventHandler = std::function<void(const HotKeyEvent&)>;

    virtual ~HotKeyRegistrar() = default;

    // Adds a handler that receives every hot-key event of this application.
    virtual void installEventHandler(EventHandler handler) = 0;
    // The registration of the combination, none when the system refuses it (usually because
    // another application holds it).
    virtual std::optional<Registration> registerHotKey(std::uint32_t keyCode,
                                                       std::uint32_t modifiers, HotKeyId id) = 0;
    // Releases a registration; an unknown one is ignored.
    virtual void unregisterHotKey(Registration registration) = 0;
};

} // namespace korvu::platform
