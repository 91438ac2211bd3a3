/*
 * Gates desktop tests: the environment flag is checked first, so GTK opens no display in an
 * ordinary session.
 */
#include "platform/linux/testing/PrivateDesktop.h"

#include "platform/linux/desktop/GtkDisplay.h"

#include <cstdlib>
#include <string>

namespace korvu::platform::testing {

bool privateDesktop(bool gtk) {
    const char* flag = std::getenv("KORVU_DESKTOP_TESTS");
    if (!flag || std::string(flag) != "1")
        return false;
    return gtk ? openDesktopDisplay() : std::getenv("DISPLAY") != nullptr;
}

} // namespace korvu::platform::testing
