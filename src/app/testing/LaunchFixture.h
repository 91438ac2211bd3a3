#pragma once

#include "app/AppDelegate.h"
#include "app/HousekeepingPorts.h"
#include "app/MeetingPorts.h"
#include "app/testing/CaptureHarness.h"
#include "app/testing/LogCapture.h"
#include "audio/NativeRecordingArchive.h"
#include "bar/CompanionBar.h"
#include "bar/EdgeStore.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/async/ManualLoop.h"
#include "core/files/TemporaryFolder.h"
#include "core/http/CookieJar.h"
#include "platform/app/FakeApplication.h"
#include "platform/app/FakeProcessActivity.h"
#include "platform/app/FakeWakeSource.h"
#include "platform/audio/FakeMicrophoneHolders.h"
#include "platform/browser/BrowserWebAuthenticator.h"
#include "platform/browser/FakeBrowserOpener.h"
#include "platform/hotkeys/FakeHotKeyRegistrar.h"
#include "platform/notifications/FakeUserNotificationCenter.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/web/FakeWorkspaceWebView.h"
#include "platform/window/FakeWindow.h"
#include "platform/windows/FakeOnScreenWindows.h"
#include "service/FakeApiTransport.h"
#include "service/SessionController.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvu::testing {

// A delegate on fake ports and virtual time. The session's requests go to an in-process
// transport whose replies take `restoreLatency` of virtual time, so the launch's restore is
// held back until the test advances the clock.
class LaunchFixture : public ::testing::Test {
protected:
    static constexpr std::string_view webOriginText = "http://127.0.0.1:3000";
    static constexpr std::string_view workspace = "http://127.0.0.1:3000/local";

    // The log's lines while the fixture lives.
    LogCapture log;
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    NotificationCenter notifications{loop};
    // The bar's edge writes stay in memory, away from the user's defaults.
    struct EdgeStoreScope {
        std::function<void()> restore = bar::EdgeStore::useTemporaryEdgeStore();
        ~EdgeStoreScope() { restore(); }
    } edgeStore;
    std::shared_ptr<platform::FakeApplication> application =
        std::make_shared<platform::FakeApplication>(loop);
    std::shared_ptr<platform::FakeWindow> window = std::make_shared<platform::FakeWindow>();
    std::shared_ptr<platform::FakeWorkspaceWebView> web =
        std::make_shared<platform::FakeWorkspaceWebView>();
    std::shared_ptr<platform::FakeWakeSource> wake = std::make_shared<platform::FakeWakeSource>();
    std::shared_ptr<platform::FakeProcessActivity> activity =
        std::make_shared<platform::FakeProcessActivity>();
    std::shared_ptr<platform::FakeHotKeyRegistrar> registrar =
        std::make_shared<platform::FakeHotKeyRegistrar>();
    std::shared_ptr<platform::FakeBrowserOpener> browser =
        std::make_shared<platform::FakeBrowserOpener>();
    TemporaryFolder folder{"korvu-launch-"};
    service::FakeApiTransport transport;  // the session's requests
    service::FakeApiTransport serviceApi; // housekeeping and settings requests
    // What the detector tick reads and where reminders go; the holders are read on the loop.
    std::shared_ptr<platform::FakeMicrophoneHolders> holders =
        std::make_shared<platform::FakeMicrophoneHolders>();
    std::shared_ptr<platform::FakeOnScreenWindows> onScreen =
        std::make_shared<platform::FakeOnScreenWindows>();
    std::shared_ptr<platform::FakePermissions> windowPermissions =
        std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeUserNotificationCenter> userNotifications =
        std::make_shared<platform::FakeUserNotificationCenter>();

    // Where the launched delegate's housekeeping sends and runs its work; a test may point its
    // members elsewhere before or after the launch.
    std::shared_ptr<AppDelegate::HousekeepingPorts> housekeeping =
        std::make_shared<AppDelegate::HousekeepingPorts>();

    bool withSession = true;
    bool archiveFails = false;
    std::chrono::milliseconds restoreLatency{5000};
    std::vector<std::string> arguments{"korvu"};
    std::shared_ptr<AppDelegate> delegate;
    // What the launch made from the ports: the session and the companion bar.
    std::shared_ptr<service::SessionController> session;
    std::shared_ptr<bar::CompanionBar> bar;
    std::shared_ptr<audio::NativeRecordingArchive> archive; // none until opened
    // The capture's fake ports, when a test drives recordings (driveCapture()).
    std::optional<RecordingDriver> driver;

    // Records through a RecordingDriver whose ports the launch hands in; before the launch.
    RecordingDriver& driveCapture() {
        if (delegate)
            throw std::logic_error("the capture's ports are handed in at the launch");
        return driver.emplace(delegate, loop, web.get());
    }

    void SetUp() override {
        transport.setHandler([](const http::Request&) -> http::Outcome {
            return service::FakeApiTransport::reply(200, R"({"auth":"none"})");
        });
        // A service with nothing to say: no deletions, default settings.
        serviceApi.setHandler([](const http::Request& r) -> http::Outcome {
            if (r.url.ends_with("/deletions"))
                return service::FakeApiTransport::reply(200, "[]");
            if (r.url.ends_with("/settings"))
                return service::FakeApiTransport::reply(200, "{}");
            return service::FakeApiTransport::reply(404, "{}");
        });
    }

    void TearDown() override {
        driver.reset();
        loop.advance(std::chrono::minutes(2));
        if (delegate)
            delegate->applicationWillTerminate();
        delegate.reset();
        session.reset();
        bar.reset();
        archive.reset();
        loop.runUntilIdle();
    }

    AppDelegate::Ports ports() {
        AppDelegate::Ports p;
        p.executor = &loop;
        p.arguments = arguments;
        p.application = application;
        p.makeWindow = [w = window] { return w; };
        p.makeWebView = [v = web] { return v; };
        p.makeBar = [this] {
            bar = bar::CompanionBar::make();
            return bar;
        };
        p.wake = wake;
        p.activity = activity;
        p.hotKeyRegistrar = registrar;
        if (driver)
            p.capture = driver->ports();
        const auto root = folder.path();
        const bool fails = archiveFails;
        p.openArchive = [this, root, fails]() -> std::shared_ptr<audio::NativeRecordingArchive> {
            if (fails)
                throw Error("POSIX", 13, "Permission denied");
            archive = std::make_shared<audio::NativeRecordingArchive>(root);
            return archive;
        };
        p.webOrigin = *service::OriginURL::parse(webOriginText);
        p.dictationFolder = folder.path() / "Dictations";
        // Dictation's requests (the launch's orphan clean-up) go to the same in-process service.
        p.dictationPorts.session = &serviceApi;
        if (withSession)
            p.makeSession = [this](std::shared_ptr<platform::Window>) {
                transport.setLatency(restoreLatency);
                service::SessionController::Dependencies deps;
                deps.secrets = std::make_shared<platform::FakeSecretStore>();
                deps.browser = browser;
                deps.authenticator = std::make_shared<platform::BrowserWebAuthenticator>(
                    browser, &loop, platform::BrowserWebAuthenticator::defaultLifetime,
                    folder.path() / "handover");
                deps.cookies = std::make_shared<http::CookieJar>();
                deps.transport = &transport;
                deps.apiOrigin = *service::OriginURL::parse("http://127.0.0.1:4318");
                deps.webOrigin = *service::OriginURL::parse(webOriginText);
                deps.notifications = &notifications;
                deps.clock = &loop.clock();
                session = service::SessionController::make(std::move(deps));
                return session;
            };
        return p;
    }

    // The requests of the housekeeping and the settings whose URL holds `part`, with the
    // virtual time each was sent at (from the fixture's start).
    std::vector<std::chrono::milliseconds> sentAt(std::string_view part) const {
        std::vector<std::chrono::milliseconds> at;
        for (const auto& s : serviceApi.sent())
            if (s.request.url.find(part) != std::string::npos)
                at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - start));
        return at;
    }
    const std::chrono::steady_clock::time_point start = loop.clock().monotonicNow();

    // Creates the delegate and runs the launch as the application does.
    std::shared_ptr<AppDelegate> launch() { return launchWith(ports()); }
    std::shared_ptr<AppDelegate> launchWith(AppDelegate::Ports p) {
        housekeeping->transport = &serviceApi;
        p.housekeeping = housekeeping;
        p.bridge.api = &serviceApi;
        auto meetingPorts = std::make_shared<AppDelegate::MeetingPorts>();
        meetingPorts->microphoneHolders = holders;
        meetingPorts->windows = onScreen;
        meetingPorts->permissions = windowPermissions;
        meetingPorts->notifications = userNotifications;
        meetingPorts->holdersExecutor = &loop;
        meetingPorts->calendar = meetings::DayCalendar("UTC");
        p.meetings = meetingPorts;
        delegate = AppDelegate::create(std::move(p));
        application->setDelegate(delegate);
        application->run();
        loop.runUntilIdle();
        return delegate;
    }

    // Launches with no session, so that the workspace loads at once, and finishes that load.
    void launchLoaded() {
        withSession = false;
        launch();
        ASSERT_EQ(web->loads.size(), 1u);
        web->completeLast();
    }
};

} // namespace korvu::testing
