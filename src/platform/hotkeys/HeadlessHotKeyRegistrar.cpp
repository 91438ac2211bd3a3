#include "platform/hotkeys/HeadlessHotKeyRegistrar.h"

#include "core/Logger.h"

namespace korvu::platform {

void HeadlessHotKeyRegistrar::installEventHandler(EventHandler) {
    // Nothing will ever call it: without a display no key press reaches this process.
    Logger("hotkeys").info("no display: global hot keys are accepted but never pressed");
}

std::optional<HotKeyRegistrar::Registration>
HeadlessHotKeyRegistrar::registerHotKey(std::uint32_t, std::uint32_t, HotKeyId) {
    const Registration reference = next_++;
    registered_.insert(reference);
    return reference;
}

void HeadlessHotKeyRegistrar::unregisterHotKey(Registration registration) {
    registered_.erase(registration);
}

} // namespace korvu::platform
