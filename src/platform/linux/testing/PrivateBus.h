#pragma once

#include <chrono>
#include <functional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GTestDBus GTestDBus;
typedef struct _GVariant GVariant;

namespace korvu::platform::testing {

// A private message bus of its own dbus-daemon for one test, and connections to it.
class PrivateBus {
public:
    // Whether a bus could be started (dbus-daemon installed).
    static bool available();

    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // A new connection, owned by the caller (g_object_unref).
    GDBusConnection* connect() const;
    // Takes `name` on `connection`; false when the bus refused.
    static bool own(GDBusConnection* connection, const char* name);

private:
    GTestDBus* bus_ = nullptr;
    std::string address_;
};

// A service object on a connection: the methods of the interface in `xml` are answered by
// `handler`, which returns the reply (or null after answering the invocation itself).
class FakeBusObject {
public:
    using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters,
                                            GDBusMethodInvocation* invocation)>;
    FakeBusObject(GDBusConnection* connection, const char* path, const char* xml, Handler handler);
    ~FakeBusObject();
    FakeBusObject(const FakeBusObject&) = delete;
    FakeBusObject& operator=(const FakeBusObject&) = delete;

    // Emits a signal of the object's interface to everyone.
    void emit(const char* name, GVariant* parameters);

private:
    GDBusConnection* connection_;
    std::string path_;
    std::string interface_;
    unsigned registration_ = 0;
    Handler handler_;
};

// Runs the default main context until `done` holds or `timeout` passes; whether it held. The
// default is long: it bounds a wait on a loaded machine, a passing test never waits it out.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace korvu::platform::testing
