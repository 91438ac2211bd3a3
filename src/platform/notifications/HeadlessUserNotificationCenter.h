#pragma once

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "platform/notifications/UserNotifications.h"

namespace korvu::platform {

// Without a desktop nothing can show a notification: each one is refused (the reason given on
// the main executor) and no answer ever arrives.
class HeadlessUserNotificationCenter final : public UserNotificationCenter {
public:
    static constexpr std::string_view refusal = "no notification service on this machine";

    explicit HeadlessUserNotificationCenter(Executor& executor) : executor_(executor) {}

    void setResponseHandler(ResponseHandler) override {}
    void setCategories(std::vector<NotificationCategory>) override {}
    void add(std::string identifier, NotificationContent, Added added = {}) override {
        Logger("notifications").debug("not shown, no notification service: " + identifier);
        if (added)
            executor_.post([added = std::move(added)] { added(std::string(refusal)); });
    }
    void removeDelivered(const std::vector<std::string>&) override {}
    // Nothing to allow where nothing is shown.
    void requestAuthorization() override {}

private:
    Executor& executor_;
};

} // namespace korvu::platform
