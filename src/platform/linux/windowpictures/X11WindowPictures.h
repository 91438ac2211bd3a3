#pragma once

#include "platform/windowpictures/WindowPictures.h"

#include <memory>
#include <string>

namespace korvu::platform {

class X11OnScreenWindows;
class XcbConnection;
class X11Screenshotter;

// Window pictures of an X display: the numbers of the windows the window list shows, and a
// window's own pixels (under a compositor) or the part of the root it covers, stretched to the
// asked size, without the pointer. The X requests run on the blocking workers; completions are
// posted to the main executor of the call.
class X11WindowPictures final : public WindowPictures {
public:
    // None when no X display is reachable.
    static std::shared_ptr<X11WindowPictures> open(const std::string& display = {});
    // Over a connection other ports share; none without one.
    static std::shared_ptr<X11WindowPictures> over(std::shared_ptr<XcbConnection> connection);
    X11WindowPictures(std::shared_ptr<X11OnScreenWindows> windows,
                      std::shared_ptr<X11Screenshotter> screenshots);

    bool isPermitted() const override;
    void listWindows(WindowsDone done) override;
    void capture(std::uint32_t windowId, int width, int height, PictureDone done) override;

private:
    const std::shared_ptr<X11OnScreenWindows> windows_;
    const std::shared_ptr<X11Screenshotter> screenshots_;
};

} // namespace korvu::platform
