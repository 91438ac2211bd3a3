/*
 * Shows a GTK window that lists the screens and windows of an X display and tells the observers
 * which one was picked, or that none was. present() has a worker thread read the lists and posts
 * the result to the main executor, where show() builds the window; pick() and cancel() take it
 * down first and notify afterwards. A generation number ties each reading to the present() that
 * began it, so a late result is dropped. The widgets, the observers and the flags have no lock:
 * apart from read(), the work belongs on the main thread.
 */
#include "platform/linux/screenpicker/DesktopContentPicker.h"

#include "core/Error.h"
#include "core/async/Executor.h"
#include "core/async/ThreadPool.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/displays/DesktopShareableContent.h"
#include "platform/linux/windows/X11OnScreenWindows.h"

#include <algorithm>
#include <gtk/gtk.h>
#include <unistd.h>
#include <xcb/randr.h>

namespace korvu::platform {

namespace {

// The codes used with it: 1 the picker is not active, 2 no display for the window, 3 the screens
// cannot be read.
constexpr const char* errorDomain = "ContentPicker";

// Fills in the first "%@" only: "Screen %@" with 2 becomes "Screen 2". A text without the mark
// comes back unchanged.
std::string numbered(const std::string& text, std::size_t number) {
    std::string out = text;
    if (const std::size_t at = out.find("%@"); at != std::string::npos)
        out.replace(at, 2, std::to_string(number));
    return out;
}

// The RandR output's name ("HDMI-1"); empty for the whole root or an output that is gone.
std::string outputName(XcbConnection& x, std::uint32_t output) {
    // The root's id can stand in for an output here, and RandR has no output information for it.
    if (output == x.root())
        return {};
    xcb_connection_t* c = x.get();
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
    if (!info)
        return {};
    // The name in the reply is not zero-terminated, so its length has to be passed along.
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
    return std::string(name,
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
}

} // namespace

// Gives null when the display cannot be reached, so a picker that exists has a connection.
std::shared_ptr<DesktopContentPicker> DesktopContentPicker::open(Texts texts,
                                                                 const std::string& display) {
    auto connection = XcbConnection::open(display);
    if (!connection)
        return nullptr;
    // Has to be owned by a shared_ptr: present() calls weak_from_this(), which would give an empty
    // pointer otherwise.
    return std::make_shared<DesktopContentPicker>(std::move(connection), std::move(texts), display);
}

DesktopContentPicker::DesktopContentPicker(std::shared_ptr<XcbConnection> connection, Texts texts,
                                           std::string display)
    : connection_(std::move(connection)), texts_(std::move(texts)), display_(std::move(display)) {}

// The handlers of an open window hold a raw pointer to this picker, and close() disconnects them
// before it goes.
DesktopContentPicker::~DesktopContentPicker() {
    close();
}

// Read when show() runs, so a change made while the lists are being read still counts. A window
// already on the screen keeps its rows.
void DesktopContentPicker::configure(ContentPickerConfiguration configuration) {
    configuration_ = std::move(configuration);
}

// Activating shows nothing by itself, it only lets present() go ahead.
void DesktopContentPicker::setActive(bool active) {
    active_ = active;
    if (!active) {
        // Taken down without an answer: whoever made it inactive no longer waits for one.
        ++generation_;
        // Cleared here because the outdated reading will return early without doing so, and
        // present() would then refuse to start another.
        reading_ = false;
        close();
    }
}

// An observer is held weakly and at most once, so adding it again does not double its calls. One
// that is already gone is ignored.
void DesktopContentPicker::addObserver(std::weak_ptr<ContentPickerObserver> observer) {
    const std::shared_ptr<ContentPickerObserver> added = observer.lock();
    if (!added)
        return;
    for (const auto& held : observers_)
        if (held.lock() == added)
            return;
    observers_.push_back(std::move(observer));
}

// Drops expired entries along the way, so the list does not keep growing with observers that never
// signed off.
void DesktopContentPicker::removeObserver(const ContentPickerObserver* observer) {
    std::erase_if(observers_, [observer](const std::weak_ptr<ContentPickerObserver>& held) {
        const auto live = held.lock();
        return !live || live.get() == observer;
    });
}

// Returns strong references in a list of its own: an observer may add or remove observers during a
// call without upsetting the caller's loop, and nobody in it goes away halfway.
std::vector<std::shared_ptr<ContentPickerObserver>> DesktopContentPicker::observers() {
    std::vector<std::shared_ptr<ContentPickerObserver>> live;
    for (const auto& held : observers_)
        if (auto observer = held.lock())
            live.push_back(std::move(observer));
    return live;
}

// Answers at once only when it fails. Otherwise the outcome comes later through the observers, and
// a call while the window is up or the lists are being read starts nothing new.
void DesktopContentPicker::present() {
    if (!active_) {
        for (const auto& observer : observers())
            observer->pickerStartDidFail(
                std::make_exception_ptr(Error(errorDomain, 1, "the picker is not active")));
        return;
    }
    // One window at a time: asking again brings the open one to the front, with the rows it has.
    if (window_) {
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    if (reading_)
        return;
    std::string why;
    // Tried before any reading starts, so a missing display is reported without going to the
    // worker.
    if (!openDesktopDisplay(&why)) {
        for (const auto& observer : observers())
            observer->pickerStartDidFail(std::make_exception_ptr(
                Error(errorDomain, 2, "the picker cannot be shown: " + why)));
        return;
    }
    reading_ = true;
    // Gives this reading its own number, against which the result is checked when it returns.
    const std::uint64_t generation = ++generation_;
    Executor& main = mainExecutor();
    // A weak pointer, so that a queued reading does not keep a picker alive that nobody else
    // holds.
    std::weak_ptr<DesktopContentPicker> weak = weak_from_this();
    // Reading means round trips to the X server, which would freeze the interface if done on the
    // main thread.
    ThreadPool::blockingWorkers().post([weak, generation, &main] {
        std::optional<Lists> lists;
        std::exception_ptr failure;
        // Held for the whole of read(), so the connection and the texts stay valid on the worker.
        if (const auto self = weak.lock()) {
            try {
                lists = self->read();
            } catch (...) {
                // An exception cannot cross to the main thread by itself, so it is carried along
                // and handed to the observers there.
                failure = std::current_exception();
            }
        }
        main.post([weak, generation, lists = std::move(lists), failure] {
            const auto self = weak.lock();
            // Drops the result if the picker is gone, was made inactive, or has begun a newer
            // reading. The flag is left alone in that case, as it may belong to the newer one.
            if (!self || self->generation_ != generation || !self->active_)
                return;
            // Reset before the outcome is handled, so an observer told of a failure can call
            // present() again straight away.
            self->reading_ = false;
            if (lists) {
                self->show(*lists);
                return;
            }
            for (const auto& observer : self->observers())
                observer->pickerStartDidFail(failure);
        });
    });
}

// Runs on a worker, so it uses only the connection and the texts and leaves the configuration to
// show(). Throws when the screens cannot be read, which reaches the observers as a failed start.
DesktopContentPicker::Lists DesktopContentPicker::read() const {
    Lists lists;
    const auto screens = DesktopShareableContent(connection_).screens();
    if (!screens)
        throw Error(errorDomain, 3, "the X display's screens cannot be read");
    std::size_t number = 0;
    for (const auto& display : *screens) {
        Choice choice;
        const std::string name = outputName(*connection_, display->displayId());
        // Counted from 1 in the order in which the screens are listed.
        const std::string label = numbered(texts_.screen, ++number);
        choice.content.filter = {ContentFilter::Kind::display, display->displayId(),
                                 static_cast<double>(display->width()),
                                 static_cast<double>(display->height())};
        // The output's name is preferred, and the numbered label serves for a screen that has
        // none.
        choice.content.displayName = name.empty() ? label : name;
        // Gives, for example, "Screen 1 (HDMI-1) · 1920 × 1080", or "Screen 1 · 1920 × 1080"
        // without an output name.
        choice.label = label + (name.empty() ? "" : " (" + name + ")") + " · " +
                       std::to_string(display->width()) + " × " + std::to_string(display->height());
        lists.screens.push_back(std::move(choice));
    }
    lists.windows = X11OnScreenWindows(connection_).read();
    return lists;
}

// Decides what is offered, and in which order: screens first, then windows in the order given. It
// works on its arguments alone, so it needs neither a display nor a picker. With neither kind
// allowed the list is empty.
std::vector<DesktopContentPicker::Choice> DesktopContentPicker::choices(
    const ContentPickerConfiguration& configuration, const std::vector<Choice>& screens,
    const std::vector<OnScreenWindow>& windows, std::int32_t ownPid, const Texts& texts) {
    std::vector<Choice> out;
    if (configuration.singleDisplay)
        out = screens;
    if (!configuration.singleWindow)
        return out;
    for (const OnScreenWindow& window : windows) {
        // The desktop and docks are no application's content.
        if (window.layer == X11OnScreenWindows::desktopLayer ||
            window.layer == X11OnScreenWindows::dockLayer || window.bounds.isEmpty())
            continue;
        // The picker's own process never offers its windows, this one included. The excluded
        // application is compared only when one is set.
        if (window.pid == ownPid || (!configuration.excludedBundleId.empty() &&
                                     window.owner == configuration.excludedBundleId))
            continue;
        Choice choice;
        choice.content.filter = {ContentFilter::Kind::window, window.id, window.bounds.width(),
                                 window.bounds.height()};
        choice.content.bundleId = window.owner.value_or("");
        // Falls back from the application's name to its owner id, and to an empty string when
        // neither is known.
        choice.content.applicationName = window.applicationName.value_or(choice.content.bundleId);
        choice.content.title = window.title.value_or("");
        // The placeholder goes into the label only, and the title handed to observers stays empty.
        // A window "Notes" of "Editor" reads "Notes — Editor", and without an application just
        // "Notes".
        choice.label = choice.content.title.empty() ? texts.untitled : choice.content.title;
        if (!choice.content.applicationName.empty())
            choice.label += " — " + choice.content.applicationName;
        out.push_back(std::move(choice));
    }
    return out;
}

// Builds the window from a finished reading. The member pointers to the list, the button and the
// key controller are kept so that close() can disconnect their handlers.
void DesktopContentPicker::show(const Lists& lists) {
    // Rows are appended in this order, so a row's index is also the index into shown_. pick() and
    // header() rely on that.
    shown_ = choices(configuration_, lists.screens, lists.windows, getpid(), texts_);

    window_ = gtk_window_new();
    // GTK holds a reference of its own to a toplevel window. This second one keeps the pointer
    // valid until the idle callback in close() gives it up.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), texts_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 520, 420);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(box, 12);
    gtk_widget_set_margin_bottom(box, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    GtkWidget* heading = gtk_label_new(texts_.title.c_str());
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_box_append(GTK_BOX(box), heading);

    GtkWidget* list = list_ = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_BROWSE);
    // One click picks at once, and there is no separate button to confirm.
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list), TRUE);
    for (const Choice& choice : shown_) {
        GtkWidget* label = gtk_label_new(choice.label.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        // Window titles can be very long, and cutting the label at its end keeps them from
        // widening the window.
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_widget_set_margin_top(label, 6);
        gtk_widget_set_margin_bottom(label, 6);
        gtk_list_box_append(GTK_LIST_BOX(list), label);
    }
    // Headers are no rows: the keys move between choices only.
    gtk_list_box_set_header_func(GTK_LIST_BOX(list), &DesktopContentPicker::header, this, nullptr);
    g_signal_connect(list, "row-activated", G_CALLBACK(&DesktopContentPicker::rowActivated), this);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
    // Lets the list take the spare height, so the heading and the button keep their size.
    gtk_widget_set_vexpand(scrolled, TRUE);
    gtk_box_append(GTK_BOX(box), scrolled);

    GtkWidget* cancel = cancel_ = gtk_button_new_with_label(texts_.cancel.c_str());
    gtk_widget_set_halign(cancel, GTK_ALIGN_END);
    g_signal_connect(cancel, "clicked", G_CALLBACK(&DesktopContentPicker::cancelClicked), this);
    gtk_box_append(GTK_BOX(box), cancel);
    gtk_window_set_child(GTK_WINDOW(window_), box);

    g_signal_connect(window_, "close-request", G_CALLBACK(&DesktopContentPicker::closeRequested),
                     this);
    GtkEventController* keys = gtk_event_controller_key_new();
    keys_ = keys;
    g_signal_connect(keys, "key-pressed", G_CALLBACK(&DesktopContentPicker::keyPressed), this);
    // The window takes ownership of the controller, so keys_ is only a borrowed pointer.
    gtk_widget_add_controller(window_, keys);

    gtk_window_present(GTK_WINDOW(window_));
    // Starts on the first row, so the arrow keys and Enter work without the mouse. With no choices
    // the focus goes to the cancel button, the one thing left to use.
    if (GtkListBoxRow* first = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0)) {
        gtk_list_box_select_row(GTK_LIST_BOX(list), first);
        gtk_widget_grab_focus(GTK_WIDGET(first));
    } else {
        gtk_widget_grab_focus(cancel);
    }
}

// Can be called at any time and does nothing without a window. It tells the observers nothing:
// that is left to pick() and cancel().
void DesktopContentPicker::close() {
    if (!window_)
        return;
    GtkWidget* window = window_;
    // Reset first, so that a call arriving while the window is being taken down returns at once.
    window_ = nullptr;
    shown_.clear();
    // No handler may reach this picker once it is down; the window goes once the signal that
    // took it down has returned.
    for (gpointer instance : {static_cast<gpointer>(window), static_cast<gpointer>(list_),
                              static_cast<gpointer>(cancel_), static_cast<gpointer>(keys_)})
        g_signal_handlers_disconnect_by_data(instance, this);
    // The header function also holds a raw pointer to this picker but is no signal handler, so the
    // loop above does not reach it.
    gtk_list_box_set_header_func(GTK_LIST_BOX(list_), nullptr, nullptr, nullptr);
    list_ = nullptr, cancel_ = nullptr, keys_ = nullptr;
    // Hidden right away, so the user sees it go before the idle callback destroys it.
    gtk_widget_set_visible(window, FALSE);
    g_idle_add_once(
        [](gpointer w) {
            // Destroying gives up GTK's reference and the unref gives up the one taken in show().
            // The callback uses only the window, so the picker may be gone by then.
            gtk_window_destroy(GTK_WINDOW(w));
            g_object_unref(w);
        },
        window);
}

// The index check also covers a picker that has been closed, as shown_ is empty then.
void DesktopContentPicker::pick(std::size_t index) {
    if (index >= shown_.size())
        return;
    // A copy, because close() clears shown_ and a reference into it would dangle.
    const PickedContent content = shown_[index].content;
    close();
    // Told after the window is down, so an observer can call present() from here and get a new
    // one.
    for (const auto& observer : observers())
        observer->pickerDidUpdate(content, std::nullopt);
}

// The shared end of the cancel button, the Escape key and the window's close button.
void DesktopContentPicker::cancel() {
    close();
    for (const auto& observer : observers())
        observer->pickerDidCancel(std::nullopt);
}

void DesktopContentPicker::rowActivated(GtkListBox*, GtkListBoxRow* row, void* self) {
    const int index = gtk_list_box_row_get_index(row);
    // GTK gives -1 for a row that is in no list, which must not be turned into an unsigned index.
    if (index >= 0)
        static_cast<DesktopContentPicker*>(self)->pick(static_cast<std::size_t>(index));
}

void DesktopContentPicker::cancelClicked(GtkWidget*, void* self) {
    static_cast<DesktopContentPicker*>(self)->cancel();
}

// TRUE keeps GTK from destroying the window itself, which is left to the idle callback in close().
int DesktopContentPicker::closeRequested(GtkWidget*, void* self) {
    static_cast<DesktopContentPicker*>(self)->cancel();
    return TRUE; // already taken down
}

int DesktopContentPicker::keyPressed(void*, unsigned keyval, unsigned, int, void* self) {
    // FALSE passes other keys on, so the list still gets the arrows and Enter.
    if (keyval != GDK_KEY_Escape)
        return FALSE;
    static_cast<DesktopContentPicker*>(self)->cancel();
    return TRUE;
}

// GTK calls this for a row together with the one above it. A heading goes on the first row and
// wherever the kind changes: with two screens and three windows, on rows 0 and 2.
void DesktopContentPicker::header(GtkListBoxRow* row, GtkListBoxRow* before, void* self) {
    auto* picker = static_cast<DesktopContentPicker*>(self);
    const int index = gtk_list_box_row_get_index(row);
    if (index < 0 || static_cast<std::size_t>(index) >= picker->shown_.size())
        return;
    const auto kind = picker->shown_[static_cast<std::size_t>(index)].content.filter.kind;
    const int previous = before ? gtk_list_box_row_get_index(before) : -1;
    const bool first =
        previous < 0 || static_cast<std::size_t>(previous) >= picker->shown_.size() ||
        picker->shown_[static_cast<std::size_t>(previous)].content.filter.kind != kind;
    if (!first) {
        // Takes away a heading the row may have from an earlier call, when another row stood above
        // it.
        gtk_list_box_row_set_header(row, nullptr);
        return;
    }
    const std::string& text =
        kind == ContentFilter::Kind::display ? picker->texts_.screens : picker->texts_.windows;
    GtkWidget* label = gtk_label_new(nullptr);
    // Escapes the text, so an "&" or "<" in it is shown as written and not read as markup.
    char* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_top(label, 8);
    gtk_list_box_row_set_header(row, label);
}

} // namespace korvu::platform
