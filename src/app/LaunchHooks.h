#pragma once

#include "app/HotKeys.h"

namespace korvu {

// The decisions of the hooks that launch hands out, kept apart from the delegate so that each
// subsystem's hook can follow one table.
struct LaunchHooks {
    // What a press (down) or release (up) of one global hot key does.
    enum class HotKeyOperation {
        none,
        toggleCapture,   // start or finish a recording
        bringToFront,    // the main window to the front, the application active
        toggleDictation, // dictation.toggle()
        beginDictation,  // dictation.begin(pastes: true), hold to talk
        endDictation,    // dictation.end()
        pasteLast,       // dictation.pasteLast(), on the release, once the modifiers are up
    };
    // `dictationToggles`: the dictation key toggles instead of hold-to-talk.
    static HotKeyOperation forHotKey(HotKeys::Action action, bool down, bool dictationToggles);
};

} // namespace korvu
