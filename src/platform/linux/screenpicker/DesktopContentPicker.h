#pragma once

#include "platform/screenpicker/ContentPicker.h"
#include "platform/windows/OnScreenWindows.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkListBox GtkListBox;
typedef struct _GtkListBoxRow GtkListBoxRow;

namespace korvu::platform {

class XcbConnection;

// The content picker of an X11 desktop: a small GTK window listing the screens (the RandR
// outputs the shareable content lists) and the other applications' windows (the window list),
// one row each. Activating a row (a click, or the keys and Return) answers with its filter;
// Cancel, Escape or closing the window cancels. The windows of this process (the picker's own
// among them) and of the excluded application are never offered. Lists are read off the main
// thread; answers reach the observers on the main thread. A picker that is not active, or a
// process that cannot show windows, fails to start. Main thread; make it with std::make_shared.
class DesktopContentPicker final : public ContentPicker,
                                   public std::enable_shared_from_this<DesktopContentPicker> {
public:
    // The picker's texts, in the interface's language. `screen` names a screen by its number
    // in place of "%@".
    struct Texts {
        std::string title = "Choose a screen or window";
        std::string screens = "Screens";
        std::string windows = "Windows";
        std::string cancel = "Cancel";
        std::string screen = "Screen %@";
        std::string untitled = "Untitled window";
    };
    // One row of the picker: what it answers with and what it shows.
    struct Choice {
        PickedContent content;
        std::string label;
        friend bool operator==(const Choice&, const Choice&) = default;
    };

    // None when no X display is reachable.
    static std::shared_ptr<DesktopContentPicker> open(Texts texts, const std::string& display = {});
    DesktopContentPicker(std::shared_ptr<XcbConnection> connection, Texts texts,
                         std::string display = {});
    ~DesktopContentPicker() override;
    DesktopContentPicker(const DesktopContentPicker&) = delete;
    DesktopContentPicker& operator=(const DesktopContentPicker&) = delete;

    void configure(ContentPickerConfiguration configuration) override;
    void setActive(bool active) override;
    void addObserver(std::weak_ptr<ContentPickerObserver> observer) override;
    void removeObserver(const ContentPickerObserver* observer) override;
    void present() override;

    // The rows of a configuration among these screens and windows, in the order shown: the
    // screens, then the windows front to back.
    static std::vector<Choice> choices(const ContentPickerConfiguration& configuration,
                                       const std::vector<Choice>& screens,
                                       const std::vector<OnScreenWindow>& windows,
                                       std::int32_t ownPid, const Texts& texts);

    // Whether the window is up, its rows and its GTK window (null when down).
    bool isShown() const { return window_ != nullptr; }
    const std::vector<Choice>& shown() const { return shown_; }
    GtkWidget* window() const { return window_; }

private:
    struct Lists {
        std::vector<Choice> screens;
        std::vector<OnScreenWindow> windows;
    };
    Lists read() const;
    void show(const Lists& lists);
    void close();
    void pick(std::size_t index);
    void cancel();
    std::vector<std::shared_ptr<ContentPickerObserver>> observers();

    static void rowActivated(GtkListBox* list, GtkListBoxRow* row, void* self);
    static void cancelClicked(GtkWidget* button, void* self);
    static int closeRequested(GtkWidget* window, void* self);
    static int keyPressed(void* controller, unsigned keyval, unsigned keycode, int state,
                          void* self);
    static void header(GtkListBoxRow* row, GtkListBoxRow* before, void* self);

    const std::shared_ptr<XcbConnection> connection_;
    const Texts texts_;
    const std::string display_;
    ContentPickerConfiguration configuration_;
    bool active_ = false;
    std::vector<std::weak_ptr<ContentPickerObserver>> observers_;
    std::uint64_t generation_ = 0;
    bool reading_ = false;
    GtkWidget* window_ = nullptr;
    GtkWidget* list_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    void* keys_ = nullptr; // the window's key controller
    std::vector<Choice> shown_;
};

} // namespace korvu::platform
