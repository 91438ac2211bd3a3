/*
 * Sends Control+V to the X server as fake key events. postPasteChord() reads the current keyboard
 * mapping, finds the key codes through keycodeOf(), puts releases for the modifiers
 * heldModifiers() reports in front of the chord, and sends the whole list through XTest. A last
 * round trip confirms that the server has worked through it.
 */
#include "platform/linux/keys/X11KeySynthesizer.h"

#include "platform/linux/desktop/XcbConnection.h"

#include <algorithm>
#include <vector>
#include <xcb/xtest.h>

namespace korvu::platform {

namespace {
// The lower-case symbol, because that is what a V key gives at level 0, without Shift.
constexpr std::uint32_t keysymV = 0x0076;
constexpr std::uint32_t keysymControlL = 0xffe3;
constexpr std::uint32_t keysymControlR = 0xffe4;
} // namespace

std::shared_ptr<X11KeySynthesizer> X11KeySynthesizer::open(const std::string& display) {
    return over(XcbConnection::open(display));
}

std::shared_ptr<X11KeySynthesizer> X11KeySynthesizer::over(std::shared_ptr<XcbConnection> x) {
    if (!x)
        return nullptr;
    // xcb caches this reply and keeps owning it, so it is not freed here.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->get(), &xcb_test_id);
    if (!ext || !ext->present)
        return nullptr;
    return std::shared_ptr<X11KeySynthesizer>(new X11KeySynthesizer(std::move(x)));
}

// The table is flat, perCode symbols to a key. With minCode 8, perCode 2 and the symbols a, A, v,
// V, the symbol v sits at index 2, which is code 1 at level 0, so the result is 9.
std::optional<std::uint8_t> X11KeySynthesizer::keycodeOf(std::uint32_t keysym,
                                                         const std::uint32_t* keysyms, int count,
                                                         int perCode, std::uint8_t minCode) {
    std::optional<std::uint8_t> any;
    for (int code = 0; code < count; ++code)
        for (int level = 0; level < perCode; ++level)
            if (keysyms[code * perCode + level] == keysym) {
                if (level == 0)
                    return static_cast<std::uint8_t>(minCode + code);
                // A match at a higher level is only remembered: a later key may still have the
                // symbol at level 0, and that one needs no further modifier.
                if (!any)
                    any = static_cast<std::uint8_t>(minCode + code);
            }
    return any;
}

std::vector<std::uint8_t> X11KeySynthesizer::heldModifiers() {
    xcb_connection_t* c = x_->get();
    // Both requests go out before either reply is awaited, so the two cost one round trip.
    auto keymapCookie = xcb_query_keymap(c);
    auto modifiersCookie = xcb_get_modifier_mapping(c);
    Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, keymapCookie, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c, modifiersCookie, nullptr));
    std::vector<std::uint8_t> held;
    // Without both answers nothing counts as held, and the chord is sent without releases before
    // it.
    if (!keymap || !modifiers)
        return held;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    const int perModifier = modifiers->keycodes_per_modifier;
    // Rows: Shift, Lock, Control, Mod1 to Mod5. Control is part of the chord; Lock is a state.
    for (int row = 0; row < 8; ++row) {
        if (row == 1 || row == 2)
            continue;
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[row * perModifier + i];
            // A zero code is an unused slot in the row. The keymap has one bit for each key code:
            // code 50 is bit 2 of byte 6. A key can stand in several modifier rows, and the search
            // in held keeps it from being released twice.
            if (code && (keymap->keys[code / 8] & (1 << (code % 8))) &&
                std::find(held.begin(), held.end(), code) == held.end())
                held.push_back(code);
        }
    }
    return held;
}

bool X11KeySynthesizer::postPasteChord() {
    xcb_connection_t* c = x_->get();
    if (xcb_connection_has_error(c))
        return false;
    // Read each time: the user may have switched the keyboard layout.
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t minCode = setup->min_keycode;
    // Both ends are included. X key codes lie between 8 and 255, so the count is at most 248 and
    // fits the request's 8-bit field.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, minCode, static_cast<std::uint8_t>(count)), nullptr));
    if (!mapping)
        return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    // A mapping without symbols would divide by zero here; with 0 codes both lookups find nothing
    // and the chord is refused.
    const int codes =
        perCode ? xcb_get_keyboard_mapping_keysyms_length(mapping.get()) / perCode : 0;
    const std::optional<std::uint8_t> v = keycodeOf(keysymV, syms, codes, perCode, minCode);
    std::optional<std::uint8_t> control = keycodeOf(keysymControlL, syms, codes, perCode, minCode);
    if (!control)
        control = keycodeOf(keysymControlR, syms, codes, perCode, minCode);
    if (!v || !control)
        return false;
    // The list is complete before the first event goes out, so a missing key leaves the keyboard
    // untouched and heldModifiers()'s round trips do not fall between the events.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> events;
    for (std::uint8_t code : heldModifiers())
        events.emplace_back(XCB_KEY_RELEASE, code);
    events.insert(events.end(), {{XCB_KEY_PRESS, *control},
                                 {XCB_KEY_PRESS, *v},
                                 {XCB_KEY_RELEASE, *v},
                                 {XCB_KEY_RELEASE, *control}});
    for (const auto& [type, code] : events)
        xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    // Back from the server: the events were made before we say so.
    Reply<xcb_get_input_focus_reply_t> done(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // True says that the server processed the events, not that the focused window pasted anything.
    return done && !xcb_connection_has_error(c);
}

} // namespace korvu::platform
