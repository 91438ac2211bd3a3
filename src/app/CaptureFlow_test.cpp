// The capture flow with fake platform ports against the loopback fake service.
#include "app/CaptureLimits.h"
#include "app/CompanionCaptureBar.h"
#include "app/HousekeepingPorts.h"
#include "app/Recording.h"
#include "app/testing/CaptureHarness.h"
#include "app/testing/HeldExecutor.h"
#include "audio/AudioSink.h"
#include "bar/CompanionBar.h"
#include "core/async/TaskHandle.h"
#include "core/http/HttpError.h"
#include "core/text/L.h"
#include "service/AudioUploader.h"

#include <gtest/gtest.h>

namespace korvu::testing {
namespace {

using State = AppDelegate::CaptureBar::State;

// Returns an owned std::string, so a test can put "attention:" in front of it or compare it with a
// report's message by value.
std::string t(const char* key) {
    return L::t(key);
}

// ---- The start ----

struct EarlyExit {
    // Shown by SCOPED_TRACE when a check fails, since the cases share one loop.
    const char* name;
    // Runs on the finished harness, before Record is pressed. What the delegate takes in at its
    // creation has to be changed through adjust instead.
    std::function<void(CaptureHarness&)> setup;
    // The text key of the message the page must be told last.
    const char* key;
    // How often the flow may ask for the microphone. It is 1 in each case, so the microphone is
    // asked for before the other checks can end the start.
    int microphoneRequests;
    // How often the flow may ask for screen capture. Only the case without the permission expects
    // 1; where it is already granted, no question is put to the user.
    int screenRequests;
    // Changes the ports the delegate is made from.
    std::function<void(CaptureHarness&, AppDelegate::Ports&)> adjust = {};
};

// These starts end before a meeting is created: no request reaches the service, no folder is made
// and no stream is opened. The bar therefore returns to idle instead of keeping an attention text,
// unlike a start that fails at the service.
TEST(CaptureStart, EarlyExitsLeaveNothingBehind) {
    const std::vector<EarlyExit> cases = {
        {"microphone refused", [](CaptureHarness& h) { h.permissions->microphoneGranted = false; },
         "capture.microphone", 1, 0},
        {"screen not allowed", [](CaptureHarness& h) { h.permissions->screenCapture = false; },
         "capture.screen", 1, 1},
        {"no display", [](CaptureHarness& h) { h.content->current.clear(); }, "capture.noDisplay",
         1, 0},
        {"no archive", [](CaptureHarness&) {}, "capture.storage", 1, 0,
         [](CaptureHarness&, AppDelegate::Ports& p) {
             // The port throws instead of answering an archive, as a folder without write
             // permission would. The flow has to turn the exception into the storage message.
             p.openArchive = []() -> std::shared_ptr<audio::NativeRecordingArchive> {
                 throw Error("POSIX", 13, "Permission denied");
             };
         }},
    };
    for (const EarlyExit& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first three cases adjust is empty, and the harness makes its delegate from
        // unchanged ports. A new harness for each case keeps request counts and reports from
        // adding up.
        CaptureHarness h(c.adjust);
        c.setup(h);
        ASSERT_TRUE(h.record());
        ASSERT_TRUE(h.lastReport());
        EXPECT_EQ(h.lastReport()->message, t(c.key));
        EXPECT_EQ(h.lastReport()->state, "error");
        EXPECT_EQ(h.lastReport()->kind, "error");
        EXPECT_EQ(h.permissions->microphoneRequests, c.microphoneRequests);
        EXPECT_EQ(h.permissions->screenCaptureRequests, c.screenRequests);
        // The whole list is compared, so an extra state between connecting and idle fails the test
        // too.
        EXPECT_EQ(h.bar->applied, (std::vector<std::string>{"connecting", "idle"}));
        EXPECT_FALSE(h.delegate->isRecording());
        EXPECT_TRUE(h.folders().empty());
        EXPECT_TRUE(h.service.requests().empty());
        EXPECT_TRUE(h.capture->streams().empty());
    }
}

// A reply without a string id is a failed start, not a silent one.
TEST(CaptureStart, MeetingRepliesWithoutAnIdFail) {
    // The four bodies are an id of the wrong type, an object without an id, a reply that is no
    // object and an id that is null.
    for (const char* body : {R"({"id":5})", "{}", "[]", R"({"id":null})"}) {
        SCOPED_TRACE(body);
        CaptureHarness h;
        // The status is 200, so the failure can only come from reading the body.
        h.meetingReplies = {{200, body}};
        ASSERT_TRUE(h.record());
        EXPECT_EQ(h.lastReport()->message, t("capture.startFailed"));
        // Once the service has been asked, a failed start leaves its attention text on the bar as
        // the last state.
        EXPECT_EQ(h.bar->applied.back(), "attention:" + t("bar.recordFailed"));
        EXPECT_TRUE(h.requests("POST", "/native").empty());
        EXPECT_TRUE(h.folders().empty());
        EXPECT_FALSE(h.delegate->captureBusy());
    }
}

// The body is compared as a whole: a start without a calendar event sends only a title and a mode,
// and an added field, even a null one, would fail here.
TEST(CaptureStart, MeetingBodyWithoutACalendarEvent) {
    CaptureHarness h;
    ASSERT_TRUE(h.record());
    const auto created = h.requests("POST", "/meetings");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(created[0].body),
              nlohmann::json({{"title", "New meeting"}, {"mode", "live"}}));
    EXPECT_EQ(created[0].header("X-Korvu-Client"), "local");
}

// Two failures at the service, told apart for the user: no answer in time reads as being offline,
// an answer with an error status reads as a failed start. Both leave the same attention text on
// the bar and no folder.
TEST(CaptureStart, TimeOutIsOfflineRefusalIsFailure) {
    struct Case {
        std::function<std::optional<http::Outcome>(const http::Request&)> answer;
        const char* key;
    };
    const std::vector<Case> cases = {
        {[](const http::Request&) -> std::optional<http::Outcome> {
             // The outcome holds an error and no response, the way a transport reports a request
             // that got no reply.
             return http::Outcome(http::makeError(http::ErrorCode::timedOut, "timed out"));
         },
         "capture.startOffline"},
        {[](const http::Request&) -> std::optional<http::Outcome> {
             // Here the transport did its work and the outcome holds a response. Only its status
             // makes the start fail.
             http::Response response;
             response.status = 500;
             return http::Outcome(response);
         },
         "capture.startFailed"},
    };
    for (const Case& c : cases) {
        CaptureHarness h;
        // The intercept answers in place of the fake service, and it is set before Record so that
        // the first request of the start already meets it.
        h.transport.intercept = c.answer;
        ASSERT_TRUE(h.record());
        EXPECT_EQ(h.lastReport()->message, t(c.key));
        EXPECT_EQ(h.lastReport()->state, "error");
        EXPECT_EQ(h.bar->applied.back(), "attention:" + t("bar.recordFailed"));
        EXPECT_TRUE(h.folders().empty());
    }
}

// The state a running recording has to be in: stream, activity, manifest, report and page agree.
// Later tests rely on these values, such as the three restarts and the single activity.
TEST(CaptureStart, RecordingRunsWithItsStreamConfiguredAndItsManifest) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    auto stream = h.capture->last();
    ASSERT_TRUE(stream);
    // Compared with a default-constructed configuration, so a change to a default in
    // CaptureConfiguration changes what the flow asks for without failing this line.
    EXPECT_EQ(stream->configuration(), platform::CaptureConfiguration{});
    EXPECT_EQ(stream->outputTypes(),
              (std::vector<platform::media::OutputType>{platform::media::OutputType::audio,
                                                        platform::media::OutputType::microphone}));
    EXPECT_EQ(h.delegate->recording()->id(), id);
    // The full number of stream replacements a recording may use when its microphone stalls.
    // FourMicrophoneStallsGiveThreeReplacements counts it down to 0.
    EXPECT_EQ(h.delegate->recording()->restartsLeft(), 3);
    EXPECT_TRUE(h.delegate->recording()->startedAt());
    EXPECT_TRUE(h.delegate->recording()->watchingLimit());
    // One activity is held for the length of the recording. The finish, discard and interruption
    // tests check that the count returns to 0.
    EXPECT_EQ(h.activity->active(), 1);
    EXPECT_EQ(h.activity->begun.back().reason, "Korvu is recording a meeting");
    const auto manifest = h.manifest(id);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->at("state"), "recording");
    EXPECT_EQ(h.lastReport()->message, t("capture.recording"));
    EXPECT_EQ(h.lastReport()->kind, "success");
    EXPECT_TRUE(h.lastReport()->startedAt);
    // The page was asked to select the meeting.
    EXPECT_EQ(h.page->scripts.back(),
              "window.dispatchEvent(new CustomEvent('korvu:select-meeting', {detail: '" + id +
                  "'}))");
}

// A service that refuses the tracks layout gets mixed audio, while the file on disk keeps both
// tracks. The layout of the upload and that of the file are thus separate values, and code that
// reads the file must not go by the meeting's layout.
TEST(CaptureStart, MixedLayoutStillWritesTracks) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    // The meeting is entered before the recording starts, with no layout yet, so that its refusal
    // of tracks is in place when the start request arrives.
    h.service.addMeeting(id, std::nullopt);
    h.service.setAcceptsTracks(id, false);
    ASSERT_TRUE(h.record());
    EXPECT_EQ(h.delegate->recording()->layout(), audio::AudioLayout::mixed);
    const auto manifest = h.manifest(id);
    ASSERT_TRUE(manifest);
    // The manifest holds both layouts side by side: audioLayout for the file, meetingLayout for
    // what the service accepted.
    EXPECT_EQ(manifest->value("audioLayout", ""), "tracks");
    EXPECT_EQ(manifest->value("meetingLayout", ""), "mixed");
    h.capture->last()->play(std::chrono::seconds(2));
    h.drainCaptureQueue();
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.manifest(id)->at("state"), "submitted");
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting);
    const auto tracks =
        static_cast<std::int64_t>(std::filesystem::file_size(h.recordings() / id / "tracks.pcm"));
    // Mixing two tracks into one halves the bytes. For example, 20 blocks of 6400 bytes are 128000
    // bytes on disk and 64000 bytes at the service.
    EXPECT_EQ(static_cast<std::int64_t>(meeting->audio().size()) * 2, tracks);
}

// The drill is a one-time setting: the start that reads it also removes it, so the recording after
// that one runs normally.
TEST(CaptureStart, MicrophoneDrillActsOnOneRecording) {
    CaptureHarness h;
    // Written before Record, because the start is what reads the setting and passes it on to the
    // sink.
    UserDefaults(h.suite).setBool("KorvuMicrophoneDrill", true);
    ASSERT_TRUE(h.record());
    ASSERT_TRUE(h.delegate->recording()->sink());
    EXPECT_TRUE(h.delegate->recording()->sink()->microphoneDrill);
    // Removed while the drill's own recording still runs, so an end by any route cannot carry it
    // over to the next one.
    EXPECT_FALSE(UserDefaults(h.suite).contains("KorvuMicrophoneDrill"));
    ASSERT_TRUE(h.stop());
    ASSERT_TRUE(h.record());
    EXPECT_FALSE(h.delegate->recording()->sink()->microphoneDrill);
}

// The same problem is told once however often the sink reports it, and the memory of it is cleared
// with the next recording.
TEST(CaptureStart, AProblemIsShownOncePerRecording) {
    CaptureHarness h;
    ASSERT_TRUE(h.record());
    // Counts over all messages since the harness was made. The second recording therefore expects
    // 2: one from the first recording and one of its own.
    auto count = [&] {
        auto all = h.messages();
        return std::count(all.begin(), all.end(), t("capture.audioGap"));
    };
    h.delegate->recording()->sink()->reportError(t("capture.audioGap"));
    h.delegate->recording()->sink()->reportError(t("capture.audioGap"));
    // The condition never holds, so this runs the loop for the full 50 ms. That gives an unwanted
    // second report the time to arrive before the count is checked. Other tests here use the same
    // form to show that nothing happens.
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(h.lastReport()->state, "error");
    ASSERT_TRUE(h.stop());
    ASSERT_TRUE(h.record());
    h.delegate->recording()->sink()->reportError(t("capture.audioGap"));
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 2);
}

// Both presses come without the loop running in between, so the second one meets a start that is
// still under way. It must neither start a second recording nor count as Stop.
TEST(CaptureStart, ADoubleToggleIsIgnored) {
    CaptureHarness h;
    h.delegate->toggleCapture();
    h.delegate->toggleCapture();
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.requests("POST", "/meetings").size(), 1u);
    EXPECT_EQ(h.capture->streams().size(), 1u);
    // Still recording at the end, which shows that the second press was not kept and carried out
    // as a stop later.
    EXPECT_TRUE(h.delegate->isRecording());
}

// The recording runs although the page could not select its meeting.
TEST(CaptureStart, AFailedPageScriptKeepsTheRecording) {
    CaptureHarness h;
    // Makes the page's scripts fail, among them the one that asks the page to select the new
    // meeting.
    h.pageScriptError = "no page";
    ASSERT_TRUE(h.record());
    EXPECT_TRUE(h.delegate->isRecording());
    // The page's failure does not replace the success message either.
    EXPECT_EQ(h.lastReport()->message, t("capture.recording"));
    h.pageScriptError.reset();
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.lastReport()->message, t("capture.saved"));
}

// A stream that cannot start closes the sink it was made for before the failure is told.
TEST(CaptureStart, AFailedStreamClosesTheSink) {
    CaptureHarness h;
    // The hook is given the stream before it is started, so it has to be set before Record is
    // pressed.
    h.capture->prepare = [](platform::FakeCaptureStream& s) {
        s.startFailure = Error("FakeCapture", 9, "no stream");
    };
    ASSERT_TRUE(h.record());
    EXPECT_EQ(h.lastReport()->message, t("capture.startFailed"));
    EXPECT_FALSE(h.delegate->isRecording());
    // After a failed start the recording still holds its sink, which is what lets the test look at
    // it. A discard, by contrast, lets the sink go.
    ASSERT_TRUE(h.delegate->recording()->sink());
    EXPECT_TRUE(h.delegate->recording()->sink()->audio().finished());
}

// A start that fails once its meeting exists leaves nothing open: the meeting is discarded and
// no folder stays marked "recording" for a process that is still alive.
TEST(CaptureStart, AFailureAfterTheMeetingExistsEndsItAsADiscard) {
    // The two cases fail at different steps after the meeting was created, one in the platform's
    // stream and one in a request, and must be cleaned up in the same way.
    struct Case {
        const char* name;
        std::function<void(CaptureHarness&)> arrange;
    };
    const std::vector<Case> cases = {
        {"the stream cannot open",
         [](CaptureHarness& h) {
             h.capture->prepare = [](platform::FakeCaptureStream& s) {
                 s.startFailure = Error("SoundServer", 6, "no sound server answers");
             };
         }},
        {"the registration is refused",
         [](CaptureHarness& h) {
             // Replaces the fake service's answer for the registration of any meeting. The meeting
             // itself has been created by then and has to be discarded.
             h.service.route("POST", "/meetings/{id}/native",
                             service::FakeService::Reply::json(500, "{}"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureHarness h;
        const std::string id = h.newMeetingId();
        h.meetingIds = {id};
        c.arrange(h);
        ASSERT_TRUE(h.record());
        EXPECT_EQ(h.lastReport()->message, t("capture.startFailed"));
        // Exactly one discard request, so the service is left with no meeting waiting for audio
        // and is not asked twice.
        EXPECT_EQ(h.requests("POST", "/meetings/" + id + "/discard").size(), 1u);
        EXPECT_TRUE(h.folders().empty());
        EXPECT_FALSE(h.manifest(id));
        EXPECT_FALSE(h.delegate->isRecording());
        // The next recording runs as if nothing had happened.
        h.capture->prepare = {};
        // A route stays until it is replaced, so the refusal has to be taken back by hand. In the
        // stream case this only sets a working answer again.
        h.service.route("POST", "/meetings/{id}/native",
                        service::FakeService::Reply::json(200, "{}"));
        ASSERT_TRUE(h.record());
        EXPECT_TRUE(h.delegate->isRecording());
        // One folder is left, that of the new recording. A remnant of the failed start would make
        // it two.
        EXPECT_EQ(h.folders().size(), 1u);
    }
}

// ---- The finish ----

// A recording's end sends the same requests in the same order whether the live finish runs it or
// the recoveries pass finishes it from disk after an interruption: the audio, the stop with what
// the service should hold, then the manifest's mark.
TEST(CaptureFinish, TheLiveFinishAndARecoveryEndARecordingAlike) {
    // Chooses how the recording ends; everything before and after that point is shared by the two
    // cases.
    enum class End { liveFinish, recovery };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"live finish", End::liveFinish}, {"recovery", End::recovery}};
    // One list of steps for each case, live finish first, compared once both have run.
    std::vector<std::vector<std::string>> seen;
    std::vector<nlohmann::json> stops;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureHarness h;
        const std::string id = h.newMeetingId();
        h.meetingIds = {id};
        std::vector<std::string> steps;
        AppDelegate::HousekeepingPorts& hk = *h.housekeeping;
        // The housekeeping gets the harness's own transport and upload transport, so the requests
        // of both cases reach the same kind of fake service and can be compared.
        hk.transport = &h.transport;
        hk.audioTransport = h.capturePorts->uploadTransport;
        hk.plainLog = [](std::string_view) {};
        ASSERT_TRUE(h.record());
        h.capture->last()->play(std::chrono::seconds(1));
        h.drainCaptureQueue();
        // Audio may already be uploaded while the recording runs. The index leaves those requests
        // out, so only those sent from the end onwards are looked at.
        const std::size_t before = h.service.requests().size();
        if (c.end == End::liveFinish) {
            ASSERT_TRUE(h.stop());
        } else {
            // The stream ends without Stop, which leaves the manifest pending. That is the state
            // from which the recoveries pass takes the recording up.
            h.capture->last()->stopByItself();
            ASSERT_TRUE(h.pumpUntil([&] { return !h.delegate->isRecording(); }));
            // The pass starts only after the interruption has ended the recording and the delegate
            // is no longer busy; otherwise both would work on the same folder.
            ASSERT_TRUE(h.settle());
            TaskHandle<bool> pass = spawn(h.loop, h.delegate->processRecoveries());
            ASSERT_TRUE(h.pumpUntil([&] { return pass.isDone(); }));
            EXPECT_TRUE(pass.result());
        }
        // The kinds of request after the recording ended, each run of one kind once.
        const std::vector<service::FakeService::Request> all = h.service.requests();
        // Reduces the requests to their kinds and joins neighbours of one kind, because the number
        // of audio requests depends on timing. For example audio, upload-state, audio, stop
        // becomes "audio", "stop". A request of another kind keeps its method and path, so an
        // unexpected one shows up in the comparison.
        for (std::size_t i = before; i < all.size(); ++i) {
            const std::string& path = all[i].path;
            const std::string kind =
                path.ends_with("/stop") ? "stop"
                : path.find("/audio") != std::string::npos || path.ends_with("/upload-state")
                    ? "audio"
                    : all[i].method + " " + path;
            if (steps.empty() || steps.back() != kind)
                steps.push_back(kind);
            // The body holds what the service should have received, so it is kept to compare the
            // values as well as the order.
            if (kind == "stop")
                stops.push_back(nlohmann::json::parse(all[i].body));
        }
        ASSERT_TRUE(h.manifest(id));
        // Read from disk once the end has settled, so the mark stands last in the list in both
        // cases.
        steps.push_back("manifest " + h.manifest(id)->at("state").get<std::string>());
        seen.push_back(steps);
        // One second of audio in blocks of 100 ms gives 10 blocks, numbered 0 to 9, so the next
        // number is 10.
        EXPECT_EQ(h.service.meeting(id)->nextSequence(), 10);
    }
    ASSERT_EQ(seen.size(), 2u);
    // The first case is held against the written order and the second against the first, so a
    // failure tells whether the finish itself changed or the two ways parted.
    EXPECT_EQ(seen[0], (std::vector<std::string>{"audio", "stop", "manifest submitted"}));
    EXPECT_EQ(seen[1], seen[0]);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0], stops[1]);
}

// A stream that refuses to stop may still deliver audio, so the recording is not ended: the
// manifest stays "recording", no stop request goes out, and the next press tries again.
TEST(CaptureFinish, AFailedStreamStopKeepsRecordingUntilTheNextPress) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    // The fake uses this failure for one stop only. The second press below succeeds without the
    // test clearing it.
    h.capture->last()->stopFailure = Error("FakeCapture", 7, "busy");
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.lastReport()->message, t("capture.finishFailed"));
    EXPECT_TRUE(h.delegate->isRecording());
    EXPECT_EQ(h.manifest(id)->at("state"), "recording");
    EXPECT_TRUE(h.requests("POST", "/stop").empty());
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.lastReport()->message, t("capture.saved"));
    EXPECT_EQ(h.manifest(id)->at("state"), "submitted");
}

// Replaces the manifest with a folder, so that the next write of it fails.
void breakManifest(const std::filesystem::path& folder) {
    // Afterwards the manifest can be neither read nor written: its path is a folder with a child
    // in it, which a file cannot replace. This is why the cases that call this function expect no
    // state.
    const auto manifest = folder / audio::NativeRecordingArchive::manifestName;
    std::filesystem::remove(manifest);
    std::filesystem::create_directories(manifest / "blocker");
}

// Each case breaks one step of the finish, listed in the order they run: the pending mark, the
// audio, the stop request, the submitted mark. The last two columns tell how far the finish got.
// In every case the recording is over, the bar is idle and the audio file stays on disk.
TEST(CaptureFinish, FailuresByStep) {
    struct Case {
        const char* name;
        std::function<void(CaptureHarness&, const std::string& id)> arrange;
        const char* key;
        std::optional<std::string> state; // the manifest's afterwards; none: unreadable
        // Whether the stop request went out. It must not when the audio was refused, since the
        // stop would then name bytes the service never received.
        bool stopSent;
    };
    const std::vector<Case> cases = {
        {"pending write",
         [](CaptureHarness& h, const std::string& id) { breakManifest(h.recordings() / id); },
         "capture.storage", std::nullopt, false},
        {"audio upload",
         [](CaptureHarness& h, const std::string& id) {
             // A refusal that belongs to the recording: its audio will not reach the service.
             h.service.route("POST", "/meetings/" + id + "/audio",
                             service::FakeService::Reply::json(410, R"({"code":"gone"})"));
         },
         "capture.recoveryRetry", "pending", false},
        {"stop request",
         [](CaptureHarness& h, const std::string& id) {
             // The stop is sent and refused, so the manifest stays at the pending mark written
             // before it and the recording can be taken up again.
             h.service.route("POST", "/meetings/" + id + "/stop",
                             service::FakeService::Reply::json(500, R"({"code":"x"})"));
         },
         "capture.recoveryRetry", "pending", true},
        {"submitted write",
         [](CaptureHarness& h, const std::string& id) {
             // The folder is copied into the route's handler, which runs later, when the stop
             // request arrives. Breaking the manifest only then lets the pending mark succeed and
             // leaves the submitted mark as the one step that fails.
             const auto folder = h.recordings() / id;
             h.service.route("POST", "/meetings/" + id + "/stop",
                             [folder](const service::FakeService::Request&) {
                                 breakManifest(folder);
                                 return service::FakeService::Reply::json(200, "{}");
                             });
         },
         "capture.recoveryRetry", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureHarness h;
        const std::string id = h.newMeetingId();
        h.meetingIds = {id};
        ASSERT_TRUE(h.record());
        h.capture->last()->play(std::chrono::seconds(1));
        h.drainCaptureQueue();
        // Arranged after the audio was played and taken in, so that the start runs undisturbed and
        // the failure falls into the finish.
        c.arrange(h, id);
        ASSERT_TRUE(h.stop());
        EXPECT_EQ(h.lastReport()->message, t(c.key));
        EXPECT_FALSE(h.delegate->isRecording());
        EXPECT_EQ(h.bar->applied.back(), "idle");
        const auto manifest = h.manifest(id);
        if (c.state) {
            ASSERT_TRUE(manifest);
            EXPECT_EQ(manifest->at("state"), *c.state);
        } else {
            EXPECT_FALSE(manifest);
        }
        EXPECT_EQ(!h.requests("POST", "/meetings/" + id + "/stop").empty(), c.stopSent);
        // The background notice goes with the retry message and with no other. The key is made a
        // std::string because comparing two const char pointers would compare addresses, not text.
        EXPECT_EQ(h.delegate->backgroundNotices().count("capture.recoveryRetry") == 1,
                  std::string(c.key) == "capture.recoveryRetry");
        // Whatever step failed, the audio stays, as it is what a later attempt would send.
        EXPECT_TRUE(std::filesystem::exists(h.recordings() / id / "tracks.pcm"));
    }
}

// A finish that gave up on audio that is no longer on disk hands the recording to the
// housekeeping: its own uploader does not go on asking the service for ever.
TEST(CaptureFinish, AFailedAudioFinishStopsItsUploader) {
    CaptureHarness h;
    h.capturePorts->uploadExecutor = &h.loop; // virtual time for the 30 s wait
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    h.capture->last()->play(std::chrono::seconds(1));
    h.drainCaptureQueue();
    // Audio not yet sent can no longer be read, so the finish waits for an upload that cannot
    // complete.
    std::filesystem::remove(h.recordings() / id / "tracks.pcm");
    h.delegate->toggleCapture();
    // Moves two clocks in turn: 2 ms of real time let the loopback requests be answered, then the
    // loop's virtual clock goes on by 100 ms. A span of 35 s takes 350 rounds, about 0.7 s in
    // reality. One large jump would leave the replies no time to arrive between timers.
    const auto waitVirtually = [&h](std::chrono::seconds span) {
        for (auto waited = std::chrono::milliseconds(0); waited < span;
             waited += std::chrono::milliseconds(100)) {
            h.pumpUntil([] { return false; }, std::chrono::milliseconds(2));
            h.loop.advance(std::chrono::milliseconds(100));
        }
    };
    // Longer than the 30 s for which the finish waits, so that it has given up by the end.
    waitVirtually(std::chrono::seconds(35));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.lastReport()->message, t("capture.recoveryRetry"));
    EXPECT_EQ(h.manifest(id)->at("state"), "pending");
    const std::size_t queries = h.requests("GET", "/meetings/" + id + "/upload-state").size();
    // Shows that the uploader had been asking. Without it, the unchanged count below could also
    // come from an uploader that never ran.
    EXPECT_GT(queries, 0u);
    waitVirtually(std::chrono::seconds(10));
    EXPECT_EQ(h.requests("GET", "/meetings/" + id + "/upload-state").size(), queries);
}

// A wake matters only while something records. It is then told at once, without ending the
// recording, and kept until the finish, whose message says that the computer slept.
TEST(CaptureFinish, AWakeDuringARecordingIsShownAndRemembered) {
    CaptureHarness h;
    h.delegate->wakeNotice(); // nothing records
    EXPECT_TRUE(h.reports().empty());
    ASSERT_TRUE(h.record());
    h.delegate->wakeNotice();
    EXPECT_EQ(h.lastReport()->message, t("capture.slept"));
    EXPECT_EQ(h.lastReport()->state, "recording");
    EXPECT_EQ(h.lastReport()->kind, "error");
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.lastReport()->message, t("capture.savedSlept"));
}

// ---- The discard ----

TEST(CaptureDiscard, Outcomes) {
    // A discard ends the recording whatever fails on the way, so the cases differ only in the
    // message and in whether the folder is gone. The sink is let go and no stop request is sent in
    // any of them.
    struct Case {
        const char* name;
        std::function<void(CaptureHarness&, const std::string& id)> arrange;
        const char* key;
        bool folderGone;
    };
    const std::vector<Case> cases = {
        {"discarded", [](CaptureHarness&, const std::string&) {}, "capture.discarded", true},
        {"stream refuses to stop",
         [](CaptureHarness& h, const std::string&) {
             // A finish would keep recording after this failure. A discard goes on, since the
             // audio is not wanted any more.
             h.capture->last()->stopFailure = Error("FakeCapture", 7, "busy");
         },
         "capture.discarded", true},
        {"request fails",
         [](CaptureHarness& h, const std::string& id) {
             // The folder is removed although the service refused. The user is told of the
             // failure, but no audio stays on this machine for it.
             h.service.route("POST", "/meetings/" + id + "/discard",
                             service::FakeService::Reply::json(500, "{}"));
         },
         "capture.discardFailed", true},
        {"folder cannot be removed",
         [](CaptureHarness& h, const std::string& id) {
             // A link in the folder's place is refused by the archive.
             const auto folder = h.recordings() / id;
             // The real folder is moved aside and a link to it takes its place, so that removal by
             // way of the link is what the archive has to refuse.
             const auto moved = h.root / "elsewhere";
             std::filesystem::rename(folder, moved);
             std::filesystem::create_directory_symlink(moved, folder);
         },
         captureDiscardNotRemovedKey.data(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureHarness h;
        const std::string id = h.newMeetingId();
        h.meetingIds = {id};
        ASSERT_TRUE(h.record());
        h.capture->last()->play(std::chrono::milliseconds(500));
        h.drainCaptureQueue();
        c.arrange(h, id);
        h.delegate->discardCapture();
        h.delegate->discardCapture(); // while busy: nothing
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.lastReport()->message, L::t(c.key));
        // Looks at the entry itself and does not follow a link, so a link left in the folder's
        // place counts as still there.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(h.recordings() / id)),
                  !c.folderGone);
        // Never a manifest that the housekeeping could take up.
        EXPECT_FALSE(h.manifest(id));
        // One request although discardCapture was called twice, and also where another step
        // failed.
        EXPECT_EQ(h.requests("POST", "/meetings/" + id + "/discard").size(), 1u);
        EXPECT_FALSE(h.delegate->isRecording());
        EXPECT_FALSE(h.delegate->recording()->sink());
        EXPECT_EQ(h.bar->applied.back(), "idle");
        EXPECT_EQ(h.activity->active(), 0);
        EXPECT_TRUE(h.requests("POST", "/stop").empty());
    }
}

// The folder goes only once the recording's uploader has taken the cancel: until then its worker
// may still read the folder and rewrite its manifest.
TEST(CaptureDiscard, TheFolderGoesOnlyOnceTheUploaderHasTakenTheCancel) {
    CaptureHarness h;
    // The uploader of this recording has to run on an executor that the test can stop, so it is
    // put into the ports before the recording starts.
    HeldExecutor& uploads = h.heldUploads;
    h.capturePorts->uploadExecutor = &uploads;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    h.play(std::chrono::milliseconds(500));
    // Held only after the audio was played. From here on the uploader cannot take the cancel, as
    // if its worker were busy with the folder.
    uploads.hold();
    h.delegate->discardCapture();
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(std::filesystem::exists(h.recordings() / id));
    // The flow stays busy while it waits, so no new recording can start over a discard that is not
    // complete.
    EXPECT_TRUE(h.delegate->captureBusy());

    uploads.release();
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(std::filesystem::exists(h.recordings() / id));
    EXPECT_EQ(h.lastReport()->message, t("capture.discarded"));
}

// With no recording there is nothing to end: no message, and the flow does not stay busy.
TEST(CaptureDiscard, NothingWithoutARecording) {
    CaptureHarness h;
    h.delegate->discardCapture();
    h.settle();
    EXPECT_TRUE(h.reports().empty());
    EXPECT_FALSE(h.delegate->captureBusy());
}

// ---- The interruption ----

TEST(CaptureInterruption, AStreamThatStopsOnItsOwnKeepsTheAudioForRecovery) {
    CaptureHarness h;
    const std::string first = h.newMeetingId();
    // A second id is needed because Record after the interruption creates a new meeting and does
    // not resume the first.
    const std::string second = h.newMeetingId();
    h.meetingIds = {first, second};
    ASSERT_TRUE(h.record());
    auto stream = h.capture->last();
    stream->play(std::chrono::seconds(1));
    stream->stopByItself();
    ASSERT_TRUE(h.pumpUntil([&] { return !h.delegate->isRecording(); }));
    // The report can come after the recording has ended, so the loop runs until it is there. The
    // check below tells whether it came.
    h.pumpUntil([&] { return h.lastReport()->message == t("capture.interrupted"); });
    EXPECT_EQ(h.lastReport()->message, t("capture.interrupted"));
    EXPECT_EQ(h.lastReport()->state, "error");
    EXPECT_EQ(h.bar->applied.back(), "attention:" + t("capture.interrupted"));
    // Pending is the mark that hands the audio to the recoveries pass. No stop request is sent
    // here, as that pass sends it after the audio.
    EXPECT_EQ(h.manifest(first)->at("state"), "pending");
    EXPECT_TRUE(h.delegate->recording()->sink()->audio().finished());
    EXPECT_EQ(h.activity->active(), 0);
    EXPECT_TRUE(h.requests("POST", "/stop").empty());

    // Record starts a new meeting at once.
    ASSERT_TRUE(h.record());
    EXPECT_EQ(h.delegate->recording()->id(), second);
    EXPECT_EQ(h.requests("POST", "/meetings").size(), 2u);
    EXPECT_TRUE(h.delegate->isRecording());
}

// A stop counts only if it comes from the recording's current stream. The test makes three
// streams: the finished recording's, the second recording's first one, and its replacement.
// Reports from the first two must leave everything as it is.
TEST(CaptureInterruption, StaleAndRetiredStreamsChangeNothing) {
    CaptureHarness h;
    const std::string first = h.newMeetingId();
    h.meetingIds = {first};
    ASSERT_TRUE(h.record());
    ASSERT_TRUE(h.stop());
    ASSERT_EQ(h.manifest(first)->at("state"), "submitted");
    ASSERT_TRUE(h.record());
    // A microphone stall replaces the second recording's stream: the first one is retired.
    const auto retired = h.capture->last();
    h.delegate->microphoneChanged(audio::MicrophoneWatchdog::Event::stalled, 10, 0);
    ASSERT_TRUE(h.pumpUntil(
        [&] { return h.capture->streams().size() == 3u && !h.delegate->captureBusy(); }));
    const auto current = h.capture->last();
    ASSERT_EQ(h.delegate->recording()->stream(), current.get());
    // Counted once the replacement is done, so that a message from the replacement is not taken
    // for one caused by the late stops.
    const std::size_t heard = h.reports().size();

    // The finished recording's stream, then the retired one, report a stop of their own.
    h.delegate->streamDidStop(h.capture->streams().front());
    h.delegate->streamDidStop(retired);
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(h.manifest(first)->at("state"), "submitted");
    EXPECT_EQ(h.delegate->recording()->stream(), current.get());
    EXPECT_EQ(h.reports().size(), heard);
    // An open sink shows that the current recording still takes audio; a late stop treated as an
    // interruption would have closed it.
    EXPECT_FALSE(h.delegate->recording()->sink()->audio().finished());
}

// An interruption while the finish waits for the sink's close: the sink closes once, both count
// the same blocks and the recording still ends submitted.
TEST(CaptureInterruption, WhileAFinishWaitsTheSinkClosesOnce) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    auto stream = h.capture->last();
    stream->play(std::chrono::seconds(2));
    // Hold the capture queue so that the finish's close waits behind it.
    const std::function<void()> release = h.holdCaptureQueue();
    stream->stopFailure.reset();
    h.delegate->toggleCapture();
    // Once the stream has stopped, the finish goes on to the sink's close, which waits behind the
    // held queue.
    h.pumpUntil([&] { return !stream->running(); });
    // The platform reports the stream's stop as well, while the finish waits.
    h.delegate->streamDidStop(stream);
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(30));
    release();
    ASSERT_TRUE(h.settle(std::chrono::seconds(40)));
    EXPECT_EQ(h.manifest(id)->at("state"), "submitted");
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting);
    // The stop names as many bytes as the service holds. Closing the sink twice, or counting
    // before the last block was written, would make the two differ.
    EXPECT_EQ(meeting->expectedBytes, meeting->trackBytes());
    // Two seconds are 20 blocks of 100 ms. The lower bound of 19 leaves room for one block at the
    // edge.
    EXPECT_GE(meeting->nextSequence(), 19);
    EXPECT_EQ(h.lastReport()->message, t("capture.saved"));
}

// A stall replaced the stream while the interruption of the old one waited for the sink's close:
// that sink is closed, so the recording ends as interrupted and the replacement stops.
TEST(CaptureInterruption, AReplacementMadeWhileTheSinkClosesEndsToo) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    ASSERT_TRUE(h.record());
    auto first = h.capture->last();
    first->play(std::chrono::seconds(1));
    // With the queue held, the interruption begun below cannot finish its close, which opens the
    // gap in which the stall arrives.
    const std::function<void()> release = h.holdCaptureQueue();
    first->stopByItself();
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    h.delegate->microphoneChanged(audio::MicrophoneWatchdog::Event::stalled, 10, 0);
    // Two streams and no longer busy: the replacement is complete while the old stream's
    // interruption is still waiting.
    h.pumpUntil([&] { return h.capture->streams().size() == 2u && !h.delegate->captureBusy(); });
    release();
    ASSERT_TRUE(h.pumpUntil([&] {
        return h.lastReport()->message == t("capture.interrupted") && !h.delegate->captureBusy();
    }));
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_FALSE(h.delegate->isRecording());
    EXPECT_FALSE(h.delegate->recording()->startedAt());
    EXPECT_EQ(h.manifest(id)->at("state"), "pending");
    // Includes the replacement, which would otherwise go on capturing into a closed sink.
    for (const auto& stream : h.capture->streams())
        EXPECT_FALSE(stream->running());
    EXPECT_EQ(h.activity->active(), 0);
}

// Stop pressed while an interruption ends the recording: the recording is over and the press
// starts no new one the user did not ask for.
TEST(CaptureInterruption, AStopPressedAsTheStreamStopsStartsNothing) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    // The second id is there so that a recording started by mistake would succeed and be seen as a
    // second meeting.
    h.meetingIds = {id, h.newMeetingId()};
    ASSERT_TRUE(h.record());
    auto stream = h.capture->last();
    stream->play(std::chrono::seconds(1));
    // Hold the capture queue so that the interruption waits for the sink's close.
    const std::function<void()> release = h.holdCaptureQueue();
    stream->stopByItself();
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    release();
    h.drainCaptureQueue(); // the close is done; the interruption resumes next
    // The moment under test: the sink is closed, but the interruption has not resumed on the main
    // loop, so the delegate still counts as recording.
    ASSERT_TRUE(h.delegate->isRecording());
    h.delegate->toggleCapture(); // Stop, as the bar still shows the recording
    ASSERT_TRUE(h.settle());
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_FALSE(h.delegate->isRecording());
    EXPECT_FALSE(h.delegate->captureBusy());
    // One meeting and one stream in all, so the press was taken as a stop and not carried over
    // into a new start.
    EXPECT_EQ(h.requests("POST", "/meetings").size(), 1u);
    EXPECT_EQ(h.capture->streams().size(), 1u);
    EXPECT_EQ(h.manifest(id)->at("state"), "pending");
    EXPECT_EQ(h.lastReport()->message, t("capture.interrupted"));
}

// An interrupted recording's own uploader goes on sending while the network is down. Once its
// folder is forgotten or removed by a deletion order, nothing is left for it to send: it stops
// instead of asking the service every second until the next recording.
TEST(CaptureInterruption, ARemovedInterruptedRecordingStopsItsUploader) {
    struct Case {
        const char* name;
        std::function<void(CaptureHarness&, const std::string& id)> remove;
    };
    const std::vector<Case> cases = {
        {"forgotten by the page",
         [](CaptureHarness& h, const std::string& id) { h.delegate->forgetRecordings(id); }},
        {"ordered deleted by the service",
         [](CaptureHarness& h, const std::string& id) {
             // The service answers any device's query with one order that names this recording by
             // both ids.
             h.service.route(
                 "GET", "/devices/{id}/deletions",
                 service::FakeService::Reply::json(
                     200,
                     nlohmann::json::array({{{"meetingId", id}, {"recordingId", id}}}).dump()));
             h.service.route("POST", "/meetings/{id}/deletion-ack",
                             service::FakeService::Reply::json(200, "{}"));
             // Needed in this case alone, since the deletion order is fetched and acknowledged
             // through the housekeeping's transport.
             h.housekeeping->transport = &h.transport;
             // The handle is not kept. The loop below waits on deletionsRunning instead, which
             // also works for the case without a deletion pass.
             spawn(h.loop, h.delegate->processDeletions());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool offline = true; // outlives the harness, whose uploads read it
        CaptureHarness h;
        h.capturePorts->uploadExecutor = &h.loop; // virtual time for the retries
        const std::string id = h.newMeetingId();
        h.meetingIds = {id};
        ASSERT_TRUE(h.record());
        // Set after the start, so the meeting exists. Only audio requests fail; an empty optional
        // lets the others through, so the uploader's state queries reach the service and can be
        // counted.
        h.transport.intercept = [&offline](const http::Request& r) -> std::optional<http::Outcome> {
            if (offline && r.url.find("/audio") != std::string::npos)
                return http::Outcome(Error(std::string(http::errorDomain), -1009, "offline"));
            return std::nullopt;
        };
        h.play(std::chrono::seconds(1));
        h.capture->last()->stopByItself();
        ASSERT_TRUE(
            h.pumpUntil([&] { return h.lastReport()->message == t("capture.interrupted"); }));
        c.remove(h, id);
        ASSERT_TRUE(
            h.pumpUntil([&] { return h.folders().empty() && !h.delegate->deletionsRunning(); }));
        // The network is back before counting, so silence from here on means a stopped uploader
        // and not a failing one.
        offline = false;
        const auto waitVirtually = [&h](std::chrono::seconds span) {
            for (auto waited = std::chrono::milliseconds(0); waited < span;
                 waited += std::chrono::milliseconds(100)) {
                h.pumpUntil([] { return false; }, std::chrono::milliseconds(2));
                h.loop.advance(std::chrono::milliseconds(100));
            }
        };
        // Lets requests already on their way arrive before the count is taken. An uploader asking
        // every second would add about five more in the 5 s that follow.
        waitVirtually(std::chrono::seconds(3));
        const std::size_t queries = h.requests("GET", "/meetings/" + id + "/upload-state").size();
        waitVirtually(std::chrono::seconds(5));
        EXPECT_EQ(h.requests("GET", "/meetings/" + id + "/upload-state").size(), queries);
        EXPECT_TRUE(h.folders().empty());
    }
}

// ---- The recording watch ----

TEST(CaptureWatch, FourMicrophoneStallsGiveThreeReplacements) {
    // A stall replaces the stream but keeps the sink, so the recording goes on in the same file.
    // After three replacements the fourth stall is only told to the user, and the recording
    // continues without a microphone.
    CaptureHarness h;
    ASSERT_TRUE(h.record());
    const auto sink = h.delegate->recording()->sink();
    for (int stall = 1; stall <= 4; ++stall) {
        SCOPED_TRACE(stall);
        auto stream = h.capture->last();
        stream->stallMicrophone(true);
        h.play(std::chrono::seconds(4)); // 3 s of call without microphone stalls it
        if (stall <= 3) {
            // Each replacement adds one stream to the first: two after stall 1, four after stall
            // 3.
            ASSERT_TRUE(h.pumpUntil([&] {
                return h.capture->streams().size() == static_cast<std::size_t>(stall + 1) &&
                       !h.delegate->captureBusy();
            }));
            EXPECT_EQ(h.delegate->recording()->retired(), stream.get());
            EXPECT_FALSE(stream->running());
            EXPECT_EQ(h.delegate->recording()->stream(), h.capture->last().get());
            // Counts down 2, 1, 0, so the fourth stall finds nothing left.
            EXPECT_EQ(h.delegate->recording()->restartsLeft(), 3 - stall);
            // The replaced stream's stop changes nothing.
            h.delegate->streamDidStop(stream);
        } else {
            ASSERT_TRUE(h.pumpUntil(
                [&] { return h.lastReport()->message == t("capture.microphoneLost"); }));
            EXPECT_EQ(h.lastReport()->state, "recording");
            EXPECT_EQ(h.lastReport()->kind, "error");
            EXPECT_EQ(h.bar->notices.back(), t("capture.microphoneLost"));
            // Still the first stream and its three replacements: the fourth stall made no new one.
            EXPECT_EQ(h.capture->streams().size(), 4u);
        }
    }
    EXPECT_EQ(h.delegate->recording()->sink(), sink); // the same sink all along
    EXPECT_TRUE(h.delegate->isRecording());
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.lastReport()->message, t("capture.saved"));
}

TEST(CaptureWatch, AFailedReplacementInterrupts) {
    CaptureHarness h;
    ASSERT_TRUE(h.record());
    // Set after Record, so the first stream starts and only the replacement fails. The recording
    // then has no stream, and it ends as interrupted with its audio kept for recovery.
    h.capture->prepare = [](platform::FakeCaptureStream& s) {
        s.startFailure = Error("FakeCapture", 9, "no stream");
    };
    h.delegate->microphoneChanged(audio::MicrophoneWatchdog::Event::stalled, 10, 0);
    ASSERT_TRUE(
        h.pumpUntil([&] { return !h.delegate->isRecording() && !h.delegate->captureBusy(); }));
    EXPECT_EQ(h.lastReport()->message, t("capture.interrupted"));
    EXPECT_EQ(h.manifest(h.delegate->recording()->id())->at("state"), "pending");
}

// Walks virtual time to one second before each mark and then onto it: the warning comes at 10200 s
// (2 h 50 min) and the stop at 10800 s (3 h). The sums are 10199 + 1 = 10200, then 10200 + 599 + 1
// = 10800.
TEST(CaptureWatch, TheThreeHourLimit) {
    CaptureHarness h;
    ASSERT_TRUE(h.record());
    auto soon = [&] {
        auto all = h.messages();
        return std::count(all.begin(), all.end(), t("capture.limitSoon"));
    };
    h.loop.advance(std::chrono::seconds(10199));
    EXPECT_EQ(soon(), 0);
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(soon(), 1);
    EXPECT_EQ(h.bar->notices.back(), t("capture.limitSoon"));
    h.loop.advance(std::chrono::seconds(599));
    EXPECT_EQ(soon(), 1);
    EXPECT_TRUE(h.delegate->isRecording());
    h.loop.advance(std::chrono::seconds(1));
    // The stop was set off by virtual time, but its uploads and requests need real time, hence the
    // long wait.
    ASSERT_TRUE(h.settle(std::chrono::seconds(40)));
    EXPECT_FALSE(h.delegate->isRecording());
    EXPECT_EQ(h.lastReport()->message, t("capture.limitReached"));
    EXPECT_EQ(h.lastReport()->kind, "info");
    EXPECT_EQ(h.bar->applied.back(), "attention:" + t("capture.limitReached"));
    // Cleared once the finish has used it for its message, so that it cannot colour the end of a
    // later recording.
    EXPECT_FALSE(h.delegate->recording()->stoppedAtLimit());
    EXPECT_FALSE(h.delegate->recording()->watchingLimit());
}

// Past three hours the timeline takes no audio: a limit stop that fails must be tried again.
TEST(CaptureWatch, ALimitStopThatFailsIsTriedAgain) {
    CaptureHarness h;
    ASSERT_TRUE(h.record());
    h.capture->last()->stopFailure = Error("FakeCapture", 7, "busy");
    // One jump over both marks, straight to the limit.
    h.loop.advance(std::chrono::seconds(10800));
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.delegate->isRecording());
    EXPECT_EQ(h.lastReport()->message, t("capture.finishFailed"));
    // One second later the watch tries again, which requires that a failed stop leaves it running.
    h.loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(h.settle(std::chrono::seconds(40)));
    EXPECT_FALSE(h.delegate->isRecording());
    // The second try still reports the limit as the reason, so the failed first one did not lose
    // it.
    EXPECT_EQ(h.lastReport()->message, t("capture.limitReached"));
    EXPECT_FALSE(h.delegate->recording()->watchingLimit());
}

} // namespace
} // namespace korvu::testing

namespace korvu {
namespace {

// The companion bar itself follows the capture flow: connecting, the recording's card with its
// clock, and idle again after the finish; a press on its record button is the toggle.
TEST(CaptureWithTheCompanionBar, TheBarFollowsTheRecordingAndStartsIt) {
    // Declared before the harness, so that it is there for the adjust function to fill while the
    // harness is being made.
    std::shared_ptr<bar::CompanionBar> companion;
    testing::CaptureHarness h([&](testing::CaptureHarness&, AppDelegate::Ports& p) {
        companion = bar::CompanionBar::make(); // on the harness's main executor
        // Replaces the harness's recording fake. The tests above read h.bar, whereas here the
        // companion bar's own state is checked.
        p.capture->bar = std::make_shared<CompanionCaptureBar>(companion);
    });
    // The callback holds the harness by reference, so the button may be pressed only while h
    // exists.
    companion->onRecord = [&h] { h.delegate->toggleCapture(); };
    companion->recordPressed();
    // Checked before the loop runs: the press itself shows connecting, without waiting for the
    // permissions or the service.
    EXPECT_TRUE(companion->state().is<bar::CompanionState::Connecting>());
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.delegate->isRecording());
    EXPECT_TRUE(companion->state().is<bar::CompanionState::Recording>());
    EXPECT_FALSE(companion->acceptButton->isHidden());
    EXPECT_EQ(companion->handleClock->text(), "0:00");
    ASSERT_TRUE(h.stop());
    EXPECT_TRUE(companion->state().is<bar::CompanionState::Idle>());
    EXPECT_FALSE(h.delegate->isRecording());
}

} // namespace
} // namespace korvu
