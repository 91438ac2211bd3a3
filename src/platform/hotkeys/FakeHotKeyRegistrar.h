#pragma once

#include "platform/hotkeys/HotKeyRegistrar.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace korvu::platform {

// Records and counts what is registered, refuses the combinations a test names, and delivers
// the events a test sends to the installed handlers.
class FakeHotKeyRegistrar final : public HotKeyRegistrar {
public:
    struct Registered {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        HotKeyId id;
        bool operator==(const Registered&) const = default;
    };

    // (keyCode, modifiers) pairs that registerHotKey refuses.
    std::set<std::pair<std::uint32_t, std::uint32_t>> refused;

    int handlersInstalled = 0;
    int registerCalls = 0;
    int unregisterCalls = 0;
    // Live registrations by reference.
    std::map<Registration, Registered> registered;

    void installEventHandler(EventHandler handler) override;
    std::optional<Registration> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                               HotKeyId id) override;
    void unregisterHotKey(Registration registration) override;

    // The live registration under `id`, if any.
    std::optional<Registered> registrationFor(std::uint32_t id) const;
    // Calls every installed handler with the event.
    void deliver(const HotKeyEvent& event);

private:
    std::vector<EventHandler> handlers_;
    Registration next_ = 1;
};

} // namespace korvu::platform
