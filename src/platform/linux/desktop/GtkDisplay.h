#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace korvu::platform {

// The WM_CLASS of the application's windows (instance, class): data/example.korvu.desktop's
// StartupWMClass is the class.
inline constexpr const char* desktopProgramName = "korvu";
inline constexpr const char* desktopProgramClass = "Korvu";

// Whether this process can show windows: GTK started on an X11 display (directly or through
// XWayland, whose global key grabs and window placement the ports below rely on). Started once;
// later calls give the first answer. `reason` gets why not, when not.
bool openDesktopDisplay(std::string* reason = nullptr);

// Moves a mapped GTK window so that its centre is that of `over` (a mapped window), else of its
// monitor: GTK 4 places no window, and without a window manager nothing else does.
void centreWindow(GtkWidget* window, GtkWidget* over = nullptr);

} // namespace korvu::platform
