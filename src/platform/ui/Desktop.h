#pragma once

#include "platform/window/Geometry.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvu::platform {

// One screen, in global coordinates: its whole frame, the part free of panels and docks, and
// how many pixels a point takes.
class PanelHost;

struct Screen {
    Rect frame;
    Rect visibleFrame;
    double backingScale = 1;
    bool operator==(const Screen&) const = default;
};

enum class Cursor { arrow, pointingHand, openHand, closedHand };

// What the interface needs of the desktop: the screens, the pointer, the cursor and the
// reduce-motion setting. Main thread only.
class Desktop {
public:
    virtual ~Desktop() = default;

    // In the platform's order; empty when there is no display.
    virtual std::vector<Screen> screens() const = 0;
    // The screen with the keyboard focus, or none.
    virtual std::optional<Screen> mainScreen() const = 0;
    // Called on the main thread after the screens, their arrangement or their visible frames
    // changed. Returns an id for `removeScreensObserver`.
    virtual int observeScreens(std::function<void()> changed) = 0;
    virtual void removeScreensObserver(int id) = 0;

    // The pointer in global coordinates.
    virtual Point pointerLocation() const = 0;
    // Where the desktop announces pointer moves: calls `moved` on the main thread soon after the
    // pointer starts moving, then every `interval` while it moves, the last within `interval`
    // of its stop; a still pointer calls nothing. The watch lasts while the answer is held.
    // None where the desktop cannot tell; the caller then looks for itself.
    virtual std::shared_ptr<void> watchPointer(std::chrono::milliseconds interval,
                                               std::function<void()> moved) {
        return nullptr;
    }
    // A cursor shown until popped; the one below shows again after the pop.
    virtual void pushCursor(Cursor cursor) = 0;
    virtual void popCursor() = 0;

    // The accessibility setting that asks for no motion: animations apply at once.
    virtual bool reduceMotion() const = 0;

    // What shows the panels made from now on; none where panels only keep their values.
    virtual std::shared_ptr<PanelHost> panelHost() { return nullptr; }
};

// The desktop the interface reads; set by the application at start (tests set a fake). Without
// one, a headless desktop (no screens) answers.
Desktop& desktop();
void setDesktop(std::shared_ptr<Desktop> desktop);

// Sets the desktop for a scope and puts the previous one back.
class ScopedDesktop {
public:
    explicit ScopedDesktop(std::shared_ptr<Desktop> desktop);
    ~ScopedDesktop();
    ScopedDesktop(const ScopedDesktop&) = delete;
    ScopedDesktop& operator=(const ScopedDesktop&) = delete;

private:
    std::shared_ptr<Desktop> previous_;
};

} // namespace korvu::platform
