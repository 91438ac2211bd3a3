#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::platform {

// One button of a notification.
struct NotificationAction {
    std::string identifier;
    std::string title;
    bool operator==(const NotificationAction&) const = default;
};

// The kind of a notification: its actions, and whether dismissing it is answered too.
struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    bool customDismissAction = false;
    bool operator==(const NotificationCategory&) const = default;
};

struct NotificationContent {
    std::string title;
    std::string body;
    std::string categoryIdentifier; // empty: no actions
    std::map<std::string, std::string> userInfo;
    bool sound = true;
    bool operator==(const NotificationContent&) const = default;
};

// The user's answer to a delivered notification.
struct NotificationResponse {
    std::string requestIdentifier;
    // One of the category's action identifiers, or defaultAction / dismissAction.
    std::string actionIdentifier;
    std::map<std::string, std::string> userInfo;
    bool operator==(const NotificationResponse&) const = default;
};

// The desktop's user notifications: categories of actions, notifications added under a request
// identifier (a second one with the same identifier replaces the first), removal of delivered
// ones, and the user's answers. Main thread only; answers arrive on the main executor.
class UserNotificationCenter {
public:
    // The user clicked the notification itself, or dismissed it.
    static constexpr std::string_view defaultAction = "example.korvu.notification.default";
    static constexpr std::string_view dismissAction = "example.korvu.notification.dismiss";

    using ResponseHandler = std::function<void(const NotificationResponse&)>;
    // Called with none once shown, else with the reason it was not.
    using Added = std::function<void(std::optional<std::string> error)>;

    virtual ~UserNotificationCenter() = default;

    virtual void setResponseHandler(ResponseHandler handler) = 0;
    // Replaces the registered categories.
    virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
    virtual void add(std::string identifier, NotificationContent content, Added added = {}) = 0;
    virtual void removeDelivered(const std::vector<std::string>& identifiers) = 0;
    // Asks the user to allow alerts with sound; the answer is not reported.
    virtual void requestAuthorization() = 0;
};

} // namespace korvu::platform
