#pragma once

#include "platform/app/ApplicationDelegate.h"
#include "platform/app/Menu.h"

#include <memory>

namespace korvu::platform {

// How the application presents itself: regular (a launcher icon and a menu bar), accessory,
// or prohibited (neither; the command-line modes that need the event loop).
enum class ActivationPolicy { regular, accessory, prohibited };

// The running application: its event loop, menu bar and activation. Main thread only.
class Application {
public:
    virtual ~Application() = default;

    virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void setMainMenu(MainMenu menu) = 0;

    // Tells the delegate it will finish launching, then runs the event loop, whose first work
    // is the delegate's did-finish-launching; returns once terminate() has ended the loop.
    virtual void run() = 0;
    // Ends the event loop in order: run() returns after the work under way.
    virtual void terminate() = 0;
    // Brings the application to the front, optionally ahead of the active one.
    virtual void activate(bool ignoringOtherApps) = 0;
};

} // namespace korvu::platform
