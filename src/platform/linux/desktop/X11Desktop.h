#pragma once

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "platform/ui/CairoRenderer.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/Panel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

typedef struct _GtkSettings GtkSettings;

namespace korvu::platform {

class XcbConnection;
class View;

// The desktop of an X11 display, and the host of the interface's floating panels there.
//
// Screens come from RandR (monitors, else CRTCs, else the whole root), the primary first, their
// visible frames cut to the window manager's work area (_NET_WORKAREA of the current desktop);
// their changes are told to the observers. Global points are the root's pixels with the origin
// at its bottom-left corner, y up.
//
// Each shown panel is an override-redirect window (typed as a notification, above, sticky, off
// the task bar and pager, never focused) at the panel's exact frame. With a compositing manager
// it has a 32-bit visual and is translucent; without one it is cut to the drawn pixels with the
// X SHAPE extension. The content is drawn by the Cairo renderer and sent when its pixels
// changed. A panel draws when told of a change (`DrawingChanges`, the panel's own), at most once
// a frame, and keeps drawing by the clock only while something in it moves by the clock; a
// still panel wakes nothing. Presses, drags,
// hover and the cursor go to the views under the pointer. X events are read on the GLib main
// context. Main thread only.
class X11Desktop final : public Desktop,
                         public PanelHost,
                         public std::enable_shared_from_this<X11Desktop> {
public:
    // None when no X display is reachable.
    static std::shared_ptr<X11Desktop> open(const std::string& display = {});
    explicit X11Desktop(std::shared_ptr<XcbConnection> connection);
    ~X11Desktop() override;

    // Desktop
    std::vector<Screen> screens() const override;
    std::optional<Screen> mainScreen() const override;
    int observeScreens(std::function<void()> changed) override;
    void removeScreensObserver(int id) override;
    Point pointerLocation() const override;
    // Follows XInput 2 raw motion on the root, taken up only again `interval` after each move.
    std::shared_ptr<void> watchPointer(std::chrono::milliseconds interval,
                                       std::function<void()> moved) override;
    void pushCursor(Cursor cursor) override;
    void popCursor() override;
    bool reduceMotion() const override;
    std::shared_ptr<PanelHost> panelHost() override { return shared_from_this(); }

    // PanelHost
    void panelChanged(Panel& panel) override;
    void display(Panel& panel) override;
    void panelGone(Panel& panel) override;

    // Reads and handles what the server sent.
    void dispatch();
    // The X window showing `panel`; 0 while it has none.
    std::uint32_t windowOf(const Panel& panel) const;
    bool translucent() const { return argb_; }
    // How many frames were drawn and sent to the panels' windows.
    std::uint64_t framesSent() const { return framesSent_; }
    // How often a panel's picture was brought up to date, changed or not.
    std::uint64_t updates() const { return updates_; }
    const std::shared_ptr<XcbConnection>& connection() const { return connection_; }

private:
    struct Surface {
        std::weak_ptr<Panel> panel;
        std::uint32_t window = 0;
        std::uint32_t gc = 0;            // made with the window
        std::vector<std::uint32_t> band; // rows of a piece being sent, kept between frames
        bool mapped = false;
        int x = 0, y = 0, width = 0, height = 0;
        WindowLevel level = WindowLevel::normal;
        bool ignoresMouse = false;
        std::unique_ptr<RetainedPicture> shown; // the pixels on screen
        TimerHandle tick;
        bool tickDue = false;
        std::chrono::steady_clock::time_point dueAt, lastFrame;
        std::vector<std::weak_ptr<View>> hovered; // outermost first
        std::weak_ptr<View> pressed;
        std::uint32_t cursor = 0;
        std::uint32_t lastPressTime = 0;
        int lastPressX = 0, lastPressY = 0, clicks = 0;
    };

    Surface* surfaceOf(std::uint32_t window);
    Surface& surfaceFor(Panel& panel);
    void create(Surface& s);
    void sync(Surface& s, Panel& panel);
    void draw(Surface& s, Panel& panel);
    // Sends `area` of the picture kept for `s`.
    void send(Surface& s, const PixelRect& area);
    void schedule(Surface& s, Executor::Duration after);
    void treeChanged();
    unsigned attachWatch(int fd);
    // Whether xcb holds an event read off the socket but not yet handled (kept in `held_`).
    bool eventQueued();
    void restack();
    void scheduleRestack();
    void screensMayHaveChanged();
    std::vector<Screen> readScreens() const;
    void selectRawMotion(bool on);
    void pointerMovedSomewhere();
    bool tellPointerWatches();
    void handle(void* event);
    void pointerMoved(Surface& s, Panel& panel, int x, int y, bool leaving);
    void updateCursor(Surface& s);
    static Point contentPoint(const Surface& s, int x, int y);
    std::uint32_t cursorGlyph(Cursor cursor);

    std::shared_ptr<XcbConnection> connection_;
    std::uint64_t framesSent_ = 0;
    std::uint64_t updates_ = 0;
    int changes_ = 0;
    std::shared_ptr<CairoRenderer> renderer_ = std::make_shared<CairoRenderer>();
    Logger log_{"desktop"};
    bool argb_ = false;
    std::uint32_t visual_ = 0, colormap_ = 0;
    std::uint8_t depth_ = 0;
    std::uint8_t randrEvent_ = 0;
    std::uint8_t xinputOpcode_ = 0; // with XInput 2 only
    struct PointerWatch {
        std::chrono::milliseconds interval;
        std::function<void()> moved;
    };
    std::vector<std::weak_ptr<PointerWatch>> pointerWatches_;
    bool rawMotion_ = false;
    TimerHandle pointerPause_;
    bool pointerPaused_ = false;
    bool shape_ = false;
    unsigned watch_ = 0;
    void* held_ = nullptr; // an xcb_generic_event_t
    std::map<const Panel*, Surface> surfaces_;
    mutable std::optional<std::vector<Screen>> screens_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
    bool screensNoticePending_ = false;
    bool restackPending_ = false;
    std::vector<Cursor> cursors_;
    std::map<Cursor, std::uint32_t> glyphs_;
    std::uint32_t cursorFont_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The reduce-motion setting once read, kept current by its change notice.
    mutable std::optional<bool> reduceMotion_;
    mutable GtkSettings* settings_ = nullptr;
    mutable unsigned long animationsHandler_ = 0;
};

} // namespace korvu::platform
