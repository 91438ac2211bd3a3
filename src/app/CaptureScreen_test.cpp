// Screen following inside the capture flow: the recording offers it, its end stops it, and a
// followed screen's log reaches the service beside the audio.
#include "app/ScreenFixtures.h"
#include "app/testing/CaptureHarness.h"
#include "core/image/ImageCodec.h"
#include "platform/screenpicker/FakeContentPicker.h"
#include "platform/screenshot/FakeScreenshotter.h"
#include "screen/ScreenContext.h"
#include "screen/ScreenPickerBridge.h"

#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace korvu::testing {
namespace {

using Phase = screen::ScreenContext::Phase;
namespace fs = std::filesystem;

// The en-deck slides, each shown for two samples.
std::vector<image::Image> slides() {
    std::vector<image::Image> out;
    for (const auto& [name, frames] : ScreenFixtures::sequences())
        if (name == "en-deck")
            for (const ScreenFixtures::Frame& frame : frames)
                out.push_back(
                    image::ImageCodec::decode(ScreenFixtures::draw(frame)).resampled(640, 360));
    return out;
}

// The service's screen routes: what it holds of each meeting's screen log.
struct ScreenRoutes {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::set<std::string> thumbnails;

    explicit ScreenRoutes(service::FakeService& service) {
        using Reply = service::FakeService::Reply;
        using Request = service::FakeService::Request;
        service.route("GET", "/meetings/{id}/screen/upload-state", [this](const Request&) {
            std::lock_guard lock(mutex);
            nlohmann::json held = {
                {"thumbnails", std::vector<std::string>(thumbnails.begin(), thumbnails.end())},
                {"candidates", nlohmann::json::array()}};
            return Reply::json(200, held.dump());
        });
        service.route("POST", "/meetings/{id}/screen/events", [this](const Request& r) {
            std::lock_guard lock(mutex);
            std::istringstream body(r.body);
            for (std::string line; std::getline(body, line);)
                lines.push_back(line);
            return Reply::json(200, "{}");
        });
        service.route("PUT", "/meetings/{id}/screen/thumbnails/{picture}",
                      [this](const Request& r) {
                          std::lock_guard lock(mutex);
                          thumbnails.insert(r.params.at("picture"));
                          return Reply::json(200, "{}");
                      });
    }
    std::set<std::string> eventIds() {
        std::lock_guard lock(mutex);
        std::set<std::string> ids;
        for (const std::string& line : lines)
            ids.insert(nlohmann::json::parse(line).at("id").get<std::string>());
        return ids;
    }
};

// A harness whose delegate follows display 1 of a screen showing the slides.
struct ScreenHarness {
    CaptureHarness h;
    ScreenRoutes routes{h.service};
    std::shared_ptr<platform::FakeScreenshotter> screenshots =
        std::make_shared<platform::FakeScreenshotter>(slides());

    ScreenHarness() {
        platform::PickedContent display;
        display.filter = {platform::ContentFilter::Kind::display, 1, 1280, 720};
        screen::ScreenContext::Ports ports;
        ports.screenshots = screenshots;
        ports.transport = screen::ScreenUploader::transportOver(h.transport);
        ports.api = &h.transport;
        ports.executor = &h.loop;
        ports.uploadExecutor = &h.loop;
        h.delegate->capturePorts->uploadExecutor = &h.loop;
        h.delegate->screenContext = screen::ScreenContext::make(
            nullptr,
            std::make_shared<screen::ScreenPickerBridge>(
                std::make_shared<platform::FakeContentPicker>(display), h.loop),
            [](std::string) {}, ports);
        h.delegate->screenContext->settings.consentShownAt = "2026-09-20T00:00:00Z";
    }
    screen::ScreenContext& screen() { return *h.delegate->screenContext; }
    // Real time for the pipeline's thread and the loopback service, virtual time for the rest.
    void run(std::chrono::milliseconds span) {
        for (auto waited = std::chrono::milliseconds(0); waited < span;
             waited += std::chrono::milliseconds(250)) {
            h.pumpUntil([] { return false; }, std::chrono::milliseconds(2));
            h.loop.advance(std::chrono::milliseconds(250));
        }
    }
    // A recording that follows the screen; its meeting id.
    std::string recordAndFollow() {
        const std::string id = h.newMeetingId();
        h.meetingIds = {id};
        EXPECT_TRUE(h.record());
        screen().requestFollow();
        EXPECT_TRUE(runUntil([&] { return screen().isFollowing(); }));
        return id;
    }
    // No screenshot is taken any more.
    void expectNoMoreCaptures() {
        const std::size_t captures = screenshots->captures().size();
        run(std::chrono::seconds(6)); // past the next sample
        EXPECT_EQ(screenshots->captures().size(), captures);
    }
    bool runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 600 && !done(); ++i)
            run(std::chrono::milliseconds(250));
        return done();
    }
};

TEST(capture_end_to_end, AFollowedScreenReachesTheServiceWithItsPictures) {
    ScreenHarness s;
    const std::string id = s.h.newMeetingId();
    s.h.meetingIds = {id};
    ASSERT_TRUE(s.h.record());
    EXPECT_EQ(s.screen().currentPhase(), Phase::available);
    s.screen().requestFollow();
    ASSERT_TRUE(s.runUntil([&] { return s.screen().isFollowing(); }));
    // Three slides, each shown for two samples.
    ASSERT_TRUE(s.runUntil([&] { return s.screen().slides() >= 3; }));
    s.h.capture->last()->play(std::chrono::seconds(2));
    s.h.drainCaptureQueue();

    s.h.delegate->toggleCapture();
    ASSERT_TRUE(s.runUntil([&] { return !s.h.delegate->captureBusy(); }));
    ASSERT_TRUE(s.h.manifest(id));
    EXPECT_EQ(s.h.manifest(id)->at("state"), "submitted");
    EXPECT_EQ(s.screen().currentPhase(), Phase::none);

    // Every event on disk and its picture are on the service.
    const fs::path folder = s.h.recordings() / id;
    std::set<std::string> onDisk;
    for (const fs::directory_entry& e : fs::directory_iterator(folder / "thumbs"))
        onDisk.insert(e.path().stem().string());
    EXPECT_EQ(onDisk.size(), 3u);
    EXPECT_EQ(s.routes.eventIds(), onDisk);
    std::lock_guard lock(s.routes.mutex);
    EXPECT_EQ(s.routes.thumbnails, onDisk);
    EXPECT_TRUE(fs::exists(folder / "screen-metrics.json"));
}

// A finish that fails once the recording has ended stops following: no screenshot goes into a
// folder that the housekeeping sends and may remove.
TEST(CaptureScreen, AFailedFinishStopsFollowing) {
    ScreenHarness s;
    const std::string id = s.recordAndFollow();
    s.h.capture->last()->play(std::chrono::seconds(1));
    s.h.drainCaptureQueue();
    // The audio upload step fails: the service refuses the recording's audio for good.
    s.h.service.route("POST", "/meetings/" + id + "/audio",
                      service::FakeService::Reply::json(410, R"({"code":"gone"})"));
    s.h.delegate->toggleCapture();
    ASSERT_TRUE(s.runUntil([&] { return !s.h.delegate->captureBusy(); }));
    EXPECT_EQ(s.h.manifest(id)->at("state"), "pending");
    EXPECT_EQ(s.screen().currentPhase(), Phase::none);
    s.expectNoMoreCaptures();
    EXPECT_TRUE(fs::exists(s.h.recordings() / id / "screen-metrics.json"));
}

TEST(CaptureScreen, AnInterruptionAndADiscardEndFollowing) {
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discard" : "interruption");
        ScreenHarness s;
        const std::string id = s.recordAndFollow();
        if (discard)
            s.h.delegate->discardCapture();
        else
            s.h.capture->last()->stopByItself();
        ASSERT_TRUE(s.runUntil(
            [&] { return !s.h.delegate->captureBusy() && !s.h.delegate->isRecording(); }));
        EXPECT_EQ(s.screen().currentPhase(), Phase::none);
        s.expectNoMoreCaptures();
        // An interrupted recording keeps its screen log for the housekeeping.
        EXPECT_EQ(fs::exists(s.h.recordings() / id / "screen-events.jsonl"), !discard);
    }
}

} // namespace
} // namespace korvu::testing
