/*
 * Sends notifications to the desktop's notification service over D-Bus and turns its signals into
 * responses for the application's handler. add sends the request without waiting; when the reply
 * brings the service's id, shown records it in two maps, ids_ from request identifier to id and
 * shown_ from id to content. The signal callbacks look ids up in shown_, so a signal about an
 * unrecorded id is dropped. Answers leave through respond, which posts them to the executor.
 */
#include "platform/linux/desktop/FreedesktopNotifications.h"

#include <gio/gio.h>

namespace korvu::platform {
namespace {

constexpr const char* interfaceName = "org.freedesktop.Notifications";
// The action key the notification service sends for a click on the notification itself.
constexpr const char* clickKey = "default";
// NotificationClosed's reason for a notification the user dismissed.
constexpr std::uint32_t dismissedByUser = 2;

// State that add hands to the asynchronous reply. The pointer back is weak, so a pending call does
// not keep the object alive; added is held directly, so it runs even when the object has gone.
struct Call {
    std::weak_ptr<FreedesktopNotifications> self;
    std::string identifier;
    NotificationContent content;
    UserNotificationCenter::Added added;
};

} // namespace

std::shared_ptr<FreedesktopNotifications>
FreedesktopNotifications::make(Executor& executor, GDBusConnection* connection) {
    // Both branches end with one owned reference: a passed connection gets an extra one, and
    // g_bus_get_sync returns its own. The destructor gives it back.
    if (connection) {
        g_object_ref(connection);
    } else {
        GError* error = nullptr;
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection) {
            Logger("notifications")
                .notice(std::string("no session bus: ") + (error ? error->message : "unknown"));
            g_clear_error(&error);
            return nullptr;
        }
    }
    std::shared_ptr<FreedesktopNotifications> center(
        new FreedesktopNotifications(executor, connection));
    // Cannot move into the constructor: weak_from_this is empty until a shared_ptr owns the
    // object, and the signal callbacks would then find nothing to lock.
    center->subscribe();
    return center;
}

FreedesktopNotifications::FreedesktopNotifications(Executor& executor, GDBusConnection* connection)
    : executor_(executor), connection_(connection) {}

FreedesktopNotifications::~FreedesktopNotifications() {
    if (actionSignal_)
        g_dbus_connection_signal_unsubscribe(connection_, actionSignal_);
    if (closedSignal_)
        g_dbus_connection_signal_unsubscribe(connection_, closedSignal_);
    g_object_unref(connection_);
}

void FreedesktopNotifications::subscribe() {
    // GLib keeps a raw pointer, so the weak_ptr lives on the heap until destroy deletes it. A
    // signal delivered after the object has gone fails to lock it and does nothing.
    auto* weak = new std::weak_ptr<FreedesktopNotifications>(weak_from_this());
    const auto destroy = [](gpointer data) {
        delete static_cast<std::weak_ptr<FreedesktopNotifications>*>(data);
    };
    actionSignal_ = g_dbus_connection_signal_subscribe(
        connection_, serviceName, interfaceName, "ActionInvoked", objectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
                return;
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            if (auto self = static_cast<std::weak_ptr<FreedesktopNotifications>*>(data)->lock())
                self->actionInvoked(id, action);
        },
        weak, destroy);
    // A second copy, because each subscription runs destroy on its own pointer; sharing one would
    // delete it twice.
    weak = new std::weak_ptr<FreedesktopNotifications>(weak_from_this());
    closedSignal_ = g_dbus_connection_signal_subscribe(
        connection_, serviceName, interfaceName, "NotificationClosed", objectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
                return;
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            if (auto self = static_cast<std::weak_ptr<FreedesktopNotifications>*>(data)->lock())
                self->closed(id, reason);
        },
        weak, destroy);
}

void FreedesktopNotifications::setCategories(std::vector<NotificationCategory> categories) {
    // The new set replaces the old one, also for notifications already on screen: their category
    // is looked up again when a signal arrives.
    categories_.clear();
    for (NotificationCategory& category : categories)
        categories_[category.identifier] = std::move(category);
}

void FreedesktopNotifications::add(std::string identifier, NotificationContent content,
                                   Added added) {
    // Keys and labels alternate in one flat list: a category with two actions gives six strings,
    // the click's pair first.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", clickKey);
    g_variant_builder_add(&actions, "s", "");
    if (auto category = categories_.find(content.categoryIdentifier); category != categories_.end())
        for (const NotificationAction& action : category->second.actions) {
            g_variant_builder_add(&actions, "s", action.identifier.c_str());
            g_variant_builder_add(&actions, "s", action.title.c_str());
        }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("korvu"));
    if (content.sound)
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string("message-new-instant"));
    else
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    const auto previous = ids_.find(identifier);
    // Zero asks for a new notification. If the identifier is recorded as 42, 42 is sent so that
    // the service replaces that one.
    const std::uint32_t replaces = previous == ids_.end() ? 0 : previous->second;
    // g_variant_new copies the strings and consumes both builders, so this has to come before
    // identifier and content are moved into the Call.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", "Korvu", replaces, "korvu", content.title.c_str(),
                      content.body.c_str(), &actions, &hints, -1);
    auto* call =
        new Call{weak_from_this(), std::move(identifier), std::move(content), std::move(added)};
    g_dbus_connection_call(
        connection_, serviceName, objectPath, interfaceName, "Notify", parameters,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            std::optional<std::string> failure;
            if (reply) {
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                g_variant_unref(reply);
                // With the object gone nothing is recorded, yet added still hears of success,
                // since the service did accept the notification.
                if (auto self = call->self.lock())
                    self->shown(call->identifier, id, std::move(call->content));
            } else {
                failure = error ? error->message : "the notification service did not answer";
                g_clear_error(&error);
                Logger("notifications").notice("a notification was not shown: " + *failure);
            }
            if (call->added)
                call->added(std::move(failure));
        },
        call);
}

void FreedesktopNotifications::shown(const std::string& identifier, std::uint32_t id,
                                     NotificationContent content) {
    // The service may answer with an id other than the recorded one. If 42 was recorded and 43
    // comes back, the entry for 42 goes, so a late signal about it is ignored.
    if (auto previous = ids_.find(identifier); previous != ids_.end() && previous->second != id)
        shown_.erase(previous->second);
    ids_[identifier] = id;
    // Overwriting an entry also resets answered, so a replacement under the same id can be
    // answered or dismissed anew.
    shown_[id] = Shown{identifier, std::move(content), false};
}

void FreedesktopNotifications::removeDelivered(const std::vector<std::string>& identifiers) {
    for (const std::string& identifier : identifiers) {
        auto found = ids_.find(identifier);
        if (found == ids_.end())
            continue;
        const std::uint32_t id = found->second;
        // Both entries go before the call is sent, so the NotificationClosed that results finds no
        // entry and is not reported as a dismissal.
        ids_.erase(found);
        shown_.erase(id);
        g_dbus_connection_call(connection_, serviceName, objectPath, interfaceName,
                               "CloseNotification", g_variant_new("(u)", id), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr, nullptr);
    }
}

void FreedesktopNotifications::actionInvoked(std::uint32_t id, const std::string& action) {
    auto found = shown_.find(id);
    if (found == shown_.end())
        return;
    Shown& shown = found->second;
    std::string identifier;
    if (action == clickKey) {
        identifier = std::string(defaultAction);
    } else {
        // Checked against the categories as they are now, not as they were at add. Returning from
        // this branch leaves answered false, so a later dismissal still counts.
        auto category = categories_.find(shown.content.categoryIdentifier);
        if (category == categories_.end())
            return;
        for (const NotificationAction& known : category->second.actions)
            if (known.identifier == action)
                identifier = action;
        if (identifier.empty())
            return; // not one of ours
    }
    // The service closes it after the action: that close is no dismissal.
    shown.answered = true;
    respond({shown.identifier, identifier, shown.content.userInfo});
}

void FreedesktopNotifications::closed(std::uint32_t id, std::uint32_t reason) {
    auto found = shown_.find(id);
    if (found == shown_.end())
        return;
    // Moved out first, because the erase destroys the entry that found points to.
    Shown shown = std::move(found->second);
    shown_.erase(found);
    if (auto known = ids_.find(shown.identifier); known != ids_.end() && known->second == id)
        ids_.erase(known);
    // The maps are already tidied, whatever the reason. Reason 2 with answered false goes on;
    // reason 1, or 2 after a button press, stops here.
    if (shown.answered || reason != dismissedByUser)
        return;
    auto category = categories_.find(shown.content.categoryIdentifier);
    if (category == categories_.end() || !category->second.customDismissAction)
        return;
    respond({shown.identifier, std::string(dismissAction), shown.content.userInfo});
}

void FreedesktopNotifications::respond(NotificationResponse response) {
    // The weak pointer makes the task do nothing once the object has gone, and the lock keeps the
    // object alive while the handler runs. handler_ is read when the task runs, not when it is
    // posted.
    executor_.post([weak = weak_from_this(), response = std::move(response)] {
        if (auto self = weak.lock(); self && self->handler_)
            self->handler_(response);
    });
}

} // namespace korvu::platform
