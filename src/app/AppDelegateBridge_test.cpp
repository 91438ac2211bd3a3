/*
 * Sends text commands to a launched app delegate as script messages from a web page and checks
 * what comes out of its fakes: scripts run in the page, links opened, folders removed, requests
 * sent, window calls. A fixture builds the ports, launches the delegate and clears the launch's
 * own scripts, so counts start from zero. Tests then send a message, run the event loop until it
 * is idle and compare. Whatever a command needs at launch, such as a capture driver or a failing
 * archive, has to be set before start(), while the fakes can be changed afterwards.
 */
#include "app/AppDelegate.h"
#include "app/CapturePorts.h"
#include "app/HousekeepingPorts.h"
#include "app/ScreenPorts.h"
#include "app/testing/CaptureHarness.h"
#include "app/testing/LaunchFixture.h"
#include "audio/AudioDevices.h"
#include "audio/NativeRecordingArchive.h"
#include "bar/CompanionBar.h"
#include "core/async/TaskHandle.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "platform/accessibility/FakeAccessibility.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/capture/CaptureStream.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/screenpicker/FakeContentPicker.h"
#include "platform/screenshot/FakeScreenshotter.h"
#include "screen/ScreenContext.h"
#include "service/FakeApiTransport.h"

#include <gtest/gtest.h>
#include <thread>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using Event = AppDelegate::CurrentEvent;

// Stands for a running capture stream; the bridge only tests whether one exists.

// A launched delegate whose bridge reaches fakes. Messages come from the workspace's main
// frame unless a test says otherwise.
class Bridge : public testing::LaunchFixture {
protected:
    // The fakes are shared with the delegate, so a test can change them or read them after the
    // ports have been moved away.
    std::shared_ptr<platform::FakeBrowserOpener> links =
        std::make_shared<platform::FakeBrowserOpener>();
    std::shared_ptr<platform::FakePermissions> permissions =
        std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeAccessibility> accessibility =
        std::make_shared<platform::FakeAccessibility>();
    std::shared_ptr<platform::FakeAudioDeviceDirectory> devices =
        std::make_shared<platform::FakeAudioDeviceDirectory>(
            platform::FakeAudioDeviceDirectory::Table{{{1,
                                                        std::vector<std::uint32_t>{1},
                                                        "usb-mic",
                                                        "USB Mic",
                                                        platform::AudioTransportType::usb,
                                                        {}}},
                                                      1,
                                                      std::nullopt});
    // Read through the currentEvent closure at the moment of the call, so a test may set it after
    // start(). None stands for no current event.
    std::optional<Event> event;
    service::FakeApiTransport service; // the settings requests
    service::FakeApiTransport housekeepingService;

    // Off: the page's status is left to what the capture is built on.
    bool bridgeOfItsOwn = true;

    // Builds the ports, launches and drains the loop. Call it once the fixture's switches are set:
    // driver and bridgeOfItsOwn decide here which ports are handed over, and changing them later
    // has no effect on the running delegate.
    void start(bool session = false) {
        withSession = session;
        AppDelegate::Ports p = ports();
        // Screen following picks display 1 of a screen that shows one picture.
        auto screenPorts = std::make_shared<AppDelegate::ScreenPorts>();
        platform::PickedContent display;
        display.filter = {platform::ContentFilter::Kind::display, 1, 1280, 720};
        screenPorts->picker = std::make_shared<platform::FakeContentPicker>(display);
        // The picture is 64 by 36 pixels at four bytes each, so 64 * 36 * 4 = 9216 bytes, each of
        // them 128.
        screenPorts->screenshots =
            std::make_shared<platform::FakeScreenshotter>(std::vector<image::Image>{
                image::Image::fromRGBA(64, 36, std::vector<std::uint8_t>(64 * 36 * 4, 128))});
        screenPorts->uploadExecutor = &loop;
        // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
        // error is therefore raised inside the task, as a failed upload would be, and not as a
        // plain function call.
        screenPorts->transport = [](screen::ScreenUploader::Request) -> Task<http::Bytes> {
            throw Error("Korvu", 503, "offline");
            co_return http::Bytes{};
        };
        p.screen = screenPorts;
        p.bridge.opener = links;
        p.bridge.accessibility = accessibility;
        p.bridge.currentEvent = [this] { return event; };
        p.bridge.api = &service;
        // Without a driver, a start that is refused at once: no microphone.
        permissions->microphoneGranted = false;
        // When skipped, both bridge ports stay as ports() left them, and the same fakes are
        // reachable only through the capture ports below.
        if (bridgeOfItsOwn) {
            p.bridge.permissions = permissions;
            p.bridge.audioDevices = devices;
        }
        // With a driver, the capture ports that ports() supplied are kept. Replacing them here
        // would cut the driver off from the recording it is meant to steer.
        if (!driver) {
            auto capture = std::make_shared<AppDelegate::CapturePorts>();
            capture->permissions = permissions;
            if (!bridgeOfItsOwn)
                capture->devices = devices;
            p.capture = capture;
        }
        // Housekeeping's passes stay off the network.
        p.housekeeping = std::make_shared<AppDelegate::HousekeepingPorts>();
        // Kept apart from the settings fake, so housekeeping's requests do not disturb the counts
        // that tests take from the other one.
        p.housekeeping->transport = &housekeepingService;
        delegate = AppDelegate::create(std::move(p));
        application->setDelegate(delegate);
        application->run();
        loop.runUntilIdle();
        // A session's restoring takes simulated time, which an idle loop does not pass by itself,
        // so the clock is moved on by that latency.
        if (session)
            loop.advance(restoreLatency);
        // Launch may run scripts of its own. Dropping them last lets a test compare the whole list
        // with what its messages caused.
        web->scripts.clear();
    }

    // `mainFrame` none: the port did not fill it in.
    void send(std::string body, std::optional<bool> mainFrame = true,
              std::optional<std::string> scheme = "http",
              std::optional<std::string> host = "127.0.0.1", std::optional<int> port = 3000) {
        // Calls the delegate directly and returns when its handler does. Work that the handler put
        // on the loop is still waiting then, so most tests run the loop before they look at
        // results.
        platform::ScriptMessage message;
        message.name = "korvuCapture";
        message.body = std::move(body);
        // With none the field keeps the value a new ScriptMessage has, which the origin test
        // expects to be refused.
        if (mainFrame)
            message.mainFrame = *mainFrame;
        message.scheme = std::move(scheme);
        message.host = std::move(host);
        message.port = port;
        delegate->didReceiveScriptMessage(message);
    }

    // Counts scripts, not occurrences: one script holding the text twice adds 1.
    std::size_t scriptsContaining(std::string_view text) const {
        return std::count_if(web->scripts.begin(), web->scripts.end(), [&](const std::string& s) {
            return s.find(text) != std::string::npos;
        });
    }
};

TEST_F(Bridge, OnlyTheWorkspacesMainFrameIsHeard) {
    start();
    struct Case {
        const char* what;
        std::optional<bool> mainFrame;
        std::optional<std::string> scheme, host;
        std::optional<int> port;
        bool heard;
    };
    // Rows are variations on the first one, so a refusal points to the part that differs. The
    // scheme in capitals is still heard, while port 0 and a missing port are not taken for 3000.
    const Case cases[] = {
        {"the workspace", true, "http", "127.0.0.1", 3000, true},
        {"host case", true, "HTTP", "127.0.0.1", 3000, true},
        {"an iframe of the workspace", false, "http", "127.0.0.1", 3000, false},
        {"a frame the port did not name", std::nullopt, "http", "127.0.0.1", 3000, false},
        {"another port", true, "http", "127.0.0.1", 3001, false},
        {"the default port", true, "http", "127.0.0.1", 0, false},
        {"no port", true, "http", "127.0.0.1", std::nullopt, false},
        {"another scheme", true, "https", "127.0.0.1", 3000, false},
        {"another host", true, "http", "127.0.0.2", 3000, false},
        {"a look-alike host", true, "http", "127.0.0.1.example.com", 3000, false},
        {"no origin", true, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        web->scripts.clear();
        links->opened.clear();
        // Two commands with different effects, one answering the page and one opening a link, show
        // that the origin decides before either is carried out.
        send("system-status", c.mainFrame, c.scheme, c.host, c.port);
        send("open:https://example.com/a", c.mainFrame, c.scheme, c.host, c.port);
        EXPECT_EQ(scriptsContaining("korvu:system"), c.heard ? 1u : 0u) << c.what;
        EXPECT_EQ(links->opened.size(), c.heard ? 1u : 0u) << c.what;
    }
}

TEST_F(Bridge, TheSystemStatusListsTheDevicesAndThePermissionsInOrder) {
    start();
    // The expected text comes from the same function the status should use, so this test fixes
    // where the list stands in the message and not how a device is written.
    const std::string audio = audio::AudioDevices::json(*devices);
    ASSERT_NE(audio.find("usb-mic"), std::string::npos);
    struct Case {
        bool accessibility;
        platform::MicrophoneAuthorization microphone;
        bool screen;
        const char* permissions;
    };
    using M = platform::MicrophoneAuthorization;
    // Of the microphone's states, authorized alone gives true; notDetermined, denied and
    // restricted all give false. The mixed rows would show two permissions being swapped.
    const Case cases[] = {
        {false, M::notDetermined, false,
         R"("accessibility":false,"microphone":false,"screen":false)"},
        {true, M::authorized, true, R"("accessibility":true,"microphone":true,"screen":true)"},
        {false, M::authorized, true, R"("accessibility":false,"microphone":true,"screen":true)"},
        {true, M::denied, false, R"("accessibility":true,"microphone":false,"screen":false)"},
        {false, M::restricted, true, R"("accessibility":false,"microphone":false,"screen":true)"},
    };
    for (const Case& c : cases) {
        web->scripts.clear();
        // Changed after launch and between messages, so the status has to be read anew for each
        // request. A value remembered from launch would fail from the second row on.
        accessibility->trusted = c.accessibility;
        permissions->microphone = c.microphone;
        permissions->screenCapture = c.screen;
        send("system-status");
        // Comparing the whole list checks three things at once: a single script was run, its keys
        // are in this order and nothing else was reported.
        EXPECT_EQ(web->scripts,
                  std::vector<std::string>{"window.dispatchEvent(new CustomEvent('korvu:system', "
                                           "{detail: {\"audio\":" +
                                           audio + ",\"permissions\":{" + c.permissions + "}}}))"});
    }
    EXPECT_EQ(permissions->microphoneRequests, 0); // asking never prompts
    EXPECT_EQ(permissions->screenCaptureRequests, 0);
}

// Left to the machine, the page's status is built from the capture's own permissions and
// devices: the page cannot say "no microphone" while recording works.
TEST_F(Bridge, WithoutPortsOfItsOwnTheStatusReadsWhatTheCaptureIsBuiltOn) {
    // Has to come before start(), which reads it while filling the ports.
    bridgeOfItsOwn = false;
    start();
    accessibility->trusted = true;
    permissions->microphone = platform::MicrophoneAuthorization::authorized;
    permissions->screenCapture = true;
    send("system-status");
    EXPECT_EQ(web->scripts,
              std::vector<std::string>{
                  "window.dispatchEvent(new CustomEvent('korvu:system', {detail: {\"audio\":" +
                  audio::AudioDevices::json(*devices) +
                  ",\"permissions\":{\"accessibility\":true,\"microphone\":true,\"screen\":"
                  "true}}}))"});
}

TEST_F(Bridge, LinksOpenOutsideOnlyForHttpsWithAHostOrMailWithARecipient) {
    struct Case {
        const char* link;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com/notes?id=1", true},
        {"https://example.com", true},
        {"mailto:someone@example.com", true},
        {"mailto:someone@example.com?subject=Notes", true},
        {"http://example.com", false},
        {"HTTPS://example.com", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"https:///path-only", false},
        {"https:example.com", false},
        {"mailto:", false},
        {"mailto:?subject=x", false},
        {"https://exa mple.com", false},
        {" https://example.com", false},
        {"not a link", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppDelegate::opensOutside(c.link), c.opens) << c.link;

    start();
    // The same table goes through the message path, to show that the handler applies the rule
    // tested above. Of 16 messages 4 should open, unchanged and in the order sent.
    for (const Case& c : cases)
        send(std::string("open:") + c.link);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.opens)
            expected.push_back(c.link);
    EXPECT_EQ(links->opened, expected);
}

TEST_F(Bridge, PrivacyPanesOpenTheirSettingsAnchorOnly) {
    start();
    // Seven names are sent and the first three open a pane. Names are compared exactly, so a
    // capital, a leading space or an empty name opens nothing.
    for (const char* pane :
         {"microphone", "screen", "accessibility", "camera", "Microphone", " screen", ""})
        send(std::string("open-privacy:") + pane);
    EXPECT_EQ(links->opened,
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
              }));
}

TEST(BridgeIds, ForgetRecordingsKeepsTheUuidPiecesInOrderAsWritten) {
    // One id in capitals and one in small letters, so that a change of case in the result would
    // show.
    const std::string a = "0B7E1C52-2D1F-4C1E-9B51-3C4D5E6F7A8B";
    const std::string b = "9f8e7d6c-5b4a-4938-8271-605f4e3d2c1b";
    struct Case {
        std::string text;
        std::vector<std::string> ids;
    };
    // Unparsable pieces are dropped without spoiling their neighbours, and a repeated id stays
    // repeated. The cut one has 35 characters where a UUID's text has 36, and "../" before an id
    // keeps it from ever becoming a folder name.
    const Case cases[] = {
        {a + ",," + b + ",not-a-uuid", {a, b}},
        {"," + b + "," + a + ",", {b, a}},
        {a + "," + a, {a, a}},
        {" " + a + "," + b + " ", {}}, // not trimmed, so neither parses
        {"{" + a + "}", {}},
        {a.substr(0, 35), {}},
        {"../" + a, {}},
        {"", {}},
        {",,,", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppDelegate::recordingIds(c.text), c.ids) << c.text;
}

TEST_F(Bridge, ForgetRecordingsRemovesTheListedFoldersButNeverTheRecordingBeingMade) {
    // Asked for before start(), which otherwise puts in capture ports that refuse the microphone.
    testing::RecordingDriver& driver = driveCapture();
    start();
    const std::string a = "0b7e1c52-2d1f-4c1e-9b51-3c4d5e6f7a8b";
    const std::string b = "9f8e7d6c-5b4a-4938-8271-605f4e3d2c1b";
    const std::string live = "aaaaaaaa-2222-4333-8444-bbbbbbbbcccc";
    for (const std::string& id : {a, b})
        archive->create(id);
    // A start under way (busy, no stream): it waits at the registration, its folder made.
    driver.hold("/native");
    driver.press(live);
    // The live folder must exist before the message is sent; otherwise its survival below would
    // prove nothing.
    ASSERT_TRUE(
        driver.pumpUntil([&] { return std::filesystem::exists(archive->directory(live)); }));
    ASSERT_TRUE(delegate->captureBusy());
    web->scripts.clear(); // the capture flow's own reports

    // Ids are UUID values: the live id written in capitals is the live recording, and b in
    // capitals still names b's folder.
    const auto upper = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        return text;
    };
    // Five pieces: a, an empty one, the live id in capitals, a word that is no UUID, and b in
    // capitals. Two folders should go, a's and b's.
    send("forget-recordings:" + a + ",," + upper(live) + ",nonsense," + upper(b));
    // Removal is not finished when the handler returns, so the test waits for both folders to
    // disappear. Only after that does the live folder still being there mean it was spared.
    ASSERT_TRUE(loop.runUntil([&] {
        return !std::filesystem::exists(archive->directory(a)) &&
               !std::filesystem::exists(archive->directory(b));
    }));
    loop.runUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(archive->directory(live)));

    // While it records it is still kept; once the recording ended, it may go.
    ASSERT_TRUE(driver.release());
    ASSERT_TRUE(delegate->isRecording());
    send("forget-recordings:" + live);
    loop.runUntilIdle();
    // Something that should not happen cannot be waited for. The real pause gives an unwanted
    // removal on another thread time to show, and the loop is drained again after it.
    std::this_thread::sleep_for(50ms);
    loop.runUntilIdle();
    EXPECT_TRUE(std::filesystem::exists(archive->directory(live)));
    // The stream ends without a command from the page, and the test waits until the delegate no
    // longer counts as recording. Sent earlier, the same request would be ignored again.
    driver.capture->last()->stopByItself();
    ASSERT_TRUE(driver.pumpUntil([&] { return !delegate->isRecording(); }));
    web->scripts.clear(); // the interruption's own reports
    send("forget-recordings:" + live);
    EXPECT_TRUE(loop.runUntil([&] { return !std::filesystem::exists(archive->directory(live)); }));
    EXPECT_TRUE(web->scripts.empty()); // the page is told nothing
}

TEST_F(Bridge, CaptureCommandsFollowTheStreamAndTheBusyFlag) {
    testing::RecordingDriver& driver = driveCapture();
    start();
    // "record" while recording, "discard" while the flow is busy and "discard" while nothing
    // records do nothing.
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    // The recording's start has already reported to the page, so the count is compared with this
    // value and not with zero.
    const std::size_t heard = web->scripts.size();
    send("record");
    EXPECT_FALSE(delegate->captureBusy());
    EXPECT_EQ(web->scripts.size(), heard);
    // A discard waiting for the sink's close: busy, the stream still there; a second one does
    // nothing.
    const std::function<void()> release = driver.holdCaptureQueue();
    send("discard");
    loop.runUntilIdle();
    ASSERT_TRUE(delegate->captureBusy());
    ASSERT_TRUE(delegate->isRecording());
    send("discard");
    release();
    ASSERT_TRUE(driver.settle());
    EXPECT_FALSE(delegate->isRecording());
    // Two discards were sent during the recording, but one notice shows that the second started
    // nothing.
    EXPECT_EQ(scriptsContaining(L::t("capture.discarding")), 1u);
    web->scripts.clear();
    send("discard");
    EXPECT_FALSE(delegate->captureBusy());
    EXPECT_TRUE(web->scripts.empty());

    // "record" without a stream starts one (refused here for want of a microphone).
    driver.permissions->microphoneGranted = false;
    const int asked = driver.permissions->microphoneRequests;
    send("record");
    // Checked before the loop runs: the flag is raised inside the handler, so a second command
    // arriving right away already finds the flow busy.
    EXPECT_TRUE(delegate->captureBusy());
    loop.runUntilIdle();
    EXPECT_FALSE(delegate->captureBusy());
    EXPECT_EQ(driver.permissions->microphoneRequests, asked + 1);
    EXPECT_EQ(scriptsContaining(L::t("capture.connecting")), 1u);

    // "Record" and "record " are other texts.
    web->scripts.clear();
    send("Record");
    send("record ");
    send("stop now");
    EXPECT_FALSE(delegate->captureBusy());
    loop.runUntilIdle();
    EXPECT_TRUE(web->scripts.empty());
}

TEST_F(Bridge, StopWithNothingHereOrToRecoverTellsThePage) {
    start();
    // A deletions pass the service does not answer shows the offline notice.
    loop.advance(AppDelegate::deletionInterval);
    ASSERT_EQ(delegate->backgroundNotices(), std::set<std::string>{"capture.offline"});
    send("stop");
    EXPECT_FALSE(delegate->captureBusy());
    loop.runUntilIdle();
    EXPECT_TRUE(delegate->backgroundNotices().empty());
    EXPECT_EQ(delegate->lastReportedMessage(), L::t("capture.notRecordingHere"));
    EXPECT_EQ(delegate->lastReportedState(), AppDelegate::CaptureState::error);
    EXPECT_EQ(scriptsContaining(R"("state":"error")"), 1u);

    // "recover" empties the shown notices too, and reports nothing of its own.
    loop.advance(AppDelegate::deletionInterval);
    // The notice was cleared by "stop", so another interval has to pass before "recover" has
    // something to empty.
    ASSERT_EQ(delegate->backgroundNotices(), std::set<std::string>{"capture.offline"});
    web->scripts.clear();
    send("recover");
    loop.runUntilIdle();
    EXPECT_TRUE(delegate->backgroundNotices().empty());
    EXPECT_EQ(scriptsContaining("capture.notRecordingHere"), 0u);
}

TEST_F(Bridge, ScreenFollowAndScreenStopReachTheScreenContext) {
    // The screen's consent was given earlier: the settings document says when.
    service.setHandler([](const http::Request& r) -> http::Outcome {
        if (r.method == "GET" && r.url.ends_with("/settings"))
            return service::FakeApiTransport::reply(
                200,
                R"({"barEdge":"right","screenContext":{"consentShownAt":"2026-09-20T00:00:00Z"}})");
        return service::FakeApiTransport::reply(200, "{}");
    });
    testing::RecordingDriver& driver = driveCapture();
    start();
    // Sent after the launch but before any recording, so there is no screen context of a recording
    // to receive them, and the page should hear nothing.
    send("screen-follow"); // no recording: nothing to follow
    send("screen-stop");
    loop.runUntilIdle();
    EXPECT_EQ(scriptsContaining("korvu:screen"), 0u);

    // The recording's screen context tells the page its phase.
    const auto lastPhase = [this]() -> std::string {
        // Goes from the newest script backwards and stops at the first screen report, even if that
        // one has no phase; an older phase is not returned in its place.
        for (auto s = web->scripts.rbegin(); s != web->scripts.rend(); ++s)
            if (s->find("korvu:screen") != std::string::npos) {
                const std::size_t at = s->find("\"phase\":\"");
                // The searched text is 9 characters long, so at + 9 is where the value begins, and
                // it runs to the next quote. From "phase":"following" this takes following.
                return at == std::string::npos ? ""
                                               : s->substr(at + 9, s->find('"', at + 9) - at - 9);
            }
        return "";
    };
    ASSERT_TRUE(driver.record(Uuid::random().lowercased()));
    ASSERT_EQ(lastPhase(), "available");
    web->scripts.clear();
    send("screen-stop"); // not following: no toggle into a pick
    loop.runUntilIdle();
    EXPECT_EQ(scriptsContaining("korvu:screen"), 0u);
    EXPECT_FALSE(bar->screenStatus().isFollowing());
    send("screen-follow");
    loop.runUntilIdle();
    EXPECT_EQ(lastPhase(), "following");
    EXPECT_TRUE(bar->screenStatus().isFollowing());
    EXPECT_EQ(scriptsContaining("\"phase\":\"following\""), 1u);
    // Both are sent before the loop runs, so they must take effect in order: the repeated follow
    // adds no second report, and the stop then brings the phase back to available.
    send("screen-follow"); // already following: nothing
    send("screen-stop");
    loop.runUntilIdle();
    EXPECT_EQ(scriptsContaining("\"phase\":\"following\""), 1u);
    EXPECT_EQ(lastPhase(), "available");
    EXPECT_FALSE(bar->screenStatus().isFollowing());
    // Ends the recording and waits for the flow to settle, so that the test does not finish with a
    // capture still running.
    delegate->discardCapture();
    EXPECT_TRUE(driver.settle());
}

TEST_F(Bridge, SettingsChangedFetchesTheSettingsAgain) {
    start();
    // Taken after start(), as the launch may already have sent requests; just the one caused by
    // the message is counted.
    const std::size_t before = service.sentCount();
    send("settings-changed");
    EXPECT_EQ(service.sentCount(), before); // in a task, not inside the handler
    loop.runUntilIdle();
    ASSERT_EQ(service.sentCount(), before + 1);
    EXPECT_EQ(service.sent().back().request.method, "GET");
    EXPECT_TRUE(service.sent().back().request.url.ends_with("/settings"));
}

TEST_F(Bridge, TheWindowIsDraggedOrZoomedOnlyForItsOwnLeftButtonEvents) {
    start();
    std::shared_ptr<platform::Window> main = window;
    auto other = std::make_shared<platform::FakeWindow>();
    struct Case {
        std::optional<Event> event;
        std::optional<std::string> call;
    };
    // The last number tells a drag from a zoom: 1 on a left press drags and 2 zooms. The last
    // three rows are otherwise like the dragging one and differ in the event's type or its window,
    // which shows that both must match.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {Event{Event::Type::leftMouseDown, main, {{10, 10}, 1}}, "drag"},
        {Event{Event::Type::leftMouseDragged, main, {{10, 10}, 1}}, "drag"},
        {Event{Event::Type::leftMouseDown, main, {{10, 10}, 2}}, "zoom"},
        {Event{Event::Type::other, main, {{10, 10}, 1}}, std::nullopt},
        {Event{Event::Type::leftMouseDown, other, {{10, 10}, 1}}, std::nullopt},
        {Event{Event::Type::leftMouseDown, nullptr, {{10, 10}, 1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Emptied for each row, since a call left from the row before would look like this row's
        // result.
        window->calls.clear();
        event = c.event;
        send("drag-window");
        EXPECT_EQ(window->calls,
                  c.call ? std::vector<std::string>{*c.call} : std::vector<std::string>{});
    }
    EXPECT_TRUE(other->calls.empty());
}

TEST_F(Bridge, SessionCommandsReachTheSession) {
    start(true);
    ASSERT_TRUE(session->restored());
    send("sign-in");
    ASSERT_EQ(browser->opened.size(), 1u);
    EXPECT_NE(browser->opened[0].find("desktop/sign-in/google"), std::string::npos);

    // The calendar's connection page gets the interface language percent-encoded.
    transport.setLatency(0ms);
    transport.setHandler([](const http::Request& request) -> http::Outcome {
        if (request.url.find("one-time-token") != std::string::npos)
            return service::FakeApiTransport::reply(200, R"({"token":"t1"})");
        return service::FakeApiTransport::reply(200, R"({"auth":"none"})");
    });
    // The value holds characters that would split or cut a query if they were inserted as they
    // are.
    L::setLanguage("ar&x=1#");
    send("connect-microsoft-calendar");
    loop.runUntilIdle();
    // The language is shared by the whole process. It is put back before the assertions, so a
    // failing one cannot leave it changed for later tests.
    L::setLanguage("en");
    // Through a hand-over page: the token is on no command line.
    EXPECT_EQ(browser->opened.size(), 1u);
    ASSERT_EQ(browser->pageTexts.size(), 1u);
    const std::string& page = browser->pageTexts[0];
    EXPECT_NE(page.find("connect/microsoft-calendar?token=t1&amp;"), std::string::npos) << page;
    // In ar&x=1# the & becomes %26, the = becomes %3D and the # becomes %23. The separator before
    // lang is written &amp; because the address stands in HTML, and the quote after %23 shows that
    // the value ends there.
    EXPECT_NE(page.find("&amp;lang=ar%26x%3D1%23\""), std::string::npos) << page;

    // The calendar's requests went through the same transport, so the count starts after them.
    const std::size_t before = transport.sentCount();
    send("sign-out");
    loop.runUntilIdle();
    EXPECT_GT(transport.sentCount(), before); // the service is told
    EXPECT_EQ(scriptsContaining("korvu:session-changed"), 1u);
}

TEST_F(Bridge, WithoutASessionOrAnArchiveTheirCommandsDoNothing) {
    // Set before start(), so that the delegate is launched without an archive; the two assertions
    // below confirm that both parts are really absent.
    archiveFails = true;
    start(false);
    ASSERT_EQ(session, nullptr);
    ASSERT_EQ(archive, nullptr);
    // Besides commands for the session and the archive, the list has a join with an empty object,
    // a follow without a recording and an unknown word. None may crash, open a page, run a script
    // or send a request.
    for (const char* m : {"sign-in", "sign-out", "session-changed", "connect-calendar",
                          "forget-recordings:0b7e1c52-2d1f-4c1e-9b51-3c4d5e6f7a8b", "join:{}",
                          "screen-follow", "unknown"})
        send(m);
    loop.runUntilIdle();
    EXPECT_TRUE(browser->opened.empty());
    EXPECT_TRUE(links->opened.empty());
    EXPECT_TRUE(web->scripts.empty());
    EXPECT_EQ(transport.sentCount(), 0u);
}

} // namespace
} // namespace korvu
