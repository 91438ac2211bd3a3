#pragma once

#include "core/Logger.h"
#include "core/async/MainLoop.h"
#include "platform/app/Application.h"

namespace korvu::platform {

// The application on a machine without a display: the event loop is the GLib main loop; the
// activation policy, the menu bar and activation have nothing to act on and are only kept.
class HeadlessApplication final : public Application {
public:
    explicit HeadlessApplication(MainLoop& loop) : loop_(loop) {}

    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override;
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    void setMainMenu(MainMenu menu) override { menu_ = std::move(menu); }
    void run() override;
    void terminate() override;
    void activate(bool ignoringOtherApps) override {}

    ActivationPolicy activationPolicy() const { return policy_; }
    const MainMenu& mainMenu() const { return menu_; }

private:
    MainLoop& loop_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    ActivationPolicy policy_ = ActivationPolicy::prohibited;
    MainMenu menu_;
    Logger log_{"app"};
};

} // namespace korvu::platform
