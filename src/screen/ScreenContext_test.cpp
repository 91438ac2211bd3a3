/*
 * Drives a ScreenContext through whole recordings on a hand-driven loop, with fakes for the bar,
 * the picker, the screenshots, the upload service and the settings service. ContextBench wires
 * these together. A test usually calls begin, requestFollow and pick, or fires the callbacks the
 * fakes hold, then reads the outcome from the phase, the bar's last status, the scripts posted to
 * the page and the files in a temporary folder. Sampling follows the loop's clock, but the
 * pipeline works on a real thread, so waiting for slides needs both pumping the loop and short
 * real sleeps.
 */
#include "core/Error.h"
#include "core/async/Async.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "platform/screenshot/FakeScreenshotter.h"
#include "screen/ScreenContext.h"
#include "screen/testing/ScreenFakes.h"
#include "screen/testing/ScreenPictures.h"
#include "service/FakeApiTransport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace korvu::screen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bar::ScreenBarStatus;
using platform::ContentFilter;
using platform::PickedContent;
using Phase = ScreenContext::Phase;
using testing::FakeScreenBar;
using testing::FakeScreenPicker;

// With an empty name the context has only the id to make a label from: display(7) is followed as
// "Display 7".
PickedContent display(std::uint64_t id, std::string name = {}) {
    PickedContent c;
    c.filter = ContentFilter{ContentFilter::Kind::display, id, 1280, 720};
    c.displayName = std::move(name);
    return c;
}
// Empty arguments are stored as empty strings, which is how the label cases below stand for a
// window without an application name or a title.
PickedContent window(std::string bundleId, std::string app, std::string title) {
    PickedContent c;
    c.filter = ContentFilter{ContentFilter::Kind::window, 77, 1280, 720};
    c.bundleId = std::move(bundleId);
    c.applicationName = std::move(app);
    c.title = std::move(title);
    return c;
}

// Members are destroyed in reverse order, so the bench lets go of the context first, while the
// loop, the api and `posted`, which the context reaches by pointer or reference, still exist.
struct ContextBench {
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-screen-context-"};
    std::shared_ptr<FakeScreenBar> bar = std::make_shared<FakeScreenBar>();
    std::shared_ptr<FakeScreenPicker> picker = std::make_shared<FakeScreenPicker>();
    std::shared_ptr<platform::FakeScreenshotter> screenshots =
        std::make_shared<platform::FakeScreenshotter>();
    testing::FakeScreenService service;
    service::FakeApiTransport api;
    std::vector<std::string> posted;
    std::shared_ptr<ScreenContext> context;

    explicit ContextBench(bool picksDescribed = true) {
        // Twenty different pictures, each in a row of two, make forty samples: enough for the few
        // slides a test waits for.
        std::vector<image::Image> pictures;
        // Each picture twice: a new picture counts once it holds still for two samples.
        for (std::uint32_t seed = 1; seed <= 20; ++seed)
            for (int twice = 0; twice < 2; ++twice)
                pictures.push_back(testing::noise(160, 90, seed));
        screenshots->setPictures(std::move(pictures));
        // Main work and uploads both run on the one loop, so they move only when a test pumps it.
        ScreenContext::Ports ports;
        ports.screenshots = screenshots;
        ports.transport = service.transport();
        ports.api = &api;
        ports.executor = &loop;
        ports.uploadExecutor = &loop;
        ports.picksDescribed = picksDescribed;
        context = ScreenContext::make(
            bar, picker, [this](std::string script) { posted.push_back(std::move(script)); },
            ports);
        // Consent counts as given, so requestFollow goes straight to the picker; the consent tests
        // clear this again.
        context->settings.consentShownAt = "2026-09-20T00:00:00Z";
    }
    // Following is ended and the loop drained while all members are alive, since queued work may
    // still call into the fakes or post to `posted`.
    ~ContextBench() {
        context->audioStopped();
        loop.runUntilIdle();
    }

    fs::path recording(const std::string& name = "M-1") { return folder.path() / name; }
    // The start time is read from the loop's clock, not from the system's.
    void begin(const std::string& meeting = "M-1") {
        context->begin(meeting, recording(meeting), loop.clock().wallNow());
    }
    // The pipeline works on a thread of its own: pumps the loop until `done` or 5 s pass.
    bool eventually(const std::function<bool()>& done, int tries = 1000) {
        // The sleeps set the limit: 1000 tries of 5 ms make 5 s, and the 60 tries slidesReach
        // passes make 300 ms.
        for (int i = 0; i < tries; ++i) {
            loop.runUntilIdle();
            if (done())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Samples every 5 s until `n` slides were recorded (at most ten samples).
    bool slidesReach(std::int64_t n) {
        // The count is checked before the clock moves, so slides already there cost no new sample,
        // and the pipeline's thread gets up to 300 ms for one picture before the next is taken.
        for (int sample = 0; sample < 10; ++sample) {
            if (eventually([&] { return context->slides() >= n; }, 60))
                return true;
            loop.advance(5s);
        }
        return false;
    }
    // A failed ASSERT leaves only this helper, not the test that called it; it keeps an empty
    // callback from being called.
    void pick(PickedContent content) {
        ASSERT_TRUE(picker->onFilter);
        picker->onFilter(std::move(content));
    }
    // Cuts the JSON out of the last script. "{detail: " is 9 characters long, and the last "}))"
    // begins after the object's own closing brace, so that brace stays in. The last script must be
    // a korvu:screen event, as the settings-changed one has no detail.
    nlohmann::json lastDetail() const {
        const std::string& s = posted.back();
        const std::size_t from = s.find("{detail: ") + 9;
        return nlohmann::json::parse(s.substr(from, s.rfind("}))") - from));
    }
    // Each round moves the loop by 50 ms and gives other threads 1 ms of real time. Up to 2000
    // rounds make 100 s on the loop's clock, well past the 30 s finish() may wait. What the task
    // threw comes out of result(), which the discard test relies on.
    template <typename T> T wait(Task<T> task) {
        TaskHandle<T> handle = spawn(loop, std::move(task));
        for (int i = 0; i < 2000 && !handle.isDone(); ++i) {
            loop.advance(50ms);
            std::this_thread::sleep_for(1ms);
        }
        return handle.result();
    }
};

// Walks from none to available, selecting, back to available, following and none, comparing the
// bar, the page or both after each step.
TEST(ScreenContext, PhasesReachTheBarAndThePageOneToOne) {
    ContextBench b;
    b.context->requestFollow(); // no recording: nothing
    EXPECT_EQ(b.picker->requests, 0);
    EXPECT_TRUE(b.posted.empty());

    b.begin();
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::available());
    EXPECT_EQ(b.lastDetail(),
              nlohmann::json::parse(
                  R"({"phase":"available","slides":0,"diagrams":false,"meetingId":"M-1"})"));
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(
        b.posted.back().rfind("window.dispatchEvent(new CustomEvent('korvu:screen', {detail: ", 0),
        0u);

    b.context->requestFollow();
    b.context->requestFollow(); // a second request while the picker is up
    EXPECT_EQ(b.picker->requests, 1);
    EXPECT_EQ(b.picker->excluded, "example.korvu.local");
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::selecting());
    EXPECT_EQ(b.lastDetail()["phase"], "selecting");

    // Cancelling gives back the phase from before the request, and no pipeline exists because one
    // is built only after a pick.
    b.picker->onCancel();
    EXPECT_EQ(b.context->currentPhase(), Phase::available);
    EXPECT_FALSE(b.context->hasPipeline());
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::available());

    b.context->requestFollow();
    b.pick(display(5, "Built-in Display"));
    EXPECT_EQ(b.context->currentPhase(), Phase::following);
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::following(0, false, "Built-in Display"));
    EXPECT_EQ(b.lastDetail()["phase"], "following");

    // The recording is over for the context, so the page gets a null meetingId and the bar is
    // hidden.
    b.context->audioStopped();
    EXPECT_EQ(b.context->currentPhase(), Phase::none);
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::hidden());
    EXPECT_EQ(
        b.lastDetail(),
        nlohmann::json::parse(R"({"phase":"none","slides":0,"diagrams":false,"meetingId":null})"));
    // Phase names are read by exact spelling: a capital F is enough to get no phase.
    EXPECT_TRUE(ScreenContext::phase("sharingEnded") == Phase::sharingEnded);
    EXPECT_FALSE(ScreenContext::phase("Following").has_value());
}

// A picker answer that comes after the selection it belonged to changes nothing.
TEST(ScreenContext, StalePickerAnswersAreIgnored) {
    // Each case ends or replaces the selection of M-1 while its picker answer is still
    // outstanding.
    const std::vector<std::pair<std::string, std::function<void(ContextBench&)>>> cases = {
        {"after the audio stopped", [](ContextBench& b) { b.context->audioStopped(); }},
        {"after a new recording began",
         [](ContextBench& b) {
             // The new recording has a selection of its own open, so the phase is selecting again
             // and the phase alone could not tell the old answer from a new one.
             b.begin("M-2");
             b.context->requestFollow();
         }},
        {"after a discard", [](ContextBench& b) { b.wait(b.context->discard()); }},
    };
    for (const auto& [name, meanwhile] : cases) {
        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(name + (cancel ? ", cancel" : ", filter"));
            ContextBench b;
            b.begin();
            b.context->requestFollow();
            // The callbacks are copied now because a later request may put its own into the
            // picker.
            const ScreenPicking::OnFilter filter = b.picker->onFilter;
            const ScreenPicking::OnCancel stale = b.picker->onCancel;
            meanwhile(b);
            const Phase before = b.context->currentPhase();
            // The number of posts is compared as well, so even announcing the same phase again
            // would fail the test.
            const std::size_t posts = b.posted.size();
            if (cancel)
                stale();
            else
                filter(display(1));
            EXPECT_EQ(b.context->currentPhase(), before);
            EXPECT_EQ(b.posted.size(), posts);
            EXPECT_FALSE(b.context->hasPipeline());
            // No events file in the first recording's folder means that the late pick opened no
            // store there.
            EXPECT_FALSE(fs::exists(b.recording("M-1") / "screen-events.jsonl"));
        }
    }
}

// Follows the consent from the question to the write-back, with a settings service that refuses
// the write.
TEST(ScreenContext, ConsentIsAskedOnceWrittenBackAndOpensThePicker) {
    ContextBench b;
    // Diagrams are on and consent is missing, which makes the next request ask on the bar instead
    // of opening the picker.
    b.context->settings = {true, std::nullopt};
    b.api.answer(500, R"({"error":"down"})");
    b.begin();
    b.context->requestFollow();
    ASSERT_EQ(b.bar->consents, 1);
    EXPECT_EQ(b.picker->requests, 0);
    // "Not now" stores nothing, so the consent stays open.
    b.bar->notNow();
    EXPECT_EQ(b.picker->requests, 0);
    EXPECT_FALSE(b.context->settings.consentShownAt);

    b.loop.advance(90s);
    // This answers the same question as before, without a new requestFollow.
    b.bar->follow();
    // The picker opens without waiting for the service.
    EXPECT_EQ(b.picker->requests, 1);
    ASSERT_TRUE(b.context->settings.consentShownAt);
    const std::string stamp = *b.context->settings.consentShownAt;
    // Twenty characters fit whole seconds in UTC, as in 2026-09-20T00:00:00Z: ten for the date,
    // the T, eight for the time and the Z.
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp.back(), 'Z');
    // The write-back is a task on the loop and goes out only when the loop runs.
    b.loop.runUntilIdle();
    ASSERT_EQ(b.api.sentCount(), 1u);
    const http::Request patch = b.api.sent()[0].request;
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_TRUE(patch.url.ends_with("/settings"));
    // The body carries describeDiagrams next to the stamp, so both settings are sent together.
    EXPECT_EQ(nlohmann::json::parse(std::string(patch.body.begin(), patch.body.end())),
              (nlohmann::json{
                  {"screenContext", {{"describeDiagrams", true}, {"consentShownAt", stamp}}}}));
    // Refused, and the page is told all the same.
    EXPECT_EQ(b.posted.back(), "window.dispatchEvent(new CustomEvent('korvu:settings-changed'))");

    b.picker->onCancel();
    b.context->requestFollow(); // consent given: straight to the picker
    EXPECT_EQ(b.bar->consents, 1);
    EXPECT_EQ(b.picker->requests, 2);
    // The refused write is not tried again: the consent held in `settings` is what decides.
    EXPECT_EQ(b.api.sentCount(), 1u);
}

TEST(ScreenContext, AConsentAnswerOfAnEarlierRequestIsIgnored) {
    for (const bool newRecording : {false, true}) {
        ContextBench b;
        // Clears the consent the bench has set, so that the bar asks.
        b.context->settings = {};
        b.begin();
        b.context->requestFollow();
        const ScreenBar::Callback stale = b.bar->follow;
        if (newRecording)
            b.begin("M-2");
        else
            b.context->audioStopped();
        stale();
        // Drains the loop first, so a write-back started by the old answer would show up in the
        // counts below.
        b.loop.runUntilIdle();
        EXPECT_FALSE(b.context->settings.consentShownAt);
        EXPECT_EQ(b.picker->requests, 0);
        EXPECT_EQ(b.api.sentCount(), 0u);
    }
}

// Checks the label shown for a pick and the mask key drawn from it, first through a whole
// selection and then on maskKey directly.
TEST(ScreenContext, TargetsAndMaskKeysOfThePick) {
    struct Case {
        PickedContent pick;
        bool described;
        std::string target;
        std::optional<std::string> key;
    };
    // A display goes by its name, else by "Display " and its id. A window joins application and
    // title with a colon, uses the one that is there when the other is empty, and falls back to
    // "Selected screen" when both are.
    const Case cases[] = {
        {display(3, "DELL U2720Q"), true, "DELL U2720Q", std::nullopt},
        {display(7), true, "Display 7", std::nullopt},
        {window("us.zoom.xos", "zoom.us", "Zoom Meeting"), true, "zoom.us: Zoom Meeting", "zoom"},
        {window("com.microsoft.teams2", "", "Standup"), true, "Standup", "teams"},
        {window("com.google.Chrome", "Google Chrome", ""), true, "Google Chrome", "meet"},
        {window("org.example.editor", "", ""), true, "Selected screen", std::nullopt},
        // Without a described pick: the plain label and no mask.
        {window("us.zoom.xos", "zoom.us", "Zoom Meeting"), false, "Selected screen", std::nullopt},
        {display(3, "DELL U2720Q"), false, "Selected screen", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Whether picks are described is a port, fixed when the context is made, so each case
        // needs its own bench.
        ContextBench b(c.described);
        b.begin();
        b.context->requestFollow();
        b.pick(c.pick);
        EXPECT_EQ(b.context->followedTarget(), c.target);
        EXPECT_EQ(b.context->application(), c.key);
    }
    // Without a bundle id the title alone gives no key. A Chrome window counts as "meet" when it
    // has no title, while a Teams meeting address in the title turns it into "teams".
    EXPECT_EQ(ScreenContext::maskKey(std::nullopt, "Zoom Meeting"), std::nullopt);
    EXPECT_EQ(ScreenContext::maskKey("com.google.Chrome", std::nullopt), "meet");
    EXPECT_EQ(ScreenContext::maskKey("com.google.Chrome",
                                     "teams.microsoft.com/l/meetup-join/19%3ameeting"),
              "teams");
}

// One recording, followed twice with a stop in between, has to end as one log and one upload.
TEST(ScreenContext, FollowingRecordsSlidesAcrossStopsAndFinishesTheUpload) {
    ContextBench b;
    b.context->settings.describeDiagrams = true;
    b.begin();
    b.context->requestFollow();
    b.pick(display(1));
    ASSERT_TRUE(b.slidesReach(2));
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::following(2, true, "Display 1"));
    // Held here to compare after the second pick that the same uploader goes on.
    const std::shared_ptr<ScreenUploader> uploader = b.context->uploader();

    b.context->toggleFollow(); // the user stops
    EXPECT_EQ(b.context->currentPhase(), Phase::available);
    // At one sample every 5 s, the 20 s that follow would bring new captures if the sampler were
    // still running.
    const std::size_t captures = b.screenshots->captures().size();
    b.loop.advance(20s);
    EXPECT_EQ(b.screenshots->captures().size(), captures);

    // Following again goes through the picker, hence the second pick.
    b.context->toggleFollow(); // and follows again: one log, one uploader, slides go on
    b.pick(display(1));
    EXPECT_EQ(b.context->uploader(), uploader);
    ASSERT_TRUE(b.slidesReach(3));

    b.wait(b.context->finish());
    EXPECT_EQ(b.context->currentPhase(), Phase::none);
    EXPECT_EQ(b.context->uploader(), nullptr);
    // The store writes the metrics file as the last step of closing, so its presence shows that
    // the log was closed.
    EXPECT_TRUE(fs::exists(b.recording() / "screen-metrics.json"));
    std::size_t thumbnails = 0;
    bool events = false;
    for (const ScreenUploader::Request& r : b.service.sent) {
        // Either spelling of the path counts as a thumbnail, and the bool adds 0 or 1.
        thumbnails += r.path.find("/thumbs/") != std::string::npos ||
                      r.path.find("thumbnail") != std::string::npos;
        events = events || r.path.ends_with("/events");
    }
    EXPECT_TRUE(events);
    // At least three, because further slides may have been recorded before finish() closed the
    // log.
    EXPECT_GE(thumbnails, 3u);
}

TEST(ScreenContext, TheThirdCaptureFailureInARowStopsFollowing) {
    ContextBench b;
    const Error gone("Screenshot", 1, "the window is gone");
    // fail, fail, frame, fail, fail: still following; a third failure in a row stops.
    b.screenshots->script({0ms, gone});
    b.screenshots->script({0ms, gone});
    b.screenshots->script({});
    b.screenshots->script({0ms, gone});
    b.screenshots->script({0ms, gone});
    b.screenshots->script({0ms, gone});
    b.begin();
    b.context->requestFollow();
    b.pick(display(1));
    // The first capture comes with the pick, so four ticks make five captures: two failures, a
    // frame that sets the count back to zero, and two failures again. The tick after them brings
    // the sixth capture, the third failure in a row.
    for (int tick = 1; tick <= 4; ++tick)
        b.loop.advance(5s);
    EXPECT_EQ(b.context->currentPhase(), Phase::following);
    EXPECT_TRUE(b.bar->notices.empty());
    b.loop.advance(5s);
    EXPECT_EQ(b.context->currentPhase(), Phase::sharingEnded);
    EXPECT_EQ(b.bar->last(), ScreenBarStatus::ended());
    EXPECT_EQ(b.bar->notices,
              std::vector<std::string>{"Screen following stopped. Still recording audio"});
    // The recording goes on: following can start again.
    b.context->requestFollow();
    EXPECT_EQ(b.context->currentPhase(), Phase::selecting);
}

TEST(ScreenContext, AStoreThatCannotBeOpenedEndsFollowingWithTheNotice) {
    ContextBench b;
    b.begin();
    fs::create_directories(b.recording().parent_path());
    // A plain file takes the recording folder's path, so the store's constructor fails when it
    // creates its thumbnails folder below it.
    Files::writeAtomically(b.recording(), "a file where the folder should be");
    b.context->requestFollow();
    b.pick(display(1));
    EXPECT_EQ(b.context->currentPhase(), Phase::sharingEnded);
    // The failed start leaves no half-built chain behind.
    EXPECT_FALSE(b.context->hasPipeline());
    EXPECT_EQ(b.bar->notices,
              std::vector<std::string>{"Screen following stopped. Still recording audio"});
}

// A new recording stops what an earlier one left following, so no screenshot goes on into a
// folder that is being sent or removed.
TEST(ScreenContext, ANewBeginStopsTheEarlierSampler) {
    ContextBench b;
    b.begin();
    b.context->requestFollow();
    b.pick(display(1));
    b.loop.advance(5s);
    // Nothing stops the first recording beforehand; begin itself has to do it.
    b.begin("M-2");
    EXPECT_EQ(b.context->currentPhase(), Phase::available);
    const std::size_t captures = b.screenshots->captures().size();
    // Long enough for six samples, had the old sampler survived.
    b.loop.advance(30s);
    EXPECT_EQ(b.screenshots->captures().size(), captures);
    // The earlier log was closed too, not just left: the store writes this file on finish.
    EXPECT_TRUE(fs::exists(b.recording("M-1") / "screen-metrics.json"));
}

TEST(ScreenContext, DiscardCancelsTheUploadAndNeverFinishesIt) {
    ContextBench b;
    b.begin();
    b.context->requestFollow();
    b.pick(display(1));
    // Waits for one slide, so there is something to upload when the discard comes.
    ASSERT_TRUE(b.eventually([&] { return b.context->slides() >= 1; }));
    // The context drops its uploader on discard, so the test keeps it to ask for its end
    // afterwards.
    const std::shared_ptr<ScreenUploader> uploader = b.context->uploader();
    b.wait(b.context->discard());
    EXPECT_EQ(b.context->currentPhase(), Phase::none);
    EXPECT_EQ(b.context->uploader(), nullptr);
    // A cancelled upload answers finish() with Cancelled, which wait() passes on.
    EXPECT_THROW(b.wait(uploader->finish()), Cancelled);
}

} // namespace
} // namespace korvu::screen
