#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Whether GDK's GL on the opened display is a software rasteriser (Mesa's llvmpipe, softpipe or
// swrast): decided once by openDesktopDisplay; false before it or without GL.
bool desktopGlIsSoftware();

// Whether a GL_RENDERER string names a software rasteriser.
bool isSoftwareGlRenderer(std::string_view glRenderer);

// The GSK renderer the windows take: Cairo where GL is a software rasteriser (GL's shaders there
// cost their memory and the processor and draw nothing better), unless the user named one in
// GSK_RENDERER (`userChoice`, null when unset); none leaves the choice to GTK.
std::optional<std::string> windowRendererFor(const char* userChoice, std::string_view glRenderer);

// Moves a mapped GTK window so that its centre is that of `over` (a mapped window), else of its
// monitor: GTK 4 places no window, and without a window manager nothing else does.
void centreWindow(GtkWidget* window, GtkWidget* over = nullptr);

} // namespace korvu::platform
