#pragma once

#include "platform/app/FrontmostApplication.h"

#include <memory>
#include <string>

namespace korvu::platform {

class XcbConnection;

// The frontmost application on X11: the process the window manager's active window
// (_NET_ACTIVE_WINDOW) names as its own (_NET_WM_PID). None without a window manager that says.
class X11FrontmostApplication final : public FrontmostApplication {
public:
    // None without a reachable display.
    static std::shared_ptr<X11FrontmostApplication> open(const std::string& display = {});
    // Over a connection other ports share; none without one.
    static std::shared_ptr<X11FrontmostApplication> over(std::shared_ptr<XcbConnection> x);
    std::optional<int> processId() const override;

private:
    explicit X11FrontmostApplication(std::shared_ptr<XcbConnection> x) : x_(std::move(x)) {}
    std::shared_ptr<XcbConnection> x_;
};

} // namespace korvu::platform
