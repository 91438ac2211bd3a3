#pragma once

#include "core/Logger.h"
#include "core/async/MainLoop.h"
#include "platform/app/Application.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace korvu::platform {

// The application on a desktop: a GTK application on the process's GLib main loop (GTK runs
// on the same default main context), so the loop's work and GTK's events share one thread.
// The main menu becomes the application's menu model, each item an action of the
// application with its key equivalent as the primary modifier and the key (Ctrl on Linux).
// Call openDesktopDisplay() first.
class DesktopApplication final : public Application {
public:
    static constexpr const char* applicationId = "example.korvu";
    // Where org.freedesktop.Application is served on the session bus.
    static constexpr const char* objectPath = "/example/korvu";
    using UrlHandler = std::function<void(std::string url)>;

    // With `onOpen`, the application owns its id on the session bus: the desktop hands links
    // over with org.freedesktop.Application's Open (and starts it so when none runs), and each
    // is given to `onOpen` on the main loop. Without it, or where the bus is missing or the id
    // is taken, the application stays off the bus.
    explicit DesktopApplication(MainLoop& loop, UrlHandler onOpen = {});
    ~DesktopApplication() override;

    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override;
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    void setMainMenu(MainMenu menu) override;
    void run() override;
    void terminate() override;
    void activate(bool ignoringOtherApps) override;

    GtkApplication* gtkApplication() const { return app_; }
    // Whether it owns its id on the session bus.
    bool onBus() const { return onBus_; }
    const MainMenu& mainMenu() const { return menu_; }
    // The action name an item runs ("app.quit", "app.copy", …).
    static const char* actionName(MenuAction action);
    // What an item does, as the menu would do it.
    void perform(MenuAction action);

private:
    bool registerApplication(bool unique);

    static constexpr unsigned startupSettleSeconds = 15;

    MainLoop& loop_;
    GtkApplication* app_ = nullptr;
    UrlHandler onOpen_;
    bool onBus_ = false;
    std::weak_ptr<ApplicationDelegate> delegate_;
    ActivationPolicy policy_ = ActivationPolicy::prohibited;
    MainMenu menu_;
    Logger log_{"app"};
};

} // namespace korvu::platform
