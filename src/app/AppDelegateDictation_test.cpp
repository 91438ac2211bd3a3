/*
 * Launches the delegate on fake ports and checks dictation from outside: what the page is sent,
 * what the bar shows, which requests go out and what stays on disk. Tests of saved dictations
 * first leave records in the folder, then launch, since the delegate opens its store at launch.
 * The live tests play a tone into a fake microphone and talk to a loopback service, so the whole
 * path from key press to pasted text runs. Time is the loop's virtual clock: delays pass when a
 * test advances it, while real replies have to be pumped.
 */
#include "app/testing/LaunchFixture.h"
#include "bar/CompanionBar.h"
#include "core/files/Files.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "dictation/DictationRecovery.h"
#include "dictation/DictationStore.h"
#include "dictation/testing/ControllerFixture.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"
#include "service/testing/UploadTestSupport.h"

#include <mutex>
#include <sys/stat.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using dictation::SavedDictation;

// Both ids are in lower case, so the upper-case forms that a test sends as the page really differ
// from the stored ones.
const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class AppDictation : public testing::LaunchFixture {
public:
    std::filesystem::path root() const { return folder.path() / "Dictations"; }

    // A saved dictation left by an earlier run, `age` old.
    void leave(const std::string& id, std::chrono::seconds age, std::int64_t refusals = 0) {
        // Uses the folder and origin that the launched delegate will use, and closes again when
        // the helper returns. It has to run before the launch for the record to count as an
        // earlier run's.
        dictation::DictationStore store(root(), service::Origins::api().text);
        SavedDictation r;
        r.id = id;
        // The age is taken from the loop's clock, which the launched code also goes by, and not
        // from the machine's.
        r.createdAt = SavedDictation::storable(loop.clock().wallNow() - age);
        r.origin = service::Origins::api().text;
        r.finished = true;
        r.finishedAt = r.createdAt;
        // Must equal the size of the audio file written below. At 32 bytes a millisecond (16 kHz,
        // 16 bits, one channel) 3,200 bytes last 100 ms, the duration the page's list is checked
        // for.
        r.bytes = 3200;
        r.refusals = refusals;
        // A failed ASSERT in a helper returns from the helper and not from the test, which goes on
        // without the record.
        ASSERT_TRUE(store.save(r));
        Files::writeAtomically(store.audioURL(id), std::string(3200, '\1'));
    }

    void send(std::string body) {
        // Stands for the page's script posting a command. The body is the command's name, followed
        // by a colon and an id where it needs one; frame and origin tell the delegate who sent it.
        platform::ScriptMessage message;
        message.name = "korvuCapture";
        message.body = std::move(body);
        message.mainFrame = true;
        message.scheme = "http";
        message.host = "127.0.0.1";
        message.port = 3000;
        delegate->didReceiveScriptMessage(message);
    }

    std::vector<std::string> savedDictationsEvents() const {
        std::vector<std::string> out;
        const std::string prefix =
            "window.dispatchEvent(new CustomEvent('korvu:saved-dictations', {detail: ";
        // Keeps the JSON alone: the prefix is cut off in front, and behind it the three characters
        // })) that close the detail object and the two calls.
        for (const std::string& s : web->scripts)
            if (s.starts_with(prefix))
                out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 3));
        return out;
    }
};

TEST_F(AppDictation, the_launch_keeps_saved_dictations_privately_and_expires_old_ones) {
    // Eight days is beyond the store's keeping time and one hour well within it, so exactly one of
    // the two records should survive the launch.
    leave(idA, 8 * 24h);
    leave(idB, 1h);
    launchLoaded();
    ASSERT_TRUE(delegate->savedDictations());
    EXPECT_EQ(delegate->savedDictations()->store()->root(), root());
    struct stat info {};
    ASSERT_EQ(::stat(root().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode. What is left must grant everything to the
    // owner and nothing to group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The clean-up at launch dropped the week-old one.
    EXPECT_FALSE(delegate->savedDictations()->store()->get(idA));
    EXPECT_TRUE(delegate->savedDictations()->store()->get(idB));
}

TEST_F(AppDictation, the_page_lists_retries_and_forgets_saved_dictations) {
    // Three refusals are enough for the record to be listed as paused. The retry below sets them
    // back to 0, and the list then shows it as not paused.
    leave(idA, 1h, 3);
    launchLoaded();
    web->scripts.clear();
    send("saved-dictations");
    std::vector<std::string> events = savedDictationsEvents();
    ASSERT_EQ(events.size(), 1u);
    const nlohmann::json state = nlohmann::json::parse(events[0]);
    ASSERT_EQ(state["items"].size(), 1u);
    EXPECT_EQ(state["items"][0]["id"], idA);
    EXPECT_EQ(state["items"][0]["paused"], true);
    EXPECT_EQ(state["items"][0]["durationMs"], 100);

    // Ids from the page are taken in any case.
    send("retry-saved-dictation:" + Uuid::parse(idA)->uppercased());
    EXPECT_EQ(delegate->savedDictations()->store()->get(idA)->refusals, 0);
    events = savedDictationsEvents();
    // One event answers the explicit request and the second comes from the store's change hook,
    // without the page asking again.
    ASSERT_EQ(events.size(), 2u) << "a change of the store is posted";
    EXPECT_NE(events[1].find(R"("paused":false)"), std::string::npos);

    send("forget-saved-dictation:" + Uuid::parse(idA)->uppercased());
    EXPECT_FALSE(delegate->savedDictations()->store()->get(idA));
    events = savedDictationsEvents();
    EXPECT_EQ(events.back(), R"({"hidden":[],"items":[]})");

    // Neither a path nor an empty string is a record id. Such commands change nothing in the
    // store, so no further event is posted.
    send("forget-saved-dictation:../../etc");
    send("retry-saved-dictation:");
    EXPECT_EQ(savedDictationsEvents().size(), events.size());
}

TEST_F(AppDictation, a_restored_session_that_is_signed_out_wipes_the_saved_dictations) {
    leave(idA, 1h);
    transport.setHandler([](const http::Request&) -> http::Outcome {
        // A good reply that names no account, so the restore succeeds and ends signed out. That is
        // the case in which the saved dictations must go.
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    launch();
    // The session is still unrestored here, and dictationSessionChanged does nothing until it is
    // restored.
    EXPECT_TRUE(delegate->savedDictations()->store()->get(idA)) << "wiped before the restore";
    loop.advance(restoreLatency);
    loop.runUntilIdle();
    ASSERT_TRUE(session->restored());
    ASSERT_FALSE(session->signedIn());
    // The folder itself remains, but it must hold neither the record nor its audio file.
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(AppDictation, the_awaited_pass_ends_the_retry_as_clear_or_as_one_more_failure) {
    leave(idA, 1h);
    launchLoaded();
    // Without a session no account is confirmed: each pass ends unreachable. A retry of the
    // bar's key fails first.
    delegate->retryKey().perform();
    // Moves the virtual clock far enough for the awaited pass to end, which raises the count from
    // 0 to 1.
    loop.advance(2s);
    ASSERT_EQ(delegate->failedRetriesInARow(), 1);
    // The page's retry runs a pass; the key pressed meanwhile awaits the pass after it.
    send("retry-saved-dictation:" + idA);
    delegate->retryKey().perform();
    ASSERT_TRUE(delegate->awaitedRetry().has_value());
    // Runs what is due without moving the clock, so the page's pass ends while the key's is still
    // to come. The count must stay at 1.
    loop.runUntilIdle();
    EXPECT_EQ(delegate->failedRetriesInARow(), 1)
        << "a pass before the awaited one counts for nothing";
    // Now the awaited pass runs and fails as well: the count becomes 2 and nothing is awaited any
    // more.
    loop.advance(2s);
    EXPECT_EQ(delegate->failedRetriesInARow(), 2);
    EXPECT_EQ(delegate->awaitedRetry(), std::nullopt);

    // With its one record forgotten the next pass has nothing left to recover and ends clear,
    // which takes the count from 2 back to 0.
    send("forget-saved-dictation:" + idA);
    delegate->retryKey().perform();
    loop.advance(5s);
    EXPECT_EQ(delegate->failedRetriesInARow(), 0);
    EXPECT_EQ(delegate->awaitedRetry(), std::nullopt);
}

// A delegate whose dictation runs on fake ports (a microphone playing a tone, an in-memory
// clipboard, key events, the focus in a text area of another application) against the loopback
// fake service.
class AppDictationLive : public AppDictation, public dictation::testing::FakeDictationPorts {
public:
    using Phase = dictation::DictationController::Phase;

    // Declared before the transport that connects to it, so it is destroyed after it.
    service::FakeService fake;
    std::unique_ptr<service::testing::LoopbackTransport> api;
    // The reply text and status are read when a stop request arrives, so a test can change them up
    // to that moment to make the text unavailable.
    std::string stopReply = R"({"text":"ship it today"})";
    int stopStatus = 200;

    // What the fake service has been sent. The route handlers share ownership of it with the
    // fixture, and both sides take the mutex before touching a member.
    struct Received {
        std::mutex mutex;
        std::string audio;
        std::vector<std::string> requests;
        std::optional<std::string> proposedId;
    };
    std::shared_ptr<Received> received = std::make_shared<Received>();

    void SetUp() override {
        AppDictation::SetUp();
        auto r = received;
        fake.route("POST", "/dictations", [r](const service::FakeService::Request& q) {
            std::lock_guard lock(r->mutex);
            r->requests.push_back("POST /dictations " + q.body);
            // The app proposes an id of its own in this header while the service answers with d-7.
            // The tests check the first for its form and expect the second in the later requests.
            r->proposedId = q.header("X-Korvu-Dictation-Id");
            return service::FakeService::Reply::json(200, R"({"id":"d-7"})");
        });
        fake.route("POST", "/dictations/{id}/audio", [r](const service::FakeService::Request& q) {
            std::lock_guard lock(r->mutex);
            // A chunk is appended just when its offset equals what has arrived so far. With 3,200
            // bytes stored, a chunk sent again at offset 0 is answered with 200 but not added
            // twice.
            if (q.header("X-Audio-Offset") == std::to_string(r->audio.size()))
                r->audio += q.body;
            return service::FakeService::Reply::json(200, "{}");
        });
        fake.route("POST", "/dictations/{id}/stop",
                   [this, r](const service::FakeService::Request& q) {
                       std::lock_guard lock(r->mutex);
                       r->requests.push_back("stop " + q.params.at("id"));
                       return service::FakeService::Reply::json(stopStatus, stopReply);
                   });
        // An empty list leaves the orphan clean-up nothing to remove, but its request is recorded
        // and shows that it ran.
        fake.route("GET", "/dictations", [r](const service::FakeService::Request&) {
            std::lock_guard lock(r->mutex);
            r->requests.push_back("GET /dictations");
            return service::FakeService::Reply::json(200, "[]");
        });
        api = std::make_unique<service::testing::LoopbackTransport>(fake.origin());
        // The tap runs on a thread of its own, as the sound system's does.
        microphone->onOwnThread = true;
        // The system names element 9 as focused, and the role asked of element 9 is a text area.
        // Both answers are needed for the controller to find a field that takes text.
        focus->systemAnswers["AXFocusedUIElement"] = {platform::FocusedElement::Status::success, 9,
                                                      std::nullopt};
        focus->elementAnswers[{9, "AXRole"}] = {platform::FocusedElement::Status::success,
                                                std::nullopt, "AXTextArea"};
    }

    void launchDictating() {
        withSession = false;
        AppDelegate::Ports p = ports();
        p.dictationPorts = dictationPorts();
        // The other dictation ports stay fakes; the requests alone go over the loopback transport
        // to the routes set up above.
        p.dictationPorts.session = api.get();
        launchWith(std::move(p));
        web->completeLast();
    }

    // Pumps real replies and moves virtual time on until `done` holds.
    bool drive(const std::function<bool()>& done) {
        // Up to 300 rounds, each waiting at most 200 ms for replies and then moving the clock by
        // 100 ms, so 30 virtual seconds pass before it gives up. Both are needed, since a reply
        // may start a timer and a timer may send a request.
        for (int step = 0; step < 300; ++step) {
            loop.runUntil(done, std::chrono::milliseconds(200));
            if (done())
                return true;
            loop.advance(100ms);
        }
        return done();
    }

    std::vector<std::string> phaseEvents() const {
        std::vector<std::string> out;
        const std::string prefix =
            "window.dispatchEvent(new CustomEvent('korvu:dictation-phase', {detail: {phase: '";
        for (const std::string& s : web->scripts)
            if (s.starts_with(prefix))
                out.push_back(s.substr(prefix.size(), s.find('\'', prefix.size()) - prefix.size()));
        return out;
    }

    std::string barText() const {
        const auto& state = bar->state();
        if (!state.is<bar::CompanionState::Attention>())
            return "";
        return std::get<bar::CompanionState::Attention>(state.value).text;
    }

    // The dictation key held while the microphone plays `buffers` buffers, then released.
    void holdTheKeyAndSpeak(int buffers) {
        registrar->deliver({{0x4B56484B, 1}, true});
        // The buffers are played after the controller has begun to listen; sound from before that
        // would be missing in the uploaded audio.
        ASSERT_TRUE(drive([&] { return delegate->dictationState().phase() == Phase::listening; }));
        microphone->play(buffers, 2048, 0.5f);
        loop.runUntilIdle();
        // The release ends the dictation. Waiting for the idle phase lets the caller check the
        // finished result without driving the loop itself.
        registrar->deliver({{0x4B56484B, 1}, false});
        ASSERT_TRUE(drive([&] { return delegate->dictationState().phase() == Phase::idle; }));
    }
};

TEST_F(AppDictationLive, holding_the_key_types_the_dictated_text_where_the_cursor_is) {
    launchDictating();
    // The launch's own request has to arrive first, or it could land among those of the dictation
    // and upset the exact order compared below.
    ASSERT_TRUE(drive([&] {
        std::lock_guard lock(received->mutex);
        return !received->requests.empty();
    })) << "the launch removes orphaned dictations";
    // Pasting goes through the clipboard, so something is put there first to see that it comes
    // back.
    pasteboards->general()->setString("what was copied before");
    web->scripts.clear();

    holdTheKeyAndSpeak(30);

    EXPECT_EQ(keys->chords, 1);
    EXPECT_EQ(barText(), "Typed 3 words.");
    EXPECT_EQ(phaseEvents(),
              (std::vector<std::string>{"starting", "listening", "finishing", "idle"}));
    {
        std::lock_guard lock(received->mutex);
        EXPECT_EQ(received->requests,
                  (std::vector<std::string>{"GET /dictations",
                                            R"(POST /dictations {"mode":"live"})", "stop d-7"}));
        ASSERT_TRUE(received->proposedId);
        EXPECT_TRUE(dictation::DictationStore::isRecordId(*received->proposedId));
        // 30 buffers of 2,048 frames at 48 kHz: 40,960 bytes, but for the resampler's delay.
        EXPECT_LE(received->audio.size(), 40960u);
        // 61,440 frames at 48 kHz last 1.28 seconds, which is 20,480 samples of two bytes at 16
        // kHz. The 1,600 bytes allowed for the delay are 50 ms.
        EXPECT_GE(received->audio.size(), 40960u - 1600u);
    }
    EXPECT_EQ(delegate->dictationState().lastText(), "ship it today");
    // The earlier clipboard content returns after this delay and not with the paste, so the clock
    // has to move before the check.
    loop.advance(dictation::DictationController::restoreDelay);
    EXPECT_EQ(pasteboards->generalBoard()->string(), "what was copied before");
    EXPECT_TRUE(std::filesystem::is_empty(root())) << "the local copy went with the text";

    // The paste key types the last text again, on its release.
    registrar->deliver({{0x4B56484B, 4}, true});
    // The press alone must paste nothing, so this waits a while and expects the count of chords to
    // stay at 1.
    EXPECT_FALSE(loop.runUntil([&] { return keys->chords > 1; }, std::chrono::milliseconds(300)))
        << "the press pastes nothing";
    registrar->deliver({{0x4B56484B, 4}, false});
    EXPECT_TRUE(drive([&] { return keys->chords == 2; }));
}

TEST_F(AppDictationLive, every_sign_out_drops_the_held_text_also_without_saved_dictations) {
    // A plain file stands where the parent folder should be, so the dictation folder below it
    // cannot be created. The store's constructor throws, and the launch goes on without store or
    // recovery.
    Files::writeAtomically(folder.path() / "not-a-folder", "x");
    transport.setHandler([](const http::Request&) -> http::Outcome {
        return service::FakeApiTransport::reply(200, R"({"auth":"google"})");
    });
    // The restore answers only after the dictation, so that its session change finds a text.
    restoreLatency = std::chrono::hours(1);
    AppDelegate::Ports p = ports();
    p.dictationPorts = dictationPorts();
    p.dictationPorts.session = api.get();
    p.dictationFolder = folder.path() / "not-a-folder" / "Dictations";
    launchWith(std::move(p));
    ASSERT_FALSE(delegate->savedDictations()) << "no store, no recovery";
    holdTheKeyAndSpeak(30);
    ASSERT_EQ(delegate->dictationState().lastText(), "ship it today");
    ASSERT_FALSE(session->restored());
    // Read before the restore so that the sign-out can be seen to move the epoch by exactly one,
    // together with dropping the text.
    const std::int64_t epoch = delegate->dictationState().epoch();
    loop.advance(restoreLatency);
    loop.runUntilIdle();
    ASSERT_TRUE(session->restored());
    EXPECT_EQ(delegate->dictationState().lastText(), std::nullopt);
    EXPECT_EQ(delegate->dictationState().epoch(), epoch + 1);
}

TEST_F(AppDictationLive, a_dictation_whose_text_cannot_be_had_is_saved_offered_again_and_listed) {
    // The service takes the audio but refuses the stop request, so the recording is complete and
    // just its text is missing.
    stopStatus = 503;
    stopReply = R"({"code":"unavailable"})";
    launchDictating();
    holdTheKeyAndSpeak(10);

    EXPECT_EQ(keys->chords, 0);
    // The hand-over's message, with the retry key.
    EXPECT_EQ(barText().rfind("Couldn't get the text yet. Trying again", 0), 0u) << barText();
    ASSERT_TRUE(bar->noticeAction);
    EXPECT_EQ(bar->noticeAction->title, "Try again");
    const std::vector<dictation::SavedDictation> saved =
        delegate->savedDictations()->store()->all();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].finished);
    // The record keeps the service's id, so the recovery can ask for that dictation again and the
    // orphan clean-up spares it.
    EXPECT_EQ(saved[0].serverIds, std::vector<std::string>{"d-7"});
    EXPECT_EQ(saved[0].bytes, delegate->savedDictations()->store()->fileBytes(saved[0].id));

    send("saved-dictations");
    const std::vector<std::string> events = savedDictationsEvents();
    ASSERT_FALSE(events.empty());
    const nlohmann::json state = nlohmann::json::parse(events.back());
    ASSERT_EQ(state["items"].size(), 1u);
    EXPECT_EQ(state["items"][0]["id"], saved[0].id);
}

TEST_F(AppDictation, the_third_failed_retry_in_a_row_offers_the_dictation_page) {
    leave(idA, 1h);
    launchLoaded();
    const auto barText = [&] {
        const auto* attention = bar->state().as<bar::CompanionState::Attention>();
        return attention ? attention->text : std::string();
    };
    // Without a session the passes end unreachable.
    for (int failed = 1; failed <= 3; ++failed) {
        // Before the first retry the bar has no notice. From then on each failure must have left a
        // key for the next press.
        ASSERT_TRUE(bar->noticeAction || failed == 1);
        delegate->retryKey().perform();
        loop.advance(2s);
        EXPECT_EQ(delegate->failedRetriesInARow(), failed);
        ASSERT_TRUE(bar->noticeAction);
        // The key is built from the count after the failure: at 1 and 2 it still retries, at 3 it
        // opens the dictation page.
        EXPECT_EQ(bar->noticeAction->title, failed < 3 ? "Try again" : "Open Dictation");
        EXPECT_EQ(barText(), L::t(failed < 3 ? "dictation.stillWaiting" : "dictation.tryFromApp"));
    }
    web->scripts.clear();
    // The launch may already have brought the window to the front, so the count is compared with
    // its earlier value and not with a fixed number.
    const auto fronted = std::count(window->calls.begin(), window->calls.end(), "front");
    bar->noticeAction->perform();
    EXPECT_TRUE(bar->state().is<bar::CompanionState::Idle>());
    EXPECT_EQ(std::count(window->calls.begin(), window->calls.end(), "front"), fronted + 1);
    EXPECT_GT(application->activations, 0);
    EXPECT_EQ(web->scripts, std::vector<std::string>{
                                "window.dispatchEvent(new CustomEvent('korvu:open-dictation'))"});

    // A recovered text starts the count again and is held for the paste key.
    const dictation::DictationRecovery* recovery = delegate->savedDictations();
    // Calls the hook directly, as a pass that got the text would, so no service is needed. The
    // count must fall from 3 to 0 although no awaited pass has ended.
    recovery->onRecovered(*recovery->store()->get(idA), "three held words");
    EXPECT_EQ(delegate->failedRetriesInARow(), 0);
    EXPECT_EQ(delegate->dictationState().lastText(), "three held words");
    EXPECT_EQ(barText(), "Got it. Saved 3 words. The text is on your clipboard.");
}

TEST_F(AppDictation, the_pages_stop_and_discard_end_with_the_orphan_clean_up) {
    launchLoaded();
    // Requests are counted from here, as the launch's own clean-up has sent some already. Stop and
    // discard must each add one, even with no dictation going on.
    const std::size_t before = sentAt("/dictations").size();
    send("dictate-stop");
    loop.runUntilIdle();
    send("dictate-discard");
    loop.runUntilIdle();
    EXPECT_EQ(sentAt("/dictations").size(), before + 2);
    // The page's start does not paste: the headless microphone ends it at once.
    web->scripts.clear();
    send("dictate-start");
    // The start's clean-up closes the local copy on the file's own thread.
    ASSERT_TRUE(loop.runUntil([&] {
        return delegate->dictationState().phase() == dictation::DictationController::Phase::idle;
    }));
    const auto* attention = bar->state().as<bar::CompanionState::Attention>();
    ASSERT_TRUE(attention);
    EXPECT_EQ(attention->text, L::t("dictation.microphoneFailed"));
    send("saved-dictations");
    // The request for the list is also answered with the current phase, posted last, so a page
    // that has just loaded learns both.
    EXPECT_EQ(web->scripts.back(),
              "window.dispatchEvent(new CustomEvent('korvu:dictation-phase', {detail: {phase: "
              "'idle'}}))");
}

} // namespace
} // namespace korvu
