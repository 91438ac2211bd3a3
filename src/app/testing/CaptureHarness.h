#pragma once

#include "app/AppDelegate.h"
#include "app/CaptureBar.h"
#include "app/CapturePorts.h"
#include "app/HousekeepingPorts.h"
#include "app/testing/HeldExecutor.h"
#include "audio/NativeRecordingArchive.h"
#include "core/async/ManualLoop.h"
#include "core/http/HttpClient.h"
#include "platform/app/FakeProcessActivity.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"
#include "platform/capture/FakeScreenCapture.h"
#include "platform/displays/FakeShareableContent.h"
#include "platform/media/HostClock.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/web/FakeWorkspaceWebView.h"
#include "service/ApiTransport.h"
#include "service/testing/FakeService.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvu::testing {

// The bar as the capture flow sees it, recording every state it was put in.
class FakeCaptureBar final : public AppDelegate::CaptureBar {
public:
    State current = State::idle;
    bool detectionCard = false;
    std::vector<std::string> applied; // "idle", "connecting", "recording", "attention:<text>"
    std::vector<std::string> notices;

    State state() const override { return current; }
    bool showsDetectionCard() const override { return detectionCard; }
    void applyIdle() override { set(State::idle, "idle"); }
    void applyConnecting() override { set(State::connecting, "connecting"); }
    void applyRecording(AppDelegate::Date) override { set(State::recording, "recording"); }
    void applyAttention(std::string text) override { set(State::attention, "attention:" + text); }
    void notice(std::string text) override { notices.push_back(std::move(text)); }

private:
    void set(State state, std::string name) {
        current = state;
        applied.push_back(std::move(name));
    }
};

// Sends service requests to the loopback fake service, unless `intercept` answers them first
// (an Error outcome is thrown as the transport's failure).
class LoopbackTransport final : public service::ApiTransport {
public:
    explicit LoopbackTransport(std::string origin);
    Task<http::Response> send(http::Request request) override;

    std::function<std::optional<http::Outcome>(const http::Request&)> intercept;

private:
    std::string origin_;
    service::HttpTransport http_;
};

// One page event "korvu:capture" as the page heard it.
struct PageReport {
    std::string state;
    std::string kind;
    std::string message;
    bool startedAt = false;
};

// The application delegate with fake platform ports, the capture flow wired to the loopback
// fake service, an archive in a private folder and the main executor a ManualLoop. The
// delegate is not launched: the test drives the capture flow alone.
class CaptureHarness {
public:
    // `adjust` changes the harness's ports before the delegate is made from them.
    explicit CaptureHarness(
        const std::function<void(CaptureHarness&, AppDelegate::Ports&)>& adjust = {});
    ~CaptureHarness();
    CaptureHarness(const CaptureHarness&) = delete;
    CaptureHarness& operator=(const CaptureHarness&) = delete;

    // Pumps the main loop (in real time, virtual time standing) until `done` holds; answers the
    // page scripts that wait for a result meanwhile.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Pumps until the capture flow is no longer busy.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Record: the toggle, then until the start has ended.
    bool record();
    // Stop: the toggle, then until the finish has ended.
    bool stop();
    // The running stream plays `duration` of audio, the host clock moving with it, and the
    // capture queue handles it.
    void play(std::chrono::milliseconds duration);
    // Waits until the capture queue has handled everything queued so far.
    void drainCaptureQueue();
    // Holds the capture queue back until the returned function is called, or dropped.
    std::function<void()> holdCaptureQueue();

    std::vector<PageReport> reports() const;
    std::optional<PageReport> lastReport() const;
    // Messages of the page events, in order.
    std::vector<std::string> messages() const;
    std::vector<service::FakeService::Request> requests(const std::string& method,
                                                        const std::string& pathSuffix) const;
    std::optional<nlohmann::json> manifest(const std::string& id) const;
    std::filesystem::path recordings() const { return root / "Recordings"; }
    // Recording folders on disk.
    std::vector<std::string> folders() const;
    std::string newMeetingId();

    std::filesystem::path root;
    std::string suite;
    // XDG_CONFIG_HOME before the harness pointed it into `root`: put back at the end, so that
    // nothing written later (libpulse's cookie) makes the removed folder again.
    std::optional<std::string> configHome;
    ManualLoop loop;
    ScopedMainExecutor mainScope{loop};
    // An upload executor a test may hold back; it lives as long as the loop, since uploaders
    // outlive their recordings and post to it until the harness ends.
    HeldExecutor heldUploads{loop};
    service::FakeService service;
    // Shared with the uploaders: a dropped uploader's worker may still send after the harness.
    std::shared_ptr<LoopbackTransport> sharedTransport;
    LoopbackTransport& transport;
    std::shared_ptr<platform::media::FakeHostClock> hostClock =
        std::make_shared<platform::media::FakeHostClock>(1000.0);
    std::shared_ptr<platform::FakePermissions> permissions =
        std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeShareableContent> content =
        std::make_shared<platform::FakeShareableContent>();
    std::shared_ptr<platform::FakeScreenCapture> capture =
        std::make_shared<platform::FakeScreenCapture>(hostClock);
    std::shared_ptr<platform::FakeProcessActivity> activity =
        std::make_shared<platform::FakeProcessActivity>();
    std::shared_ptr<platform::FakeWorkspaceWebView> page =
        std::make_shared<platform::FakeWorkspaceWebView>();
    std::shared_ptr<FakeCaptureBar> bar = std::make_shared<FakeCaptureBar>();
    // Where the capture buffers reach the sink.
    std::shared_ptr<SerialQueue> captureQueue =
        std::make_shared<SerialQueue>("example.korvu.capture");
    // The delegate's capture and housekeeping ports: a test may point their members elsewhere.
    std::shared_ptr<AppDelegate::CapturePorts> capturePorts;
    std::shared_ptr<AppDelegate::HousekeepingPorts> housekeeping =
        std::make_shared<AppDelegate::HousekeepingPorts>();
    std::shared_ptr<audio::NativeRecordingArchive> archive;
    std::shared_ptr<AppDelegate> delegate;
    // The ids "/meetings" hands out, in order; empty: fresh UUIDs.
    std::vector<std::string> meetingIds;
    // Replies of "/meetings" instead of {"id": ...} (status and body), in order.
    std::vector<std::pair<int, std::string>> meetingReplies;
    // Page scripts that wait for a result fail with this error text when set.
    std::optional<std::string> pageScriptError;
};

// Lets a delegate outside the harness (a launch fixture) record through fake capture ports,
// made before the delegate and handed in as its Ports::capture (ports()). The capture flow's
// service requests are answered here (the meeting's creation with the id asked for, every other
// one with {}), audio uploads fail as offline. A held request keeps the flow busy: a start waits
// at the meeting's creation, a finish at its stop.
class RecordingDriver {
public:
    // `delegate`: where the fixture keeps the delegate made with ports(), read at each use;
    // `page`: the delegate's web view, whose scripts that wait for a result are answered.
    RecordingDriver(const std::shared_ptr<AppDelegate>& delegate, ManualLoop& loop,
                    platform::FakeWorkspaceWebView* page);
    // Fails what is still held and lets the flow settle while the delegate is there.
    ~RecordingDriver();
    RecordingDriver(const RecordingDriver&) = delete;
    RecordingDriver& operator=(const RecordingDriver&) = delete;

    // The capture ports to make the delegate with.
    std::shared_ptr<AppDelegate::CapturePorts> ports() const { return ports_; }
    // The meeting the next creation hands out, whoever starts the recording.
    void nextMeeting(const std::string& id);
    // Record pressed for the meeting `id`; nothing pumped.
    void press(const std::string& id);
    // The bodies of the meeting creations so far, in order.
    std::vector<nlohmann::json> created() const;
    // Record pressed; pumps until the recording `id` runs.
    bool record(const std::string& id);
    // Stop pressed; pumps until the flow is no longer busy.
    bool stop();
    // Pumps until the flow is no longer busy, virtual time moving a second a round: a finish
    // waits for the fixture's screen and call logs, whose uploads retry on timers.
    bool settle();
    // Holds the capture queue back until the returned function is called, or dropped.
    std::function<void()> holdCaptureQueue();
    // From now on the flow's service requests whose path ends so (any: "") wait for `release`.
    void hold(std::string pathSuffix = "");
    // Answers the held requests (a failure: as offline) and holds no more; settles.
    bool release(bool fail = false);
    // Pumps until `done` holds, virtual time standing.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The microphone is granted and the screen may be captured unless a test says otherwise.
    std::shared_ptr<platform::FakePermissions> permissions;
    std::shared_ptr<platform::FakeScreenCapture> capture;

private:
    class Answers;
    AppDelegate& delegate() const;
    const std::shared_ptr<AppDelegate>& delegate_;
    platform::FakeWorkspaceWebView* page_;
    ManualLoop& loop_;
    std::shared_ptr<Answers> answers_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<AppDelegate::CapturePorts> ports_;
};

} // namespace korvu::testing
