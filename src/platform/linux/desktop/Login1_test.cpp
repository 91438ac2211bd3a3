/*
 * Runs the activity and the wake source against a fake login manager on a private bus. The fake
 * answers Inhibit with the write end of a pipe and keeps the read end, so a hang-up there shows
 * that the inhibitor was closed. The code under test and the fake use separate connections, so
 * calls and signals really cross the bus. Expected events are awaited with a condition, while
 * events that must not happen are given a fixed time in which to show up. A test that needs the
 * manager calls startManager() first; without it the name has no owner.
 */
#include "core/async/MainLoop.h"
#include "platform/linux/desktop/Login1.h"
#include "platform/linux/testing/PrivateBus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace korvu::platform {
namespace {

using testing::FakeBusObject;
using testing::PrivateBus;
using testing::spinUntil;

// The four strings in and one handle out have to agree with the "(ssss)" and "(h)" that begin()
// uses.
constexpr const char* managerXml = R"XML(
<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/>
  </method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>)XML";

// The far end of an inhibitor pipe: it hangs up once every copy of the inhibitor is closed.
bool hungUp(int fd) {
    // With a timeout of 0 the poll only looks. Nothing is written to these pipes, so it reports no
    // event while a write end is open.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
}

// A login manager on the private bus: each Inhibit gets the write end of a new pipe, whose read
// end it keeps; `delay` holds the answers back until released.
struct FakeLogin1 {
    struct Inhibited {
        std::string what, who, why, mode;
        int readEnd = -1;
    };
    std::vector<Inhibited> inhibited;
    // Runs parallel to `writeEnds`: held[i] is answered with writeEnds[i].
    std::vector<GDBusMethodInvocation*> held;
    bool delay = false;

    ~FakeLogin1() {
        for (auto& i : inhibited)
            if (i.readEnd >= 0)
                ::close(i.readEnd);
    }
    void answer(GDBusMethodInvocation* invocation, int writeEnd) {
        GUnixFDList* list = g_unix_fd_list_new_from_array(&writeEnd, 1); // takes the descriptor
        // The handle 0 is the index of the list's only descriptor.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                                list);
        g_object_unref(list);
    }
    std::vector<int> writeEnds;
    GVariant* handle(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar *what, *who, *why, *mode;
        // "&s" borrows the strings from `parameters`; the push_back below copies them, so they can
        // be checked after the call.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        if (::pipe(ends) != 0)
            return nullptr;
        inhibited.push_back({what, who, why, mode, ends[0]});
        if (delay) {
            held.push_back(invocation);
            writeEnds.push_back(ends[1]);
        } else {
            answer(invocation, ends[1]);
        }
        return nullptr;
    }
    // Answers in order of arrival, then empties both vectors so that a second release() answers
    // nothing twice.
    void release() {
        for (std::size_t i = 0; i < held.size(); ++i)
            answer(held[i], writeEnds[i]);
        held.clear();
        writeEnds.clear();
    }
};

class Login1Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp() at once with both connections null, which is why TearDown()
        // checks them.
        if (!PrivateBus::available())
            GTEST_SKIP() << "no dbus-daemon";
        bus.emplace();
        client = bus->connect();
        serviceConnection = bus->connect();
    }
    void TearDown() override {
        // The object goes first, as it was set up on the service connection released below.
        object.reset();
        if (client)
            g_object_unref(client);
        if (serviceConnection)
            g_object_unref(serviceConnection);
    }
    void startManager() {
        // The object is set up before the name is taken, so a client that sees the name also finds
        // the object behind it.
        object.emplace(
            serviceConnection, login1::path, managerXml,
            [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                return fake.handle(parameters, invocation);
            });
        ASSERT_TRUE(PrivateBus::own(serviceConnection, login1::service));
    }

    // Members are destroyed in reverse order, so the loop outlasts the bus, the fake and the
    // object.
    MainLoop loop;
    std::optional<PrivateBus> bus;
    GDBusConnection* client = nullptr;
    GDBusConnection* serviceConnection = nullptr;
    FakeLogin1 fake;
    std::optional<FakeBusObject> object;
};

TEST_F(Login1Test, AnActivityHoldsTheIdleAndSleepInhibitorUntilItsTokenGoes) {
    startManager();
    auto activity = Login1ProcessActivity::make(client);
    auto token = activity->begin(ProcessActivity::Kind::userInitiated, "recording");
    ASSERT_TRUE(spinUntil([&] { return !fake.inhibited.empty(); }));
    // The reference into the vector stays valid because this test makes only one Inhibit call.
    const auto& call = fake.inhibited.front();
    EXPECT_EQ(call.what, "idle:sleep");
    EXPECT_EQ(call.mode, "block");
    EXPECT_EQ(call.why, "recording");
    EXPECT_EQ(call.who, "Korvu");
    // Held: the manager's descriptor stays open in this process.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(hungUp(call.readEnd));
    token.reset();
    // Checked without turning the loop, because the token's destructor closes the descriptor
    // itself.
    EXPECT_TRUE(hungUp(call.readEnd));
}

TEST_F(Login1Test, ATokenGoneBeforeTheAnswerReleasesTheInhibitorOnArrival) {
    startManager();
    // Keeps the invocation unanswered, so the token can go while the call is still pending.
    fake.delay = true;
    auto activity = Login1ProcessActivity::make(client);
    auto token = activity->begin(ProcessActivity::Kind::userInitiated, "bar preview");
    ASSERT_TRUE(spinUntil([&] { return !fake.held.empty(); }));
    token.reset();
    fake.release();
    // The answer has to travel back to the client, whose callback finds `released` set and closes
    // the descriptor, so the hang-up comes some turns later.
    EXPECT_TRUE(spinUntil([&] { return hungUp(fake.inhibited.front().readEnd); }));
}

TEST_F(Login1Test, WithoutALoginManagerAnActivityIsOnlyItsToken) {
    auto activity = Login1ProcessActivity::make(client);
    auto first = activity->begin(ProcessActivity::Kind::userInitiated, "recording");
    auto second = activity->begin(ProcessActivity::Kind::background, "recording");
    EXPECT_TRUE(first && second);
    // Leaves time for the error replies to the two Inhibit calls to arrive while the activity
    // still lives.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(Login1WakeSource::make(loop, client), nullptr);
}

TEST_F(Login1Test, TheWakeSourceReportsTheResumeAnnouncementWhileSubscribed) {
    startManager();
    auto source = Login1WakeSource::make(loop, client);
    ASSERT_TRUE(source);
    int wakes = 0;
    auto subscription = source->observe([&] { ++wakes; });
    // Subscriptions reach the bus asynchronously: a round trip first.
    g_dbus_connection_flush_sync(client, nullptr, nullptr);
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    // TRUE announces the sleep itself and must not count as a wake.
    object->emit("PrepareForSleep", g_variant_new("(b)", TRUE));
    spinUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(wakes, 0);
    object->emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    ASSERT_TRUE(spinUntil([&] { return wakes == 1; }));
    subscription.reset();
    // The same signal that counted before must leave the counter at 1 now that the subscription is
    // gone.
    object->emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    spinUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(wakes, 1);
}

} // namespace
} // namespace korvu::platform
