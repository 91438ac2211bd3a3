#pragma once

#include "core/Logger.h"
#include "core/async/MainLoop.h"
#include "platform/app/Application.h"

#include <memory>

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

    explicit DesktopApplication(MainLoop& loop);
    ~DesktopApplication() override;

    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override;
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    void setMainMenu(MainMenu menu) override;
    void run() override;
    void terminate() override;
    void activate(bool ignoringOtherApps) override;

    GtkApplication* gtkApplication() const { return app_; }
    const MainMenu& mainMenu() const { return menu_; }
    // The action name an item runs ("app.quit", "app.copy", …).
    static const char* actionName(MenuAction action);
    // What an item does, as the menu would do it.
    void perform(MenuAction action);

private:
    MainLoop& loop_;
    GtkApplication* app_ = nullptr;
    std::weak_ptr<ApplicationDelegate> delegate_;
    ActivationPolicy policy_ = ActivationPolicy::prohibited;
    MainMenu menu_;
    Logger log_{"app"};
};

} // namespace korvu::platform
