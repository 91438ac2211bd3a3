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
// from its type and state; the application's name is the one `applicationName` gives. The owner is
// the application id its WM_CLASS maps to in `applicationId`, else its _GTK_APPLICATION_ID, else
// its WM_CLASS class name.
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
    // The application's name as the desktop shows it: the Name of the desktop entry whose
    // StartupWMClass is the class, else of the entry named after the class or the instance (any
    // case), else the class name itself. The entries are read once.
    static std::string applicationName(std::string_view wmInstance, std::string_view wmClass);

    // Layers: ordinary windows 0; kept above (state ABOVE, notifications, the bar's own panels)
    // 3; docks and panels 20; the desktop below everything, -1.
    static constexpr int aboveLayer = 3, dockLayer = 20, desktopLayer = -1;

    // A title is read no further than this, before anything keeps or shows it: a window's
    // name of megabytes would otherwise be copied into every listing.
    static constexpr std::size_t maxTitleBytes = 4096;
    // A title's UTF-8 text from its property's type and bytes: UTF8_STRING as it is (bytes of
    // no UTF-8 as U+FFFD), STRING as ISO 8859-1, COMPOUND_TEXT decoded (ASCII and Latin-1
    // halves, UTF-8 segments; other character sets as U+FFFD), with the bidirectional
    // controls removed and cut to `maxTitleBytes`.
    enum class TitleEncoding { utf8, latin1, compoundText };
    static std::string titleText(TitleEncoding encoding, std::string_view bytes);

private:
    std::shared_ptr<XcbConnection> connection_;
};

} // namespace korvu::platform
