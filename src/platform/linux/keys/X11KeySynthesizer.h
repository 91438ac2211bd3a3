#pragma once

#include "platform/keys/KeySynthesizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace korvu::platform {

class XcbConnection;

// Key events through the X server's XTest extension: they reach the focused window as if
// typed. Other modifiers the user still holds (those of the hot key that asked for the paste)
// are let go first: held, they would turn the chord into another shortcut, or into the hot key
// itself again.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    // None without a reachable display or without XTest there.
    static std::shared_ptr<X11KeySynthesizer> open(const std::string& display = {});
    // Over a connection other ports share; none without one or without XTest.
    static std::shared_ptr<X11KeySynthesizer> over(std::shared_ptr<XcbConnection> x);
    // Control, V: pressed and released in that nesting.
    bool postPasteChord() override;

    // The first key code that gives `keysym` in the keyboard mapping `keysyms` (`perCode`
    // symbols for each code from `minCode` on), preferring a code where it is the unshifted
    // symbol of the first group; none when no key gives it.
    static std::optional<std::uint8_t> keycodeOf(std::uint32_t keysym, const std::uint32_t* keysyms,
                                                 int count, int perCode, std::uint8_t minCode);

private:
    // The keys of modifiers other than Control and Lock held down now.
    std::vector<std::uint8_t> heldModifiers();
    explicit X11KeySynthesizer(std::shared_ptr<XcbConnection> x) : x_(std::move(x)) {}
    std::shared_ptr<XcbConnection> x_;
};

} // namespace korvu::platform
