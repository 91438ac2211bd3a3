// A web page in a browser engine's window for the accessibility tests: the page's tree reaches
// the bus as a browser's does, text folded into its elements' text rather than text nodes.
// Arguments: the page's file, the window's title, and the program name its X window class
// carries (so the window list may take it for a browser). Lines on standard input drive it:
// "run SCRIPT" (the page runs it), "quit". It quits when its input ends.
#include "platform/linux/accessibility/testing/CommandLine.h"

#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace {

struct App {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool done = false;
};

gboolean command(GIOChannel* channel, GIOCondition condition, gpointer data) {
    App& app = *static_cast<App*>(data);
    const std::optional<std::string> next =
        korvu::platform::testing::nextCommand(channel, condition);
    if (!next) {
        app.done = true;
        return G_SOURCE_REMOVE;
    }
    const std::string& text = *next;
    if (text.rfind("run ", 0) == 0)
        webkit_web_view_evaluate_javascript(app.view, text.c_str() + 4, -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    else if (text == "quit")
        app.done = true;
    return app.done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const char* title = argc > 2 ? argv[2] : "Zoom Meeting";
    if (argc > 3)
        g_set_prgname(argv[3]);
    gtk_init(&argc, &argv);
    App app;
    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window), title);
    gtk_window_set_default_size(GTK_WINDOW(app.window), 500, 400);
    app.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!uri)
        return 2;
    webkit_web_view_load_uri(app.view, uri);
    g_free(uri);
    gtk_widget_show_all(app.window);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), command, &app);
    while (!app.done)
        g_main_context_iteration(nullptr, TRUE);
    g_io_channel_unref(input);
    gtk_widget_destroy(app.window);
    return 0;
}
