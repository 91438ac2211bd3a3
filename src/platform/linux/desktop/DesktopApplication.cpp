/*
 * Wraps a GtkApplication: registers it, with or without the session bus, and turns menu items and
 * bus requests into calls on this object. One table ties menu actions to GTK action names. The
 * constructor registers actions from it, menus refer to those names, and an activated action comes
 * back through perform(), which handles quitting and window actions itself and passes the rest to
 * the focused widget. Links opened over the bus go to the handler given at construction. run()
 * notifies the delegate around the start of the loop and returns after terminate() quits it.
 */
#include "platform/linux/desktop/DesktopApplication.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <string>
#include <webkit/webkit.h>

namespace korvu::platform {
namespace {

struct ActionName {
    MenuAction action;
    const char* name; // without the "app." prefix
};
// actionName() uses a row's position as its cache index, and the constructor and destructor walk
// the same rows, so a new row is registered, named and removed without further code. What it does
// is still decided in perform() and edit().
constexpr ActionName actionNames[] = {
    {MenuAction::terminate, "quit"},
    {MenuAction::undo, "undo"},
    {MenuAction::cut, "cut"},
    {MenuAction::copy, "copy"},
    {MenuAction::paste, "paste"},
    {MenuAction::selectAll, "select-all"},
    {MenuAction::closeWindow, "close-window"},
    {MenuAction::minimizeWindow, "minimize"},
};

// The edit commands go to the focused widget: the web view's editing commands, else the
// standard actions GTK's text widgets install.
void edit(GtkWindow* window, MenuAction action) {
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (!focus)
        return;
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        const char* command = nullptr;
        switch (action) {
        case MenuAction::undo:
            command = WEBKIT_EDITING_COMMAND_UNDO;
            break;
        case MenuAction::cut:
            command = WEBKIT_EDITING_COMMAND_CUT;
            break;
        case MenuAction::copy:
            command = WEBKIT_EDITING_COMMAND_COPY;
            break;
        case MenuAction::paste:
            command = WEBKIT_EDITING_COMMAND_PASTE;
            break;
        case MenuAction::selectAll:
            command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
            break;
        default:
            return;
        }
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
        return;
    }
    const char* name = nullptr;
    switch (action) {
    case MenuAction::undo:
        name = "text.undo";
        break;
    case MenuAction::cut:
        name = "clipboard.cut";
        break;
    case MenuAction::copy:
        name = "clipboard.copy";
        break;
    case MenuAction::paste:
        name = "clipboard.paste";
        break;
    case MenuAction::selectAll:
        name = "selection.select-all";
        break;
    default:
        return;
    }
    // GTK looks the name up from the focused widget through its ancestors; when none of them has
    // it, nothing happens.
    gtk_widget_activate_action(focus, name, nullptr);
}

// One is allocated per registered action and deleted by the signal connection's destroy callback,
// so it lives as long as the handler that reads it.
struct ActionData {
    DesktopApplication* app;
    MenuAction action;
};

void activated(GSimpleAction*, GVariant*, gpointer data) {
    auto* d = static_cast<ActionData*>(data);
    d->app->perform(d->action);
}

// org.freedesktop.Application's Open: the links the desktop hands over, never on a command line.
void openedOnBus(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    const auto& onOpen = *static_cast<const DesktopApplication::UrlHandler*>(data);
    for (gint i = 0; i < count; ++i)
        if (char* uri = g_file_get_uri(files[i])) {
            onOpen(uri);
            g_free(uri);
        }
}

// Its Activate: the desktop started the application again while it runs.
void activatedOnBus(GApplication*, gpointer data) {
    static_cast<DesktopApplication*>(data)->activate(false);
}

} // namespace

const char* DesktopApplication::actionName(MenuAction action) {
    // An entry is filled on first use and not changed again, so the returned pointer stays valid.
    // For the quit row the stored text is "app.quit".
    static std::string names[std::size(actionNames)];
    for (std::size_t i = 0; i < std::size(actionNames); ++i)
        if (actionNames[i].action == action) {
            if (names[i].empty())
                names[i] = std::string("app.") + actionNames[i].name;
            return names[i].c_str();
        }
    // No row in the table has this name, so a menu item that gets it finds no action registered
    // here.
    return "app.none";
}

DesktopApplication::DesktopApplication(MainLoop& loop, UrlHandler onOpen)
    : loop_(loop), onOpen_(std::move(onOpen)) {
    // One instance per user is kept by the process itself; the bus name only carries links to
    // it. Off the bus (or when another holds the name) it stays a local application.
    if (onOpen_ && !registerApplication(true)) {
        // This also sets app_ back to null, which is what makes the fallback below create a
        // non-unique application.
        g_clear_object(&app_);
        onBus_ = false;
        log_.notice("links come only through the instance socket: the application did not take "
                    "its name on the session bus");
    }
    if (!app_)
        registerApplication(false);
    for (const ActionName& entry : actionNames) {
        GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
        g_signal_connect_data(
            action, "activate", G_CALLBACK(activated), new ActionData{this, entry.action},
            [](gpointer data, GClosure*) { delete static_cast<ActionData*>(data); },
            GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
    }
}

bool DesktopApplication::registerApplication(bool unique) {
    // G_APPLICATION_HANDLES_OPEN lets the application receive the open signal;
    // G_APPLICATION_NON_UNIQUE registers without claiming the name, so another running instance
    // does not matter.
    app_ = gtk_application_new(applicationId,
                               unique ? G_APPLICATION_HANDLES_OPEN : G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        log_.error(std::string("the application did not register: ") +
                   (error ? error->message : "unknown"));
        g_clear_error(&error);
        return false;
    }
    if (!unique)
        return true;
    // Another process answers for the name: this one would only forward to it.
    if (g_application_get_is_remote(G_APPLICATION(app_)))
        return false;
    g_signal_connect(app_, "open", G_CALLBACK(openedOnBus), &onOpen_);
    g_signal_connect(app_, "activate", G_CALLBACK(activatedOnBus), this);
    // Without a session bus registration still succeeds: onBus_ is false but the result is true,
    // so the constructor keeps this application instead of building a second one.
    onBus_ = g_application_get_dbus_connection(G_APPLICATION(app_)) != nullptr;
    if (!onBus_)
        log_.notice("no session bus: links come only through the instance socket");
    return true;
}

DesktopApplication::~DesktopApplication() {
    // The actions' data points at this object, so they are taken off first in case the
    // GtkApplication has other owners.
    for (const ActionName& entry : actionNames)
        g_action_map_remove_action(G_ACTION_MAP(app_), entry.name);
    g_object_unref(app_);
}

void DesktopApplication::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void DesktopApplication::setMainMenu(MainMenu menu) {
    menu_ = std::move(menu);
    GMenu* bar = g_menu_new();
    for (const Menu& m : menu_.menus) {
        GMenu* section = g_menu_new();
        for (const MenuItem& item : m.items) {
            GMenuItem* entry = g_menu_item_new(item.title.c_str(), actionName(item.action));
            if (!item.keyEquivalent.empty()) {
                // A key equivalent of q gives "<Primary>q". GTK copies the text, so the local
                // string may end with this block.
                const std::string accel = "<Primary>" + item.keyEquivalent;
                g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
                const char* accels[] = {accel.c_str(), nullptr};
                gtk_application_set_accels_for_action(app_, actionName(item.action), accels);
            }
            // Appending copies the item's attributes and links, so the item can be released right
            // away.
            g_menu_append_item(section, entry);
            g_object_unref(entry);
        }
        g_menu_append_submenu(bar, m.title.empty() ? "Korvu" : m.title.c_str(),
                              G_MENU_MODEL(section));
        g_object_unref(section);
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

void DesktopApplication::perform(MenuAction action) {
    GtkWindow* window = gtk_application_get_active_window(app_);
    switch (action) {
    case MenuAction::terminate:
        terminate();
        return;
    case MenuAction::closeWindow:
        // gtk_window_close only asks, as the title bar's button does: a close-request handler can
        // keep the window.
        if (window)
            gtk_window_close(window);
        return;
    case MenuAction::minimizeWindow:
        if (window)
            gtk_window_minimize(window);
        return;
    default:
        edit(window, action);
    }
}

void DesktopApplication::run() {
    // The first notice runs before the loop, while the second is posted and so waits for it. The
    // posted task holds a weak pointer: it does not keep the delegate alive and does nothing once
    // the delegate has gone.
    if (auto delegate = delegate_.lock())
        delegate->applicationWillFinishLaunching();
    loop_.post([weak = delegate_] {
        if (auto delegate = weak.lock())
            delegate->applicationDidFinishLaunching();
    });
    // GTK's and WebKit's set-up and the page's first load leave megabytes of freed heap that
    // malloc keeps; handed back once they have settled (about 6 MiB of an idle process).
    g_timeout_add_seconds_full(
        G_PRIORITY_LOW, startupSettleSeconds,
        [](gpointer) {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    loop_.run();
}

void DesktopApplication::terminate() {
    log_.notice("terminating");
    loop_.quit();
}

void DesktopApplication::activate(bool) {
    // A second start arriving over the bus ends here too; with no window yet, nothing is
    // presented.
    if (GtkWindow* window = gtk_application_get_active_window(app_))
        gtk_window_present(window);
}

} // namespace korvu::platform
