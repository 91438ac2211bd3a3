/*
 * Tests the directory's pure tables without a server, its fallback against an address nobody
 * serves, and its following of changes against a private sound server. The live cases change the
 * server with pactl and poll the directory until its background thread has caught up. A relay on a
 * thread of its own sits between directory and server in one case and withholds the client's
 * requests, so a listing times out while events still arrive. The two live cases share one server:
 * the first must put the default microphone back, and the second, which unloads the microphones,
 * must come last.
 */
#include "core/files/TemporaryFolder.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"
#include "platform/linux/testing/Pactl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pulse/def.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvu::platform::sound {
namespace {

using platform::testing::loadModule;
using platform::testing::pactl;

using Traits = SoundServerDeviceDirectory::Traits;

TEST(SoundServerDeviceTraits, TransportAndDataSourceTable) {
    // Takes the traits by value, so each row alters its own copy and the shared pci base keeps
    // having no port.
    auto port = [](Traits t, std::string name, int type, int available) {
        t.hasPort = true;
        t.portName = std::move(name);
        t.portType = type;
        t.portAvailable = available;
        return t;
    };
    // Positional: bus, api, form factor, device class, hardware. The port fields keep their
    // defaults, hasPort false among them.
    const Traits pci{"pci", "alsa", "internal", "sound", true};
    struct Case {
        const char* name;
        Traits traits;
        AudioTransportType transport;
        std::optional<AudioOutputDataSource> source;
    };
    // The rows pin down precedence: an HDMI port turns a pci device's transport into hdmi, and
    // bluez5 means bluetooth even with an empty bus. Unplugged headphones remain builtIn but their
    // source becomes other. A bus without a transport of its own (firewire) gives other, whereas
    // hardware that states nothing gives unknown.
    const Case cases[] = {
        {"speakers",
         port(pci, "analog-output-speaker", PA_DEVICE_PORT_TYPE_SPEAKER, PA_PORT_AVAILABLE_UNKNOWN),
         AudioTransportType::builtIn, AudioOutputDataSource::internalSpeaker},
        {"headphones plugged",
         port(pci, "analog-output-headphones", PA_DEVICE_PORT_TYPE_HEADPHONES,
              PA_PORT_AVAILABLE_YES),
         AudioTransportType::builtIn, AudioOutputDataSource::headphones},
        {"headphones unplugged",
         port(pci, "analog-output-headphones", PA_DEVICE_PORT_TYPE_HEADPHONES,
              PA_PORT_AVAILABLE_NO),
         AudioTransportType::builtIn, AudioOutputDataSource::other},
        {"hdmi", port(pci, "hdmi-output-0", PA_DEVICE_PORT_TYPE_HDMI, PA_PORT_AVAILABLE_YES),
         AudioTransportType::hdmi, AudioOutputDataSource::other},
        {"usb headset", Traits{"usb", "alsa", "headset", "sound", true}, AudioTransportType::usb,
         std::nullopt},
        {"bluetooth", Traits{"", "bluez5", "headset", "sound", true}, AudioTransportType::bluetooth,
         std::nullopt},
        {"null sink", Traits{"", "", "", "abstract", false}, AudioTransportType::virtualDevice,
         std::nullopt},
        {"firewire", Traits{"firewire", "alsa", "", "sound", true}, AudioTransportType::other,
         std::nullopt},
        {"hardware, nothing said", Traits{"", "", "", "", true}, AudioTransportType::unknown,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The rows share these expectations, so a failure needs the row's name to be traced.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SoundServerDeviceDirectory::transportOf(c.traits), c.transport);
        EXPECT_EQ(SoundServerDeviceDirectory::dataSourceOf(c.traits), c.source);
    }
}

// Who records from a microphone, as the meeting finder knows them: the browsers and meeting
// applications by their ids whichever of their names shows it, others by their first name.
TEST(SoundServerDeviceTraits, MicrophoneHoldersAreNamedAsTheMeetingFinderKnowsThem) {
    // A known application wins over the order of the fields: binary "zoom" gives us.zoom.xos
    // although the id is org.example.recorder. With none known the first non-empty field is taken,
    // so the arecord row, which has no id, yields its binary. Three empty fields yield an empty
    // string.
    struct Case {
        const char* id;
        const char* binary;
        const char* name;
        const char* expected;
    } cases[] = {
        {"", "chrome", "Google Chrome", "com.google.Chrome"},
        {"", "chromium", "Chromium", "com.google.Chrome"},
        {"", "firefox-bin", "Firefox", "org.mozilla.firefox"},
        {"org.example.recorder", "zoom", "ZOOM VoiceEngine", "us.zoom.xos"},
        {"", "teams-for-linux", "", "com.microsoft.teams2"},
        {"org.example.recorder", "recorder", "Recorder", "org.example.recorder"},
        {"", "arecord", "ALSA plug-in [arecord]", "arecord"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary);
        EXPECT_EQ(SoundServerDeviceDirectory::holderApplication(c.id, c.binary, c.name),
                  c.expected);
    }
}

TEST(SoundServerDeviceDirectory, WithoutAServerTheFallbackAnswers) {
    if (std::getenv("KORVU_SOUND_SERVER"))
        GTEST_SKIP() << "a sound server runs";
    // Number 7 must come back unchanged: the 2i + 1 numbering applies to the server's devices, not
    // to the fallback's.
    FakeAudioDeviceDirectory::Table table;
    table.devices.push_back({7, std::vector<std::uint32_t>{1}, "hw:CARD=PCH,DEV=0", "PCH"});
    table.defaultInput = 7;
    // No socket exists at this path, so the connection attempt fails. The last argument replaces
    // any address already set.
    setenv("PULSE_SERVER", "unix:/nonexistent/korvu-no-server", 1);
    SoundServerDeviceDirectory directory(std::make_shared<FakeAudioDeviceDirectory>(table));
    // Later cases in this process must not inherit the dead address.
    unsetenv("PULSE_SERVER");
    EXPECT_FALSE(directory.connected());
    EXPECT_EQ(directory.devices(), (std::vector<AudioDeviceNumber>{7}));
    EXPECT_EQ(directory.defaultInputDevice(), 7u);
    EXPECT_EQ(directory.identity(7), "hw:CARD=PCH,DEV=0");
}

// Polls `done` every 5 ms. It is tried before the clock is read, so it runs at least once and a
// condition already true succeeds whatever the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        // Read after the failed check, so a condition that comes true during the last sleep still
        // counts.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the directory has taken no listing for 300 ms, within 5 s.
bool settled(const SoundServerDeviceDirectory& directory) {
    const auto quiet = std::chrono::milliseconds(300);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count is read before the time: a listing taken between the two shows up as a change in
    // the loop and only lengthens the wait.
    auto generation = directory.generation();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        // Each new listing restarts the quiet spell: with the last one seen at 250 ms, the answer
        // comes at about 550 ms.
        if (const auto g = directory.generation(); g != generation) {
            generation = g;
            since = now;
        } else if (now - since >= quiet) {
            return true;
        }
    }
    // Listings kept coming less than 300 ms apart until the deadline.
    return false;
}

// A relay between clients and the server's socket that can hold back what the clients send, as a
// server too busy to answer in time would: the server's events still reach them.
class HoldingRelay {
public:
    // When the socket cannot be bound or listened on, the thread is not started; callers must
    // check running() before using the address.
    explicit HoldingRelay(std::string server) : server_(std::move(server)) {
        path_ = (folder_.path() / "native").string();
        listener_ = unixSocket();
        sockaddr_un address = addressOf(path_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            return;
        // Started last, since run() uses the listener and the server's path at once.
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before any descriptor is closed, because run() polls and changes fds_
    // without a lock.
    ~HoldingRelay() {
        quit_ = true;
        // Joining a thread that was never started would throw.
        if (thread_.joinable())
            thread_.join();
        for (int fd : fds_)
            ::close(fd);
        ::close(listener_);
    }
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    bool running() const { return thread_.joinable(); }
    std::string address() const { return "unix:" + path_; }
    // Takes effect when the poll list is next built, within about 10 ms on an idle relay. Held
    // bytes are not lost: they wait in the client's socket and are passed on after the release.
    void hold(bool held) { held_ = held; }

private:
    static int unixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    // The copy writes no terminator and stops one byte short of the array, so the zeroed structure
    // supplies the final null.
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        return address;
    }
    // fds_ holds pairs: a client's end at 2i, the server's at 2i + 1.
    void run() {
        while (!quit_) {
            // Built anew each round, as connections come and go and held_ may change. The listener
            // is always entry 0.
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            // Server ends (odd) are always polled, so events flow on. Client ends (even) are left
            // out while held, which also delays noticing that a client has hung up.
            for (std::size_t i = 0; i < fds_.size(); ++i)
                if (i % 2 == 1 || !held_)
                    polled.push_back({fds_[i], POLLIN, 0});
            // The 10 ms limit bounds how late an idle relay notices quit_ or a changed held_.
            if (::poll(polled.data(), polled.size(), 10) <= 0)
                continue;
            if (polled[0].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // Each client gets a server connection of its own, since the protocol's bytes are
                // passed on unread and could not be told apart on a shared one.
                const int server = unixSocket();
                const sockaddr_un address = addressOf(server_);
                if (client >= 0 && server >= 0 &&
                    ::connect(server, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0) {
                    // Client first, then server: the even and odd places depend on this order. The
                    // new pair is polled from the next round.
                    fds_.push_back(client);
                    fds_.push_back(server);
                }
            }
            // Pairs are only noted here and closed after the loop; erasing at once would shift the
            // places in fds_ and leave later poll entries with closed descriptors.
            std::vector<std::size_t> ended; // pairs
            for (std::size_t p = 1; p < polled.size(); ++p) {
                // Hang-ups and errors are reported even though only POLLIN was asked for; the read
                // below then turns them into an ended pair.
                if (!(polled[p].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                // Looked up by descriptor, since poll entries and fds_ do not run in step: with
                // two pairs held, polled[2] is fds_[3].
                const auto at = static_cast<std::size_t>(
                    std::find(fds_.begin(), fds_.end(), polled[p].fd) - fds_.begin());
                char buffer[4096];
                // One read per round; poll has reported the descriptor, so it does not block.
                // Anything beyond 4096 bytes is picked up next round.
                const ssize_t n = ::read(polled[p].fd, buffer, sizeof buffer);
                // Flipping the lowest bit finds the partner: 4 gives 5 and 5 gives 4.
                const int to = fds_[at ^ 1];
                // MSG_NOSIGNAL makes a closed receiver an error result instead of a SIGPIPE that
                // would end the test process.
                if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    ended.push_back(at / 2); // one end has gone: so does the other
            }
            // Both ends of a pair may end in one round and list it twice; closing it twice could
            // hit a descriptor reused elsewhere. Sorting is needed because unique drops only
            // neighbours.
            std::sort(ended.begin(), ended.end());
            ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
            // From the highest pair down, so an erasure does not move those still to go: with
            // pairs 0 and 2 ended, places 4 and 5 go first and pair 0 stays at 0 and 1.
            for (auto pair = ended.rbegin(); pair != ended.rend(); ++pair) {
                ::close(fds_[2 * *pair]);
                ::close(fds_[2 * *pair + 1]);
                fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(2 * *pair),
                           fds_.begin() + static_cast<std::ptrdiff_t>(2 * *pair + 2));
            }
        }
    }

    // Declared first, so it exists before the path is taken from it and is destroyed after the
    // other members.
    TemporaryFolder folder_{"korvu-relay-"};
    std::string server_, path_;
    int listener_ = -1;
    // Used by the relay's thread alone until the destructor has joined it.
    std::vector<int> fds_;
    // Set by the test's thread and read by the relay's.
    std::atomic<bool> held_{false}, quit_{false};
    std::thread thread_;
};

// A listing the server did not answer in time is taken again: no further event need come. Runs
// before the case below, whose recorder's end a few seconds on would be such an event.
TEST(SoundServerDeviceDirectory, FollowsTheServerAfterAListingTimedOut) {
    if (!std::getenv("KORVU_SOUND_SERVER"))
        GTEST_SKIP() << "no private sound server (run under scripts/with-sound-server)";
    const std::string server = std::getenv("PULSE_SERVER");
    // The relay speaks only Unix sockets; the five characters removed below are this prefix.
    ASSERT_EQ(server.rfind("unix:", 0), 0u);
    HoldingRelay relay(server.substr(5));
    ASSERT_TRUE(relay.running());
    setenv("PULSE_SERVER", relay.address().c_str(), 1);
    SoundServerDeviceDirectory directory(nullptr);
    // The directory has connected through the relay by now. The pactl commands below must reach
    // the server directly, or the hold would stop them too.
    setenv("PULSE_SERVER", server.c_str(), 1);
    ASSERT_TRUE(directory.connected());
    // Two microphones of its own: the server's default may be either of them beforehand.
    int modules[2];
    for (int i = 0; i < 2; ++i) {
        modules[i] = loadModule(std::string("module-remap-source source_name=") +
                                (i ? "slow_mic" : "other_mic") + " master=call_sink.monitor");
        ASSERT_GE(modules[i], 0);
    }
    // Compares by identity, as the test does not know the numbers the server's indexes will give.
    const auto isDefault = [&](const char* identity) {
        const auto input = directory.defaultInputDevice();
        return input && directory.identity(*input) == identity;
    };
    // Makes the later switch to slow_mic a real change, whichever microphone was the default
    // before.
    ASSERT_EQ(pactl("set-default-source other_mic"), 0);
    ASSERT_TRUE(eventually([&] { return isDefault("other_mic"); }, std::chrono::seconds(5)));
    // The modules' last events (their streams', the session manager's) have been listed.
    ASSERT_TRUE(settled(directory));

    // The change's one event reaches the directory; its listing gets no answer within its 2 s.
    relay.hold(true);
    ASSERT_EQ(pactl("set-default-source slow_mic"), 0);
    // Outlasts the 2 s limit, so the listing has timed out before the hold ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Still the old default: this shows the hold really kept the new listing from being answered.
    EXPECT_TRUE(isDefault("other_mic"));
    relay.hold(false);
    // Soon, before the server's next events of its own (idle devices suspended after 5 s).
    EXPECT_TRUE(eventually([&] { return isDefault("slow_mic"); }, std::chrono::milliseconds(1500)));
    EXPECT_TRUE(directory.connected());
    // As it was for the next case.
    ASSERT_EQ(pactl("set-default-source virtual_mic"), 0);
    // Unloaded by index: unloading module-remap-source by name would take the server's virtual_mic
    // with it, which the next case needs.
    for (int module : modules)
        EXPECT_EQ(pactl("unload-module " + std::to_string(module)), 0);
    EXPECT_TRUE(eventually([&] { return isDefault("virtual_mic"); }, std::chrono::seconds(5)));
}

// Against the private server of scripts/with-sound-server.
TEST(SoundServerDeviceDirectory, FollowsTheServerWithinASecond) {
    if (!std::getenv("KORVU_SOUND_SERVER"))
        GTEST_SKIP() << "no private sound server (run under scripts/with-sound-server)";
    SoundServerDeviceDirectory directory(nullptr);
    ASSERT_TRUE(directory.connected());
    // Passes a missing device on as nullopt, so the comparison fails instead of dereferencing
    // nothing.
    const auto identityOf = [&](std::optional<AudioDeviceNumber> n) {
        return n ? directory.identity(*n) : std::nullopt;
    };
    EXPECT_EQ(identityOf(directory.defaultInputDevice()), "virtual_mic");
    EXPECT_EQ(identityOf(directory.defaultOutputDevice()), "call_sink");
    const auto mic = directory.deviceForIdentity("virtual_mic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(directory.inputStreamChannels(*mic), (std::vector<std::uint32_t>{1}));
    // The description, as opposed to the identity virtual_mic.
    EXPECT_EQ(directory.name(*mic), "Virtual-microphone");
    EXPECT_EQ(directory.transportType(*mic), AudioTransportType::virtualDevice);
    const auto sink = directory.deviceForIdentity("call_sink");
    ASSERT_TRUE(sink);
    // An empty list, not nullopt: the output is known and has no input streams.
    EXPECT_EQ(directory.inputStreamChannels(*sink), std::vector<std::uint32_t>{});
    // A sink's monitor is no microphone.
    EXPECT_FALSE(directory.deviceForIdentity("call_sink.monitor"));

    const auto second = std::chrono::seconds(1);
    ASSERT_EQ(pactl("load-module module-remap-source source_name=usb_mic "
                    "master=call_sink.monitor channels=2"),
              0);
    ASSERT_TRUE(
        eventually([&] { return directory.deviceForIdentity("usb_mic").has_value(); }, second));
    ASSERT_EQ(pactl("set-default-source usb_mic"), 0);
    // Timed from the server's own answer: its session manager may take a while under load.
    ASSERT_TRUE(eventually(
        [] { return std::system("pactl get-default-source 2>/dev/null | grep -qx usb_mic") == 0; },
        std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return identityOf(directory.defaultInputDevice()) == "usb_mic"; },
                           second));

    // A client recording from it holds the microphone; one recording a monitor does not.
    const std::string record = "timeout 3 parecord --raw -d usb_mic >/dev/null 2>&1 &";
    // The trailing & lets the shell return at once; timeout ends the recorder after 3 s, longer
    // than the 2 s wait for its holder below.
    ASSERT_EQ(std::system(record.c_str()), 0);
    EXPECT_TRUE(eventually(
        [&] {
            auto s = directory.snapshot();
            // The snapshot is empty while no server answers, so it is tested before its holders
            // are.
            return s && !s->holders.empty() && s->holders[0].pid > 0;
        },
        std::chrono::seconds(2)));

    // By name, this unloads every instance of the module, so virtual_mic goes along with usb_mic,
    // as the two checks below expect.
    ASSERT_EQ(pactl("unload-module module-remap-source"), 0);
    EXPECT_TRUE(eventually([&] { return !directory.deviceForIdentity("usb_mic"); }, second));
    EXPECT_TRUE(eventually([&] { return !directory.deviceForIdentity("virtual_mic"); }, second));
}

} // namespace
} // namespace korvu::platform::sound
