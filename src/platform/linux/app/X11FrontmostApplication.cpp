/*
 * Finds the frontmost process in two property reads: the root window names the active window, and
 * that window names its process. A missing, empty or zero value at either step gives none.
 */
#include "platform/linux/app/X11FrontmostApplication.h"

#include "platform/linux/desktop/XcbConnection.h"

namespace korvu::platform {

std::shared_ptr<X11FrontmostApplication> X11FrontmostApplication::open(const std::string& display) {
    return over(XcbConnection::open(display));
}

std::shared_ptr<X11FrontmostApplication>
X11FrontmostApplication::over(std::shared_ptr<XcbConnection> x) {
    if (!x)
        return nullptr;
    // The constructor is private, out of reach of std::make_shared, hence the plain new.
    return std::shared_ptr<X11FrontmostApplication>(new X11FrontmostApplication(std::move(x)));
}

std::optional<int> X11FrontmostApplication::processId() const {
    const auto active = x_->cardinals(x_->root(), x_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || active->empty() || active->front() == XCB_WINDOW_NONE)
        return std::nullopt;
    const auto pid = x_->cardinals(active->front(), x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!pid || pid->empty() || pid->front() == 0)
        return std::nullopt;
    return static_cast<int>(pid->front());
}

} // namespace korvu::platform
