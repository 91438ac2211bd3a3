#pragma once

#include <string>

namespace korvu::platform {

// Whether this process can show windows: GTK started on an X11 display (directly or through
// XWayland, whose global key grabs and window placement the ports below rely on). Started once;
// later calls give the first answer. `reason` gets why not, when not.
bool openDesktopDisplay(std::string* reason = nullptr);

} // namespace korvu::platform
