// The windows' renderer from GDK's GL and the user's GSK_RENDERER; the real cases run inside
// scripts/with-desktop with GL left on (the ctest cases platform_desktop_renderer_*).
#include "core/async/MainLoop.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/WebKitWorkspaceView.h"
#include "platform/linux/testing/PrivateBus.h"
#include "platform/linux/testing/PrivateDesktop.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>
// After GTK: it cannot be included first.
#include <gsk/gl/gskglrenderer.h>

namespace korvu::platform {
namespace {

TEST(WindowRenderer, CairoOnlyOnASoftwareRasteriserTheUserLeftToGtk) {
    struct Case {
        const char* userChoice;
        const char* glRenderer;
        std::optional<std::string> renderer;
    };
    const Case cases[] = {
        {nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", "cairo"},
        {nullptr, "softpipe", "cairo"},
        {nullptr, "Software Rasterizer", "cairo"},
        // A virtual machine's GPU drawn by the host's software rasteriser.
        {nullptr, "virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))", "cairo"},
        {"", "llvmpipe (LLVM 15.0.6, 256 bits)", "cairo"},
        // A GPU whose shader compiler is LLVM is still a GPU.
        {nullptr, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", std::nullopt},
        {nullptr, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", std::nullopt},
        {nullptr, "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", std::nullopt},
        // No GL at all: GTK falls back to Cairo by itself.
        {nullptr, "", std::nullopt},
        {"gl", "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt},
        {"cairo", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.userChoice ? c.userChoice : "(unset)") + " / " + c.glRenderer);
        EXPECT_EQ(windowRendererFor(c.userChoice, c.glRenderer), c.renderer);
    }
}

// A window of the opened display, realized: its surface has its renderer.
GskRenderer* rendererOfANewWindow() {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    gtk_window_present(GTK_WINDOW(window));
    testing::spinUntil([&] { return gtk_widget_get_mapped(window); });
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    if (renderer)
        g_object_ref(renderer);
    gtk_window_destroy(GTK_WINDOW(window));
    return renderer;
}

TEST(DesktopRenderer, ASoftwareRasteriserDrawsWithCairoAndThePageWithoutGl) {
    if (!testing::privateDesktop(true) || std::getenv("GSK_RENDERER"))
        GTEST_SKIP() << "run by the ctest case platform_desktop_renderer_software";
    // Xvfb has no GPU: its GL, when GDK is allowed any, is Mesa's.
    ASSERT_TRUE(desktopGlIsSoftware()) << "no software GL found: is GL off (GDK_DEBUG)?";
    GskRenderer* renderer = rendererOfANewWindow();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(GSK_IS_CAIRO_RENDERER(renderer)) << G_OBJECT_TYPE_NAME(renderer);
    g_object_unref(renderer);

    MainLoop loop;
    auto view = WebKitWorkspaceView::make(loop);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view->nativeWidget()));
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST(DesktopRenderer, TheUsersRendererStands) {
    const char* chosen = std::getenv("GSK_RENDERER");
    if (!testing::privateDesktop(true) || !chosen || std::strcmp(chosen, "gl") != 0)
        GTEST_SKIP() << "run by the ctest case platform_desktop_renderer_users_choice";
    ASSERT_TRUE(desktopGlIsSoftware());
    GskRenderer* renderer = rendererOfANewWindow();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(GSK_IS_GL_RENDERER(renderer)) << G_OBJECT_TYPE_NAME(renderer);
    g_object_unref(renderer);
}

} // namespace
} // namespace korvu::platform
