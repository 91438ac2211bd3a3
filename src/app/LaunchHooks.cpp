/*
 * Maps one key action and its edge, press or release, to an operation, with no state kept between
 * calls, so hold-to-talk ends only if the release is passed in as well as the press.
 */
#include "app/LaunchHooks.h"

namespace korvu {

LaunchHooks::HotKeyOperation LaunchHooks::forHotKey(HotKeys::Action action, bool down,
                                                    bool dictationToggles) {
    switch (action) {
    case HotKeys::Action::dictation:
        if (dictationToggles)
            return down ? HotKeyOperation::toggleDictation : HotKeyOperation::none;
        return down ? HotKeyOperation::beginDictation : HotKeyOperation::endDictation;
    case HotKeys::Action::record:
        return down ? HotKeyOperation::toggleCapture : HotKeyOperation::none;
    case HotKeys::Action::open:
        return down ? HotKeyOperation::bringToFront : HotKeyOperation::none;
    case HotKeys::Action::paste:
        return down ? HotKeyOperation::none : HotKeyOperation::pasteLast;
    }
    // Reached by an action value outside the four cases, which then does nothing.
    return HotKeyOperation::none;
}

} // namespace korvu
