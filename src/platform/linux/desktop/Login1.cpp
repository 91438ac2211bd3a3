/*
 * Talks to the login manager over D-Bus in two ways: it holds an inhibitor for as long as a token
 * lives, and it turns the PrepareForSleep signal into a callback after a resume. begin() returns
 * its token at once and sends the Inhibit call without waiting for it. The token and the pending
 * reply share one Inhibitor record, and whichever of the two comes second closes the descriptor.
 * The wake source is made only if the manager's name has an owner at that moment, while the
 * activity is made regardless and copes with a missing bus or manager on each call.
 */
#include "platform/linux/desktop/Login1.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace korvu::platform {

namespace login1 {

GDBusConnection* systemBus() {
    GError* error = nullptr;
    // Blocks until the bus is connected. GIO shares this connection within the process, so a
    // caller drops its reference and does not close it.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!connection) {
        Logger("activity")
            .info(std::string("no system bus: ") + (error ? error->message : "unknown"));
        g_clear_error(&error);
    }
    return connection;
}

// Asks the bus daemon, not the manager, so a manager that is slow to answer still counts as
// present. Blocks for at most one second; a null connection, an error and a time-out all read as
// absent.
bool present(GDBusConnection* connection) {
    if (!connection)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", service), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply)
        return false;
    // g_variant_get writes a gboolean, which is as wide as an int, so a bool must not be passed in
    // its place.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

} // namespace login1

namespace {

// The inhibitor's descriptor, once the manager handed it over, and whether the token is gone.
struct Inhibitor {
    // -1 while no descriptor is held: before the answer, after a failed call and once the token
    // has closed it.
    int fd = -1;
    bool released = false;
};

// The token and the reply callback touch the record without a lock, so both have to run on the
// same thread.
class InhibitorToken final : public ProcessActivity::Token {
public:
    explicit InhibitorToken(std::shared_ptr<Inhibitor> inhibitor)
        : inhibitor_(std::move(inhibitor)) {}
    ~InhibitorToken() override {
        inhibitor_->released = true;
        if (inhibitor_->fd >= 0) {
            ::close(inhibitor_->fd);
            inhibitor_->fd = -1;
        }
    }

private:
    std::shared_ptr<Inhibitor> inhibitor_;
};

// User data of one Inhibit call, freed by its callback. The record is held strongly so that
// `released` can still be read after the token is gone; the activity is held weakly, so a pending
// call does not prolong its life.
struct InhibitCall {
    std::shared_ptr<Inhibitor> inhibitor;
    std::weak_ptr<Login1ProcessActivity> activity;
};

} // namespace

std::shared_ptr<Login1ProcessActivity> Login1ProcessActivity::make(GDBusConnection* connection) {
    // A connection passed in gains a reference and systemBus() already returns one, so the object
    // owns exactly one either way, or holds null.
    if (connection)
        g_object_ref(connection);
    else
        connection = login1::systemBus();
    return std::shared_ptr<Login1ProcessActivity>(new Login1ProcessActivity(connection));
}

Login1ProcessActivity::~Login1ProcessActivity() {
    if (connection_)
        g_object_unref(connection_);
}

// Reached both without a bus and when the manager's name turns out to have no owner. Only the
// first reason is logged in the lifetime of this object.
void Login1ProcessActivity::noManager(const std::string& why) {
    if (toldNoManager_)
        return;
    toldNoManager_ = true;
    log_.notice("no login manager (" + why + "): the machine may sleep during a recording");
}

std::shared_ptr<ProcessActivity::Token> Login1ProcessActivity::begin(Kind, std::string reason) {
    auto inhibitor = std::make_shared<Inhibitor>();
    auto token = std::make_shared<InhibitorToken>(inhibitor);
    if (!connection_) {
        noManager("no system bus");
        return token;
    }
    // The variant copies the characters of `reason`, so the string may end with begin() while the
    // call is still on its way.
    g_dbus_connection_call_with_unix_fd_list(
        connection_, login1::service, login1::path, login1::manager, "Inhibit",
        g_variant_new("(ssss)", what, "Korvu", reason.c_str(), mode), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the call back from the raw pointer, so that each return below frees it.
            std::unique_ptr<InhibitCall> call(static_cast<InhibitCall*>(data));
            GUnixFDList* fds = nullptr;
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(
                G_DBUS_CONNECTION(source), &fds, result, &error);
            if (!reply) {
                const std::string message = error ? error->message : "no answer";
                // These two errors mean that nobody owns the manager's name. Other errors, such as
                // a time-out or a denial, are logged for each call.
                const bool absent =
                    error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
                g_clear_error(&error);
                if (auto activity = call->activity.lock()) {
                    if (absent)
                        activity->noManager(message);
                    else
                        Logger("activity").notice("the sleep inhibitor was refused: " + message);
                }
                return;
            }
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            g_variant_unref(reply);
            // The "h" value is an index into the list sent along with the reply, not a descriptor.
            // g_unix_fd_list_get returns a duplicate, which outlives the list and must be closed
            // by us.
            const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
            if (fds)
                g_object_unref(fds);
            if (fd < 0)
                return;
            if (call->inhibitor->released)
                ::close(fd); // the activity ended before the manager answered
            else
                call->inhibitor->fd = fd;
        },
        new InhibitCall{inhibitor, weak_from_this()});
    return token;
}

namespace {

// Owns the only lasting reference to the callback. The executor is a plain pointer and has to
// outlive the subscription.
struct Observation {
    Executor* executor;
    std::shared_ptr<std::function<void()>> onWake;
};

// Keeps a reference of its own to the connection, so it can still unsubscribe after the wake
// source is gone.
class SignalSubscription final : public WakeSource::Subscription {
public:
    SignalSubscription(GDBusConnection* connection, unsigned id)
        : connection_(connection), id_(id) {
        g_object_ref(connection_);
    }
    ~SignalSubscription() override {
        g_dbus_connection_signal_unsubscribe(connection_, id_);
        g_object_unref(connection_);
    }

private:
    GDBusConnection* connection_;
    unsigned id_;
};

} // namespace

std::shared_ptr<Login1WakeSource> Login1WakeSource::make(Executor& executor,
                                                         GDBusConnection* connection) {
    if (connection)
        g_object_ref(connection);
    else
        connection = login1::systemBus();
    if (!login1::present(connection)) {
        if (connection)
            g_object_unref(connection);
        return nullptr;
    }
    return std::shared_ptr<Login1WakeSource>(new Login1WakeSource(executor, connection));
}

// Needs no null check, because make() builds the object only after present() has said yes, which
// it never does for null.
Login1WakeSource::~Login1WakeSource() {
    g_object_unref(connection_);
}

std::shared_ptr<WakeSource::Subscription> Login1WakeSource::observe(std::function<void()> onWake) {
    auto* observation =
        new Observation{&executor_, std::make_shared<std::function<void()>>(std::move(onWake))};
    const unsigned id = g_dbus_connection_signal_subscribe(
        connection_, login1::service, login1::manager, "PrepareForSleep", login1::path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            // g_variant_get requires a matching type, so a signal of another shape is dropped
            // first.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
                return;
            gboolean start = TRUE;
            g_variant_get(parameters, "(b)", &start);
            if (start)
                return; // going to sleep; the wake is the announcement with false
            auto* o = static_cast<Observation*>(data);
            // Posted with a weak reference, so a wake still in the queue does nothing once the
            // observation has been freed.
            o->executor->post([weak = std::weak_ptr<std::function<void()>>(o->onWake)] {
                if (auto call = weak.lock())
                    (*call)();
            });
        },
        observation, [](gpointer data) { delete static_cast<Observation*>(data); });
    return std::make_shared<SignalSubscription>(connection_, id);
}

} // namespace korvu::platform
