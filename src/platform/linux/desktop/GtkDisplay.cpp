#include "platform/linux/desktop/GtkDisplay.h"

#include "core/Logger.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <epoxy/gl.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <mutex>

namespace korvu::platform {
namespace {

std::atomic<bool> softwareGl{false};

// GL_RENDERER of a context GDK makes on `display`; empty where GDK has no GL.
std::string glRendererOf(GdkDisplay* display) {
    GError* error = nullptr;
    GdkGLContext* context = gdk_display_create_gl_context(display, &error);
    std::string name;
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
            name = text;
        gdk_gl_context_clear_current();
    }
    g_clear_error(&error);
    g_clear_object(&context);
    return name;
}

// Before the first window: GSK takes the renderer named on the display as each surface gets its
// renderer (as GTK's inspector names its own), and the name on the display leaves the process's
// environment alone, which other threads may be reading.
void chooseWindowRenderer(GdkDisplay* display) {
    const std::string gl = glRendererOf(display);
    softwareGl = isSoftwareGlRenderer(gl);
    const char* chosen = std::getenv("GSK_RENDERER");
    if (const auto renderer = windowRendererFor(chosen, gl)) {
        g_object_set_data_full(G_OBJECT(display), "gsk-renderer", g_strdup(renderer->c_str()),
                               g_free);
        Logger("app").notice("windows draw with " + *renderer + ": GL is " + gl +
                             ", a software rasteriser");
    }
}

} // namespace

bool isSoftwareGlRenderer(std::string_view glRenderer) {
    std::string lower(glRenderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (lower.find(name) != std::string::npos)
            return true;
    return false;
}

std::optional<std::string> windowRendererFor(const char* userChoice, std::string_view glRenderer) {
    if (userChoice && *userChoice)
        return std::nullopt;
    if (isSoftwareGlRenderer(glRenderer))
        return "cairo";
    return std::nullopt;
}

bool desktopGlIsSoftware() {
    return softwareGl;
}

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
        // The windows' WM_CLASS, which docks and task switchers match to the desktop entry's
        // StartupWMClass; GTK takes it from these, which nothing sets without argv.
        g_set_prgname(desktopProgramName);
        opened = gtk_init_check();
        if (opened) {
            gdk_x11_display_set_program_class(gdk_display_get_default(), desktopProgramClass);
            // The installed theme's icon (the entry's Icon=) for the windows' own icon.
            gtk_window_set_default_icon_name(desktopProgramName);
            chooseWindowRenderer(gdk_display_get_default());
        }
        if (!opened)
            why = std::string("the display ") + display + " could not be opened";
    });
    if (!opened && reason)
        *reason = why;
    return opened;
}

} // namespace korvu::platform

namespace korvu::platform {

void centreWindow(GtkWidget* window, GtkWidget* over) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return;
    GdkDisplay* display = gdk_surface_get_display(surface);
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    // Right after the map the surface may not have its size yet: the default size stands in.
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
    width = std::max(width, gdk_surface_get_width(surface));
    height = std::max(height, gdk_surface_get_height(surface));
    GdkRectangle area{};
    GdkSurface* under =
        over && gtk_widget_get_mapped(over) ? gtk_native_get_surface(GTK_NATIVE(over)) : nullptr;
    if (under && GDK_IS_X11_SURFACE(under)) {
        ::Window child = 0;
        XTranslateCoordinates(xdisplay, gdk_x11_surface_get_xid(under), DefaultRootWindow(xdisplay),
                              0, 0, &area.x, &area.y, &child);
        area.width = gdk_surface_get_width(under);
        area.height = gdk_surface_get_height(under);
    } else if (GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface)) {
        gdk_monitor_get_geometry(monitor, &area);
    } else {
        return;
    }
    const int x = area.x + (area.width - width) / 2;
    const int y = area.y + (area.height - height) / 2;
    XMoveWindow(xdisplay, gdk_x11_surface_get_xid(surface), std::max(0, x), std::max(0, y));
}

} // namespace korvu::platform
