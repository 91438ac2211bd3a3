// A small GTK window for the accessibility tests: a participants list of named rows, a button,
// a toggle button, a text entry. Arguments: the window's title, and the program name its X window
// class carries (so the window list may take it for a browser). Lines on standard input drive it:
// "focus entry", "focus button", "add NAME" (a row), "add-long N" (a row named by N bytes),
// "quit". It quits when its input ends.
#include "platform/linux/accessibility/testing/CommandLine.h"

#include <gtk/gtk.h>
#include <string>

namespace {

struct App {
    GtkWidget* window = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* button = nullptr;
    GtkWidget* entry = nullptr;
    bool done = false;
};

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
    else if (text == "quit")
        app.done = true;
    return app.done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    const char* title = argc > 1 ? argv[1] : "Zoom Meeting";
    if (argc > 2)
        g_set_prgname(argv[2]);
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
    app.button = gtk_button_new_with_label("Mute");
    app.entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(app.entry), "hello world");
    gtk_box_append(GTK_BOX(column), app.list);
    gtk_box_append(GTK_BOX(column), app.button);
    gtk_box_append(GTK_BOX(column), gtk_toggle_button_new_with_label("Captions"));
    gtk_box_append(GTK_BOX(column), app.entry);
    gtk_window_set_child(GTK_WINDOW(app.window), column);
    gtk_window_present(GTK_WINDOW(app.window));

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), command, &app);
    while (!app.done)
        g_main_context_iteration(nullptr, TRUE);
    g_io_channel_unref(input);
    gtk_window_destroy(GTK_WINDOW(app.window));
    return 0;
}
