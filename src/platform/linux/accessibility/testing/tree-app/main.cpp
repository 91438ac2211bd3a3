// A small GTK window for the accessibility tests: a participants list of named rows, a button,
// a toggle button, a text entry. Arguments: the window's title, and the program name its X window
// class carries (so the window list may take it for a browser); "--rows=N" fills the list to N
// rows. Lines on standard input drive it: "focus entry", "focus button", "add NAME" (a row),
// "add-long N" (a row named by N bytes), "delay MS" (every request is answered that much later,
// as by a busy page; 0 ends it), "quit". It quits when its input ends.
#include "platform/linux/accessibility/testing/CommandLine.h"

#include <algorithm>
#include <gtk/gtk.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct App {
    GtkWidget* window = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* button = nullptr;
    GtkWidget* entry = nullptr;
    bool done = false;
};

// How long whatever wakes the window's loop (a request on the bus among it) waits before it
// is handled.
gint delayMs = 0;

gint delayedPoll(GPollFD* fds, guint count, gint timeout) {
    const gint ready = g_poll(fds, count, timeout);
    if (ready > 0 && delayMs > 0)
        g_usleep(static_cast<gulong>(delayMs) * 1000);
    return ready;
}

void addRow(GtkWidget* list, const char* name, const char* detail) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(row), gtk_label_new(name));
    if (detail)
        gtk_box_append(GTK_BOX(row), gtk_label_new(detail));
    gtk_list_box_append(GTK_LIST_BOX(list), row);
}

gboolean command(GIOChannel* channel, GIOCondition condition, gpointer data) {
    App& app = *static_cast<App*>(data);
    const std::optional<std::string> next =
        korvu::platform::testing::nextCommand(channel, condition);
    if (!next) {
        app.done = true;
        return G_SOURCE_REMOVE;
    }
    const std::string& text = *next;
    if (text == "focus entry")
        gtk_widget_grab_focus(app.entry);
    else if (text == "focus button")
        gtk_widget_grab_focus(app.button);
    else if (text.rfind("add ", 0) == 0)
        addRow(app.list, text.substr(4).c_str(), nullptr);
    else if (text.rfind("add-long ", 0) == 0)
        addRow(app.list, std::string(std::stoul(text.substr(9)), 'x').c_str(), nullptr);
    else if (text.rfind("delay ", 0) == 0)
        delayMs = std::max(0, std::stoi(text.substr(6)));
    else if (text == "quit")
        app.done = true;
    return app.done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<const char*> positional;
    int rows = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.rfind("--rows=", 0) == 0)
            rows = std::max(rows, std::stoi(std::string(argument.substr(7))));
        else
            positional.push_back(argv[i]);
    }
    const char* title = !positional.empty() ? positional[0] : "Zoom Meeting";
    if (positional.size() > 1)
        g_set_prgname(positional[1]);
    gtk_init();
    App app;
    app.window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(app.window), title);
    gtk_window_set_default_size(GTK_WINDOW(app.window), 400, 300);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    app.list = gtk_list_box_new();
    gtk_accessible_update_property(GTK_ACCESSIBLE(app.list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "Participants list", -1);
    addRow(app.list, "Ada Lovelace", "Host");
    addRow(app.list, "Grace Hopper (Me)", nullptr);
    addRow(app.list, "Alan Turing", "Recording");
    for (int i = 4; i <= rows; ++i)
        addRow(app.list, ("Guest " + std::to_string(i)).c_str(), nullptr);
    app.button = gtk_button_new_with_label("Mute");
    app.entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(app.entry), "hello world");
    gtk_box_append(GTK_BOX(column), app.list);
    gtk_box_append(GTK_BOX(column), app.button);
    gtk_box_append(GTK_BOX(column), gtk_toggle_button_new_with_label("Captions"));
    gtk_box_append(GTK_BOX(column), app.entry);
    gtk_window_set_child(GTK_WINDOW(app.window), column);
    gtk_window_present(GTK_WINDOW(app.window));

    g_main_context_set_poll_func(nullptr, delayedPoll);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), command, &app);
    while (!app.done)
        g_main_context_iteration(nullptr, TRUE);
    g_io_channel_unref(input);
    gtk_window_destroy(GTK_WINDOW(app.window));
    return 0;
}
