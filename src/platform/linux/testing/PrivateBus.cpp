/*
 * Starts a dbus-daemon for a test, opens connections to it and serves fake objects there through
 * GDBus. A test connects, may take a name with own(), and registers a FakeBusObject, whose handler
 * is reached through called(). GDBus dispatches those calls from the main context that was the
 * thread's default at registration, so that context has to keep running; spinUntil() does this for
 * the global default one.
 */
#include "platform/linux/testing/PrivateBus.h"

#include <cstdlib>
#include <gio/gio.h>
#include <stdexcept>
#include <thread>

namespace korvu::platform::testing {

bool PrivateBus::available() {
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    const bool found = daemon != nullptr;
    g_free(daemon);
    return found;
}

PrivateBus::PrivateBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    // The address exists only once the daemon is up, so it is read after g_test_dbus_up().
    address_ = g_test_dbus_get_bus_address(bus_);
}

PrivateBus::~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
}

GDBusConnection* PrivateBus::connect() const {
    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello call, which a bus daemon demands before
    // other messages.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        const std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    return connection;
}

bool PrivateBus::own(GDBusConnection* connection, const char* name) {
    GError* error = nullptr;
    // Blocks for up to five seconds. A name held by another connection gives 3, and one this
    // connection already owns gives 4, so a repeated call answers false too.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1; // primary owner
}

namespace {

void called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* handler = static_cast<FakeBusObject::Handler*>(data);
    // A null reply means the handler has dealt with the invocation itself; answering here as well
    // would use it twice.
    if (GVariant* reply = (*handler)(method, parameters, invocation))
        g_dbus_method_invocation_return_value(invocation, reply);
}

const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};

} // namespace

FakeBusObject::FakeBusObject(GDBusConnection* connection, const char* path, const char* xml,
                             Handler handler)
    : connection_(connection), path_(path), handler_(std::move(handler)) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node || !node->interfaces || !node->interfaces[0]) {
        g_clear_error(&error);
        throw std::runtime_error("bad interface description");
    }
    // Copied, since the node's strings go when it is released below.
    interface_ = node->interfaces[0]->name;
    // GDBus keeps the address of handler_, so this object must stay where it is while registered;
    // the deleted copy operations see to that.
    registration_ = g_dbus_connection_register_object(connection_, path, node->interfaces[0],
                                                      &vtable, &handler_, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration_) {
        const std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot register the object: " + message);
    }
}

FakeBusObject::~FakeBusObject() {
    g_dbus_connection_unregister_object(connection_, registration_);
}

void FakeBusObject::emit(const char* name, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface_.c_str(), name,
                                  parameters, nullptr);
    // Emitting only queues the message; the flush returns after it has been written out.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it gets one try even with a zero timeout.
    // The sleep is taken only when no source was dispatched, which keeps bursts of events fast and
    // idle waits cheap.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace korvu::platform::testing
