#include "platform/linux/desktop/GtkDisplay.h"

#include <cstdlib>
#include <gtk/gtk.h>
#include <mutex>

namespace korvu::platform {

bool openDesktopDisplay(std::string* reason) {
    static std::once_flag once;
    static bool opened = false;
    static std::string why;
    std::call_once(once, [] {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            why = "no X11 display (DISPLAY is not set)";
            return;
        }
        // Global hot keys and window placement need X11; a Wayland session reaches this
        // through XWayland.
        gdk_set_allowed_backends("x11");
        opened = gtk_init_check();
        if (!opened)
            why = std::string("the display ") + display + " could not be opened";
    });
    if (!opened && reason)
        *reason = why;
    return opened;
}

} // namespace korvu::platform
