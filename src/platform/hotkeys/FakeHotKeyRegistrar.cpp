/*
 * Keeps hot-key registrations in memory and counts the calls, refused ones included, so tests can
 * inspect them and send events by hand.
 */
#include "platform/hotkeys/FakeHotKeyRegistrar.h"

namespace korvu::platform {

void FakeHotKeyRegistrar::installEventHandler(EventHandler handler) {
    ++handlersInstalled;
    handlers_.push_back(std::move(handler));
}

std::optional<HotKeyRegistrar::Registration>
FakeHotKeyRegistrar::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyId id) {
    ++registerCalls;
    if (refused.contains({keyCode, modifiers}))
        return std::nullopt;
    // References count up from 1 and are not reused after an unregistration.
    const Registration reference = next_++;
    registered.emplace(reference, Registered{keyCode, modifiers, id});
    return reference;
}

void FakeHotKeyRegistrar::unregisterHotKey(Registration registration) {
    ++unregisterCalls;
    registered.erase(registration);
}

std::optional<FakeHotKeyRegistrar::Registered>
FakeHotKeyRegistrar::registrationFor(std::uint32_t id) const {
    // Compares the number only, not the signature; among equal numbers the oldest live
    // registration wins, as the map is ordered by reference.
    for (const auto& [reference, entry] : registered)
        if (entry.id.id == id)
            return entry;
    return std::nullopt;
}

void FakeHotKeyRegistrar::deliver(const HotKeyEvent& event) {
    for (const EventHandler& handler : handlers_)
        handler(event);
}

} // namespace korvu::platform
