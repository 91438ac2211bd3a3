/*
 * Registers key combinations with the X server and turns the key events it sends back into press
 * and release calls on the installed handlers. A registration passes through keySymbol and
 * modifierMask to a keycode and a mask, which grab() claims from the server before the entry goes
 * into grabs_. Events reach dispatch() from the socket watch or from an idle turn; it matches
 * presses against grabs_ and remembers them in down_, so that the release finds the same
 * registration. The error handler reports through one global flag, so a grab must be checked from
 * start to finish before another begins.
 */
#include "platform/linux/desktop/X11HotKeyRegistrar.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <array>
#include <glib-unix.h>
#include <utility>

namespace korvu::platform {
namespace {

// The virtual key codes the settings store, with their X key symbols.
constexpr std::pair<std::uint32_t, unsigned long> keySymbols[] = {
    {0, XK_a},        {1, XK_s},           {2, XK_d},
    {3, XK_f},        {4, XK_h},           {5, XK_g},
    {6, XK_z},        {7, XK_x},           {8, XK_c},
    {9, XK_v},        {11, XK_b},          {12, XK_q},
    {13, XK_w},       {14, XK_e},          {15, XK_r},
    {16, XK_y},       {17, XK_t},          {18, XK_1},
    {19, XK_2},       {20, XK_3},          {21, XK_4},
    {22, XK_6},       {23, XK_5},          {24, XK_equal},
    {25, XK_9},       {26, XK_7},          {27, XK_minus},
    {28, XK_8},       {29, XK_0},          {30, XK_bracketright},
    {31, XK_o},       {32, XK_u},          {33, XK_bracketleft},
    {34, XK_i},       {35, XK_p},          {36, XK_Return},
    {37, XK_l},       {38, XK_j},          {39, XK_apostrophe},
    {40, XK_k},       {41, XK_semicolon},  {42, XK_backslash},
    {43, XK_comma},   {44, XK_slash},      {45, XK_n},
    {46, XK_m},       {47, XK_period},     {48, XK_Tab},
    {49, XK_space},   {50, XK_grave},      {51, XK_BackSpace},
    {53, XK_Escape},  {96, XK_F5},         {97, XK_F6},
    {98, XK_F7},      {99, XK_F3},         {100, XK_F8},
    {101, XK_F9},     {103, XK_F11},       {109, XK_F10},
    {111, XK_F12},    {115, XK_Home},      {116, XK_Page_Up},
    {117, XK_Delete}, {118, XK_F4},        {119, XK_End},
    {120, XK_F2},     {121, XK_Page_Down}, {122, XK_F1},
    {123, XK_Left},   {124, XK_Right},     {125, XK_Down},
    {126, XK_Up},     {105, XK_F13},
};

constexpr std::uint32_t controlKey = 0x1000;
constexpr std::uint32_t optionKey = 0x800;
constexpr std::uint32_t shiftKey = 0x200;
constexpr std::uint32_t commandKey = 0x100;

// Set by the error handler while a grab is checked.
bool refused = false;

// Xlib ignores the return value. An error other than BadAccess is swallowed here and does not
// count as a refusal.
int noteRefusal(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess)
        refused = true;
    return 0;
}

gboolean readable(gint, GIOCondition, gpointer self) {
    static_cast<X11HotKeyRegistrar*>(self)->dispatch();
    return G_SOURCE_CONTINUE;
}

} // namespace

// A linear search of the table. Key code 0 is a real key (the letter A), so absence shows in the
// symbol returned, not in the code: 52, for instance, is not in the table and gives 0.
unsigned long X11HotKeyRegistrar::keySymbol(std::uint32_t keyCode) {
    for (const auto& [code, symbol] : keySymbols)
        if (code == keyCode)
            return symbol;
    return 0;
}

// Bits outside the four known ones are dropped. Control with Command, 0x1100, becomes ControlMask
// | Mod4Mask, 0x44.
unsigned X11HotKeyRegistrar::modifierMask(std::uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & controlKey)
        mask |= ControlMask;
    if (modifiers & optionKey)
        mask |= Mod1Mask;
    if (modifiers & shiftKey)
        mask |= ShiftMask;
    if (modifiers & commandKey)
        mask |= Mod4Mask;
    return mask;
}

std::unique_ptr<X11HotKeyRegistrar> X11HotKeyRegistrar::open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    return std::unique_ptr<X11HotKeyRegistrar>(new X11HotKeyRegistrar(display));
}

X11HotKeyRegistrar::X11HotKeyRegistrar(Display* display) : display_(display) {
    // Held keys repeat as presses only, not as release and press pairs.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    // Num Lock sits on whichever modifier the keymap gives it.
    const KeyCode numLockKey = XKeysymToKeycode(display_, XK_Num_Lock);
    // The map has eight rows of max_keypermod keycodes, and the row number is the bit number of
    // the modifier. Num Lock found in row 4 gives 1 << 4, 0x10, which is Mod2Mask. If no row holds
    // it, numLock_ stays 0.
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (numLockKey && map->modifiermap[modifier * map->max_keypermod + k] == numLockKey)
                    numLock_ = 1u << modifier;
        XFreeModifiermap(map);
    }
    watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, readable, this);
}

void X11HotKeyRegistrar::scheduleDispatch() {
    // Events read into Xlib's queue by a synchronous call leave nothing on the socket to wake
    // the watch: they are taken in the next idle turn.
    if (idle_)
        return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
            auto* me = static_cast<X11HotKeyRegistrar*>(self);
            // Cleared before dispatch(), because this source ends with this call: the destructor
            // must not remove it again, and a handler that registers a hot key during dispatch()
            // must be able to schedule a new turn.
            me->idle_ = 0;
            me->dispatch();
            return G_SOURCE_REMOVE;
        },
        this);
}

X11HotKeyRegistrar::~X11HotKeyRegistrar() {
    // Both sources carry a raw pointer to this object, so they go before it does. The grabs are
    // released while the connection is still open.
    if (watch_)
        g_source_remove(watch_);
    if (idle_)
        g_source_remove(idle_);
    for (const auto& [registration, grab] : grabs_)
        ungrab(grab.keycode, grab.modifiers);
    XCloseDisplay(display_);
}

void X11HotKeyRegistrar::installEventHandler(EventHandler handler) {
    handlers_.push_back(std::move(handler));
}

// The server matches modifiers exactly, so a grab without the lock bits would miss the key while
// Caps Lock or Num Lock is on. With numLock_ at 0 the list repeats itself, which is harmless for
// grabs by the same client.
std::vector<unsigned> X11HotKeyRegistrar::lockVariants() const {
    return {0u, unsigned(LockMask), numLock_, unsigned(LockMask) | numLock_};
}

bool X11HotKeyRegistrar::grab(int keycode, unsigned modifiers) {
    const Window root = DefaultRootWindow(display_);
    // Errors of earlier requests arrive during this call and go to the previous handler, so that
    // they are not taken for a refusal of this grab.
    XSync(display_, False);
    refused = false;
    auto* previous = XSetErrorHandler(noteRefusal);
    for (unsigned lock : lockVariants())
        XGrabKey(display_, keycode, modifiers | lock, root, True, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues its request. The round trip brings any error back while noteRefusal is
    // still installed.
    XSync(display_, False);
    XSetErrorHandler(previous);
    scheduleDispatch();
    // Some lock variants may have been granted before another was refused, so the whole set is
    // released. Ungrabbing leaves other clients' grabs alone.
    if (refused) {
        ungrab(keycode, modifiers);
        return false;
    }
    return true;
}

void X11HotKeyRegistrar::ungrab(int keycode, unsigned modifiers) {
    const Window root = DefaultRootWindow(display_);
    for (unsigned lock : lockVariants())
        XUngrabKey(display_, keycode, modifiers | lock, root);
    XSync(display_, False);
}

std::optional<HotKeyRegistrar::Registration>
X11HotKeyRegistrar::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyId id) {
    const unsigned long symbol = keySymbol(keyCode);
    const int keycode = symbol ? XKeysymToKeycode(display_, symbol) : 0;
    // Zero stands for both failures: a key code missing from the table, and a symbol that the
    // current keyboard layout does not have.
    if (keycode == 0) {
        log_.notice("no key on this keyboard for the key code " + std::to_string(keyCode));
        return std::nullopt;
    }
    const unsigned mask = modifierMask(modifiers);
    // The server would accept a second grab from the same client, so the duplicate has to be
    // caught here. Otherwise two registrations would share one grab, and unregistering either
    // would release it for both.
    for (const auto& [registration, grab] : grabs_)
        if (grab.keycode == keycode && grab.modifiers == mask)
            return std::nullopt; // held already, by this application
    if (!grab(keycode, mask))
        return std::nullopt;
    const Registration registration = next_++;
    grabs_[registration] = Grab{keycode, mask, id};
    return registration;
}

void X11HotKeyRegistrar::unregisterHotKey(Registration registration) {
    auto found = grabs_.find(registration);
    if (found == grabs_.end())
        return;
    ungrab(found->second.keycode, found->second.modifiers);
    grabs_.erase(found);
    // Forgets a key still held for this registration, so its later release is not delivered.
    std::erase_if(down_,
                  [registration](const auto& entry) { return entry.second == registration; });
}

void X11HotKeyRegistrar::dispatch() {
    // Lock bits are left out of the comparison: Control with Num Lock on Mod2 arrives as 0x14 and
    // is compared as 0x4.
    const unsigned relevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
    // The queue is emptied completely, since events left in it would not make the socket readable
    // again.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress && event.type != KeyRelease)
            continue;
        const int keycode = static_cast<int>(event.xkey.keycode);
        if (event.type == KeyPress) {
            const unsigned state = event.xkey.state & relevant;
            for (const auto& [registration, grab] : grabs_)
                if (grab.keycode == keycode && grab.modifiers == state) {
                    // Auto-repeat sends further presses with no release between them, so a keycode
                    // already in down_ is a repeat and is not delivered.
                    const bool repeat = down_.contains(keycode);
                    down_[keycode] = registration;
                    if (!repeat)
                        deliver({grab.id, true});
                    // Leaving the loop at once also matters because the handler may have
                    // unregistered this hot key and erased the entry the loop stands on.
                    break;
                }
        } else {
            // The release of a key whose press matched, whatever modifiers are still held.
            auto found = down_.find(keycode);
            if (found == down_.end())
                continue;
            auto grab = grabs_.find(found->second);
            // Removed before delivery, so a handler that unregisters hot keys finds down_ already
            // up to date.
            down_.erase(found);
            if (grab != grabs_.end())
                deliver({grab->second.id, false});
        }
    }
}

void X11HotKeyRegistrar::deliver(const HotKeyEvent& event) {
    for (const EventHandler& handler : handlers_)
        if (handler)
            handler(event);
}

} // namespace korvu::platform
