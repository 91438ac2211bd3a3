#pragma once

#include "core/async/Executor.h"
#include "platform/app/Application.h"

#include <optional>

namespace korvu::platform {

// Records what it is asked. run() tells the delegate it will finish launching and posts the
// did-finish to `executor`, then returns: the test pumps the executor.
class FakeApplication final : public Application {
public:
    explicit FakeApplication(Executor& executor) : executor_(executor) {}

    std::weak_ptr<ApplicationDelegate> delegate;
    std::optional<ActivationPolicy> policy;
    std::optional<MainMenu> menu;
    int runs = 0;
    int terminations = 0;
    int activations = 0;

    void setDelegate(std::weak_ptr<ApplicationDelegate> d) override { delegate = std::move(d); }
    void setActivationPolicy(ActivationPolicy p) override { policy = p; }
    void setMainMenu(MainMenu m) override { menu = std::move(m); }
    void run() override;
    void terminate() override { ++terminations; }
    void activate(bool ignoringOtherApps) override { ++activations; }

private:
    Executor& executor_;
};

} // namespace korvu::platform
