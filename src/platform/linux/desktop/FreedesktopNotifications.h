#pragma once

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "platform/notifications/UserNotifications.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace korvu::platform {

// User notifications through the desktop's notification service on the session bus
// (org.freedesktop.Notifications). A notification's category gives its action buttons (and
// "default", the click on the notification itself); its request identifier is mapped to the
// service's id, so that adding under the same identifier replaces the shown one and removal
// closes it. ActionInvoked answers with the action, NotificationClosed by the user with the
// dismiss action when the category asks for it. Everything on the main thread.
class FreedesktopNotifications final
    : public UserNotificationCenter,
      public std::enable_shared_from_this<FreedesktopNotifications> {
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    // How long a call to the service may take.
    static constexpr int callTimeoutMs = 5000;

    // On `connection` (the session bus when null); none without a session bus.
    static std::shared_ptr<FreedesktopNotifications> make(Executor& executor,
                                                          GDBusConnection* connection = nullptr);
    ~FreedesktopNotifications() override;

    void setResponseHandler(ResponseHandler handler) override { handler_ = std::move(handler); }
    void setCategories(std::vector<NotificationCategory> categories) override;
    void add(std::string identifier, NotificationContent content, Added added = {}) override;
    void removeDelivered(const std::vector<std::string>& identifiers) override;
    // The desktop's notification service shows what it is sent; it asks the user nothing.
    void requestAuthorization() override {}

private:
    FreedesktopNotifications(Executor& executor, GDBusConnection* connection);
    void subscribe();
    void shown(const std::string& identifier, std::uint32_t id, NotificationContent content);
    void actionInvoked(std::uint32_t id, const std::string& action);
    void closed(std::uint32_t id, std::uint32_t reason);
    void respond(NotificationResponse response);

    struct Shown {
        std::string identifier;
        NotificationContent content;
        bool answered = false;
    };

    Executor& executor_;
    GDBusConnection* connection_;
    unsigned actionSignal_ = 0;
    unsigned closedSignal_ = 0;
    ResponseHandler handler_;
    std::map<std::string, NotificationCategory> categories_;
    std::map<std::string, std::uint32_t> ids_; // request identifier → service id
    std::map<std::uint32_t, Shown> shown_;
    Logger log_{"notifications"};
};

} // namespace korvu::platform
