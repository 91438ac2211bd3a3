#pragma once

#include "platform/windows/OnScreenWindows.h"

#include <memory>
#include <string>
#include <string_view>

namespace korvu::platform {

class XcbConnection;

// The windows an X11 window manager manages (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST,
// else the root's mapped children where none runs), front to back: the client window's id,
// _NET_WM_PID, _NET_WM_NAME (else WM_NAME), its bounds on the root in global points, and a layer
// from its type and state; the application's name is its WM_CLASS class name. The owner is the
// application id its WM_CLASS maps to in `applicationId`, else its _GTK_APPLICATION_ID, else its
// WM_CLASS class name.
class X11OnScreenWindows final : public OnScreenWindows {
public:
    // None when no X display is reachable.
    static std::shared_ptr<X11OnScreenWindows> open(const std::string& display = {});
    explicit X11OnScreenWindows(std::shared_ptr<XcbConnection> connection);

    Task<std::vector<OnScreenWindow>> onScreenWindows() override;
    // The list now, read on the calling thread.
    std::vector<OnScreenWindow> read() const;

    // The application id the callers know an X window class by (instance or class name, any
    // case); empty when it is none of theirs.
    static std::string_view applicationId(std::string_view wmInstance, std::string_view wmClass);

    // Layers: ordinary windows 0; kept above (state ABOVE, notifications, the bar's own panels)
    // 3; docks and panels 20; the desktop below everything, -1.
    static constexpr int aboveLayer = 3, dockLayer = 20, desktopLayer = -1;

private:
    std::shared_ptr<XcbConnection> connection_;
};

} // namespace korvu::platform
