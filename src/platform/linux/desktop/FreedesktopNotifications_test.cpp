/*
 * Runs FreedesktopNotifications against a fake notification service on a private D-Bus daemon, so
 * requests and signals cross a real bus without a desktop. The fixture opens one connection for
 * the code under test and one for the fake, which records Notify and CloseNotification calls.
 * Tests call startService and makeCenter, then show, and either inspect what the fake recorded or
 * emit signals and look at responses. Since both sides are asynchronous, the tests spin the loop
 * until a result arrives.
 */
#include "core/async/MainLoop.h"
#include "platform/linux/desktop/FreedesktopNotifications.h"
#include "platform/linux/testing/PrivateBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {
namespace {

using testing::FakeBusObject;
using testing::PrivateBus;
using testing::spinUntil;

constexpr const char* notificationsXml = R"XML(
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)XML";

// A notification service on the private bus: numbers what it is shown, replaces on request and
// notes what it is asked to close.
struct FakeNotificationService {
    struct Notified {
        std::uint32_t replaces = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        bool sound = false;
    };
    std::vector<Notified> notified;
    std::vector<std::uint32_t> closed;
    // Incremented before use, so the first notification gets id 42 and the next new one 43.
    std::uint32_t next = 41;

    GVariant* handle(const std::string& method, GVariant* parameters) {
        // Whatever is not CloseNotification is unpacked as Notify, so another method in the XML
        // would need its own branch here.
        if (method == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            closed.push_back(id);
            return g_variant_new("()");
        }
        Notified n;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The & strings are borrowed from parameters, so summary and body are copied into n below.
        // The actions iterator and the hints value are owned here and released after use. The app
        // name, icon and timeout are unpacked just to fill their positions.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces, &icon, &summary, &body,
                      &actions, &hints, &timeout);
        n.summary = summary;
        n.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action))
            n.actions.emplace_back(action);
        g_variant_iter_free(actions);
        n.sound = g_variant_lookup_value(hints, "sound-name", nullptr) != nullptr;
        g_variant_unref(hints);
        // A replacement keeps the id it names and leaves next alone.
        const std::uint32_t id = n.replaces ? n.replaces : ++next;
        notified.push_back(std::move(n));
        return g_variant_new("(u)", id);
    }
};

class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still leads to TearDown, with both connections null; that is why they are
        // checked there before the unref.
        if (!PrivateBus::available())
            GTEST_SKIP() << "no dbus-daemon";
        bus.emplace();
        client = bus->connect();
        serviceConnection = bus->connect();
    }
    void TearDown() override {
        // The center and the bus object go before the connections they work on: the center
        // unsubscribes its signals in its destructor.
        center.reset();
        object.reset();
        if (client)
            g_object_unref(client);
        if (serviceConnection)
            g_object_unref(serviceConnection);
    }
    void startService() {
        // The object is set up before the name is claimed, so a call sent to the name finds
        // something to answer it.
        object.emplace(serviceConnection, FreedesktopNotifications::objectPath, notificationsXml,
                       [this](const std::string& method, GVariant* parameters,
                              GDBusMethodInvocation*) { return fake.handle(method, parameters); });
        ASSERT_TRUE(PrivateBus::own(serviceConnection, FreedesktopNotifications::serviceName));
    }
    void makeCenter() {
        // Passing client keeps make away from the user's session bus.
        center = FreedesktopNotifications::make(loop, client);
        ASSERT_TRUE(center);
        center->setResponseHandler(
            [this](const NotificationResponse& response) { responses.push_back(response); });
        center->setCategories({{"example.korvu.calendarNudge",
                                {{"example.korvu.calendarNudge.record", "Record"},
                                 {"example.korvu.calendarNudge.join", "Join"}},
                                true}});
    }
    // Adds a reminder and waits for the service's answer; its id.
    std::uint32_t show(const std::string& identifier, const std::string& title) {
        // The outer optional says whether the callback has run, the inner one carries the error,
        // if there was one.
        std::optional<std::optional<std::string>> result;
        NotificationContent content{
            title, "in 5 minutes", "example.korvu.calendarNudge", {{"eventId", identifier}}, true};
        center->add(identifier, content, [&](std::optional<std::string> error) { result = error; });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        // After a timeout value_or yields the text "no answer", which differs from nullopt, so a
        // missing reply fails here just as a reported error does.
        EXPECT_EQ(result.value_or("no answer"), std::nullopt);
        // This is the last newly assigned id. After a replacement it is unchanged, so it names the
        // notification just added only if that one was new or replaced the newest.
        return fake.next;
    }

    // Declared first and so destroyed last: the center keeps a reference to it as its executor.
    MainLoop loop;
    std::optional<PrivateBus> bus;
    GDBusConnection* client = nullptr;
    GDBusConnection* serviceConnection = nullptr;
    FakeNotificationService fake;
    std::optional<FakeBusObject> object;
    std::shared_ptr<FreedesktopNotifications> center;
    std::vector<NotificationResponse> responses;
};

TEST_F(FreedesktopNotificationsTest, ShowsWithTheCategoryActionsAndReplacesUnderOneIdentifier) {
    startService();
    makeCenter();
    const std::uint32_t first = show("example.korvu.calendarNudge.e1", "Standup");
    ASSERT_EQ(fake.notified.size(), 1u);
    EXPECT_EQ(fake.notified[0].summary, "Standup");
    EXPECT_EQ(fake.notified[0].body, "in 5 minutes");
    EXPECT_EQ(fake.notified[0].replaces, 0u);
    EXPECT_TRUE(fake.notified[0].sound);
    const std::vector<std::string> actions{"default",
                                           "",
                                           "example.korvu.calendarNudge.record",
                                           "Record",
                                           "example.korvu.calendarNudge.join",
                                           "Join"};
    EXPECT_EQ(fake.notified[0].actions, actions);

    // The same request identifier replaces the shown notification; removal closes it.
    show("example.korvu.calendarNudge.e1", "Standup (moved)");
    ASSERT_EQ(fake.notified.size(), 2u);
    // The first show got 42, so the second request must carry 42 as the id to replace.
    EXPECT_EQ(fake.notified[1].replaces, first);
    // The unknown identifier has no id and must cause no call, so exactly one close is expected
    // below.
    center->removeDelivered({"example.korvu.calendarNudge.e1", "never-shown"});
    ASSERT_TRUE(spinUntil([&] { return !fake.closed.empty(); }));
    EXPECT_EQ(fake.closed, std::vector<std::uint32_t>{first});
}

TEST_F(FreedesktopNotificationsTest, AnswersActionsClicksAndDismissalsOnce) {
    startService();
    makeCenter();
    const std::uint32_t recorded = show("example.korvu.calendarNudge.e1", "A");
    const std::uint32_t clicked = show("example.korvu.calendarNudge.e2", "B");
    const std::uint32_t dismissed = show("example.korvu.calendarNudge.e3", "C");

    // One signal and the response it must cause, or nullopt for none. The cases share one center
    // and run in order: the close of the first notification means something only after its action
    // has marked it answered. The three ids are 42, 43 and 44.
    struct Case {
        const char* signal;
        GVariant* parameters;
        std::optional<NotificationResponse> expected;
    };
    const std::string record = "example.korvu.calendarNudge.record";
    std::vector<Case> cases{
        // An action, then the service's close after it: one answer, no dismissal.
        {"ActionInvoked", g_variant_new("(us)", recorded, record.c_str()),
         NotificationResponse{"example.korvu.calendarNudge.e1",
                              record,
                              {{"eventId", "example.korvu.calendarNudge.e1"}}}},
        {"NotificationClosed", g_variant_new("(uu)", recorded, 2u), std::nullopt},
        // An action that is not one of the category's.
        {"ActionInvoked", g_variant_new("(us)", clicked, "rm -rf"), std::nullopt},
        {"ActionInvoked", g_variant_new("(us)", clicked, "default"),
         NotificationResponse{"example.korvu.calendarNudge.e2",
                              std::string(UserNotificationCenter::defaultAction),
                              {{"eventId", "example.korvu.calendarNudge.e2"}}}},
        // Closed by the user: the category asks for dismissals.
        {"NotificationClosed", g_variant_new("(uu)", dismissed, 2u),
         NotificationResponse{"example.korvu.calendarNudge.e3",
                              std::string(UserNotificationCenter::dismissAction),
                              {{"eventId", "example.korvu.calendarNudge.e3"}}}},
        // Not ours.
        {"ActionInvoked", g_variant_new("(us)", 9999u, record.c_str()), std::nullopt},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.signal);
        // Cleared so that front() below belongs to this case and not to an earlier one.
        responses.clear();
        object->emit(c.signal, c.parameters);
        if (c.expected) {
            ASSERT_TRUE(spinUntil([&] { return !responses.empty(); }));
            EXPECT_EQ(responses.front(), *c.expected);
        } else {
            // The condition is never met, so this spins for the full 150 ms and gives an unwanted
            // response time to arrive before its absence is checked.
            spinUntil([] { return false; }, std::chrono::milliseconds(150));
            EXPECT_TRUE(responses.empty());
        }
    }
}

// startService is left out on purpose, so the fake does not own the service name and the Notify
// call ends in an error. The callback must still run, with a message.
TEST_F(FreedesktopNotificationsTest, ReportsANotificationNoServiceShowed) {
    makeCenter();
    std::optional<std::optional<std::string>> result;
    center->add("x", {"t", "b", "", {}, false},
                [&](std::optional<std::string> error) { result = error; });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    // The wait above settled the outer optional; this checks the inner one, the failure text.
    EXPECT_TRUE(result->has_value());
}

} // namespace
} // namespace korvu::platform
