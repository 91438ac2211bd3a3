#pragma once

#include "platform/hotkeys/HotKeyRegistrar.h"

#include <set>

namespace korvu::platform {

// The hot keys of a machine without a display: there is no keyboard to grab, so every
// registration is accepted and kept, and no press or release is ever delivered.
class HeadlessHotKeyRegistrar final : public HotKeyRegistrar {
public:
    void installEventHandler(EventHandler handler) override;
    std::optional<Registration> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                               HotKeyId id) override;
    void unregisterHotKey(Registration registration) override;

    std::size_t registrationCount() const { return registered_.size(); }

private:
    std::set<Registration> registered_;
    Registration next_ = 1;
};

} // namespace korvu::platform
