/*
 * Keeps notifications in memory in two forms: a log of every addition and a map of what is
 * delivered right now. A removal takes from the map and goes into a log of its own, while the log
 * of additions keeps its entry. Callbacks run directly inside add() and respond(), before these
 * return, and not through an executor.
 */
#pragma once

#include "platform/notifications/UserNotifications.h"

#include <utility>

namespace korvu::platform {

// Records what the application shows and removes; tests answer with respond().
class FakeUserNotificationCenter final : public UserNotificationCenter {
public:
    void setResponseHandler(ResponseHandler handler) override { handler_ = std::move(handler); }
    void setCategories(std::vector<NotificationCategory> categories) override {
        categories_ = std::move(categories);
    }
    void add(std::string identifier, NotificationContent content, Added added = {}) override {
        // Copied, because the next line moves both the identifier and the content away. A second
        // add under the same identifier overwrites this entry, while `added_` keeps both.
        delivered_[identifier] = content;
        added_.emplace_back(std::move(identifier), std::move(content));
        if (added)
            added(std::nullopt);
    }
    void removeDelivered(const std::vector<std::string>& identifiers) override {
        for (const std::string& id : identifiers) {
            delivered_.erase(id);
            // Logged even when nothing was delivered under the identifier, so the list shows what
            // was asked for.
            removed_.push_back(id);
        }
    }

    void requestAuthorization() override { ++authorizationRequests_; }

    void respond(const NotificationResponse& response) {
        // Without a handler the answer is dropped; calling an empty std::function would throw.
        if (handler_)
            handler_(response);
    }
    const std::vector<NotificationCategory>& categories() const { return categories_; }
    const std::vector<std::pair<std::string, NotificationContent>>& added() const { return added_; }
    const std::map<std::string, NotificationContent>& delivered() const { return delivered_; }
    const std::vector<std::string>& removed() const { return removed_; }
    int authorizationRequests() const { return authorizationRequests_; }

private:
    ResponseHandler handler_;
    std::vector<NotificationCategory> categories_;
    std::vector<std::pair<std::string, NotificationContent>> added_;
    std::map<std::string, NotificationContent> delivered_;
    std::vector<std::string> removed_;
    int authorizationRequests_ = 0;
};

} // namespace korvu::platform
