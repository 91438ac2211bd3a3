#include "core/Logger.h"
#include "dictation/testing/ControllerFixture.h"

#include <algorithm>
#include <mutex>

namespace korvu::dictation {
namespace {

namespace english = testing::english;

using namespace std::chrono_literals;
using testing::offline;
using testing::refusal;
using Phase = DictationController::Phase;
using A = testing::Script::Answer;

struct DictationLog {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(LogLevel, const std::string&, const std::string& category,
                     std::string_view message) {
        if (category != "dictation")
            return;
        std::lock_guard lock(mutex());
        lines().emplace_back(message);
    }
};

class Controller : public testing::ControllerFixture {
public:
    void SetUp() override {
        ControllerFixture::SetUp();
        std::lock_guard lock(DictationLog::mutex());
        DictationLog::lines().clear();
        Logger::setTestSink(&DictationLog::sink);
    }
    void TearDown() override {
        ControllerFixture::TearDown();
        Logger::setTestSink(nullptr);
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(DictationLog::mutex());
        return DictationLog::lines();
    }
};

// Every way a dictation ends: what reaches the service, what the user is told, what is kept
// for the recovery, and that idle is the last phase reported.
TEST_F(Controller, every_end_reports_idle_last_and_keeps_or_drops_the_copy_as_it_should) {
    enum class During { nothing, flush, stop };
    struct Case {
        const char* name;
        bool withStore = true;
        float peak = 0.5f;
        bool startUnreachable = false;
        int buffers = 4;
        bool flushFails = false;
        std::optional<A> stop;
        During signOut = During::nothing;
        std::vector<std::string> requests;
        std::vector<std::string> messages;
        bool handedOver = false;
        std::optional<std::string> clipboard;
    };
    const std::string stop = "POST /dictations/srv-1/stop";
    const std::string open = "POST /dictations";
    const std::vector<Case> cases{
        {"silence just below the threshold",
         true,
         0.219f,
         false,
         4,
         false,
         std::nullopt,
         During::nothing,
         {open, "DELETE /dictations/srv-1"},
         {english::silent}},
        {"speech at the threshold",
         true,
         0.22f,
         false,
         4,
         false,
         std::nullopt,
         During::nothing,
         {open, stop},
         {english::savedThree},
         false,
         "one two three"},
        {"flush fails with a complete copy",
         true,
         0.5f,
         false,
         4,
         true,
         std::nullopt,
         During::nothing,
         {open},
         {},
         true},
        {"flush fails without a copy",
         false,
         0.5f,
         false,
         4,
         true,
         std::nullopt,
         During::nothing,
         {open, stop},
         {english::savedThree},
         false,
         "one two three"},
        {"stop unreachable with a copy",
         true,
         0.5f,
         false,
         4,
         false,
         A::fail(offline()),
         During::nothing,
         {open, stop},
         {},
         true},
        {"stop refused",
         true,
         0.5f,
         false,
         4,
         false,
         A::fail(refusal(403, "forbidden")),
         During::nothing,
         {open, stop},
         {english::failed}},
        {"stop unreachable without a copy",
         false,
         0.5f,
         false,
         4,
         false,
         A::fail(offline()),
         During::nothing,
         {open, stop},
         {english::offline}},
        {"malformed reply with a copy",
         true,
         0.5f,
         false,
         4,
         false,
         A::ok(R"({"words":"secret words"})"),
         During::nothing,
         {open, stop},
         {},
         true},
        {"malformed reply without a copy",
         false,
         0.5f,
         false,
         4,
         false,
         A::ok(R"(["secret words"])"),
         During::nothing,
         {open, stop},
         {english::failed}},
        {"sign-out during the stop",
         true,
         0.5f,
         false,
         4,
         false,
         std::nullopt,
         During::stop,
         {open, stop},
         {}},
        {"sign-out during the flush",
         true,
         0.5f,
         false,
         4,
         false,
         std::nullopt,
         During::flush,
         {open},
         {}},
        {"offline with audio",
         true,
         0.5f,
         true,
         4,
         false,
         std::nullopt,
         During::nothing,
         {open},
         {},
         true},
        {"offline with no bytes",
         true,
         0.5f,
         true,
         0,
         false,
         std::nullopt,
         During::nothing,
         {open},
         {english::offline}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bool uploadsFail = false;
        service = [&](const testing::Script::Sent& s) -> A {
            if (s.what == open)
                return c.startUnreachable ? A::fail(offline()) : A::ok(R"({"id":"srv-1"})");
            if (s.what.starts_with("upload ")) {
                if (c.signOut == During::flush && uploadsFail)
                    controller->forgetHeld();
                if (uploadsFail && (c.flushFails || c.signOut == During::flush))
                    return A::fail(refusal(400, "dictation_not_found"));
                return A::ok();
            }
            if (s.what == stop) {
                if (c.signOut == During::stop)
                    controller->forgetHeld();
                return c.stop.value_or(A::ok(R"({"text":"one two three"})"));
            }
            return A::ok("{}");
        };
        make(c.withStore);
        listen(c.buffers, false);
        ASSERT_EQ(controller->phase(), Phase::listening);
        controller->meter().setPeak(c.peak);
        uploadsFail = true;
        finish();

        EXPECT_EQ(requests(), c.requests);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(handedOver.size(), c.handedOver ? 1u : 0u);
        EXPECT_EQ(clipboardText(), c.clipboard);
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.back(), Phase::idle);
        EXPECT_EQ(controller->phase(), Phase::idle);
        EXPECT_FALSE(microphone->record().running);
        if (store && c.signOut == During::nothing) {
            const std::vector<SavedDictation> kept = store->all();
            EXPECT_EQ(kept.size(), c.handedOver ? 1u : 0u);
            if (c.handedOver && !kept.empty()) {
                EXPECT_TRUE(kept[0].finished);
                EXPECT_GT(kept[0].bytes, 0);
                EXPECT_EQ(kept[0].bytes, store->fileBytes(kept[0].id));
            }
        }
        for (const std::string& line : logLines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << "the reply was quoted: " << line;
        if (c.signOut != During::nothing)
            EXPECT_EQ(controller->lastText(), std::nullopt);
        if (store)
            store->removeAll();
        TearDown();
        phases.clear();
        messages.clear();
        handedOver.clear();
        notices.clear();
        script->sent.clear();
        pasteboards = std::make_shared<platform::InMemoryPasteboards>();
        microphone = std::make_shared<platform::FakeAudioInput>();
        store.reset();
    }
}

TEST_F(Controller, a_reply_ends_with_the_words_message_the_cut_short_text_or_the_limit) {
    struct Case {
        const char* reply;
        bool atLimit;
        std::string message;
        std::optional<std::string> clipboard;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"text":"  two   words  "})", false,
              "Saved 2 words. The text is on your clipboard.", "  two   words  "},
             {R"({"text":"cut here","failure":""})", false, english::cutShort, "cut here"},
             {R"({"text":""})", false, english::silent, std::nullopt},
             {R"({"text":"a b c"})", true, english::limitReached + " " + english::savedThree,
              "a b c"},
         }) {
        SCOPED_TRACE(c.reply);
        messages.clear();
        notices.clear();
        pasteboards = std::make_shared<platform::InMemoryPasteboards>();
        microphone = std::make_shared<platform::FakeAudioInput>();
        const std::string reply = c.reply;
        service = [reply](const testing::Script::Sent& s) -> A {
            if (s.what == "POST /dictations")
                return A::ok(R"({"id":"srv-1"})");
            return A::ok(s.what.ends_with("/stop") ? reply : "{}");
        };
        make();
        listen(2, false);
        if (c.atLimit) {
            loop.advance(1140s);
            play(3);
            EXPECT_EQ(notices, std::vector<std::string>{english::oneMinuteLeft});
            loop.advance(60s);
            play(1);
            // The end started by the limit runs on its own.
            ASSERT_TRUE(loop.runUntil([&] { return controller->phase() == Phase::idle; }));
            play(2);
            EXPECT_EQ(notices.size(), 1u) << "the notice comes once";
        } else {
            finish();
        }
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_EQ(clipboardText(), c.clipboard);
    }
}

// The start's branches: what the user is told, whether the dictation listens (and how), and
// what the start request carried.
TEST_F(Controller, the_start_listens_online_or_offline_or_ends_with_its_message) {
    struct Case {
        const char* name;
        bool withStore;
        bool access;
        bool startFails;
        std::optional<A> open;
        Phase phase;
        bool offline;
        std::vector<std::string> messages;
        std::vector<std::string> notices;
        bool carriesLocalId;
    };
    const std::vector<Case> cases{
        {"online", true, true, false, std::nullopt, Phase::listening, false, {}, {}, true},
        {"microphone refused",
         true,
         false,
         false,
         std::nullopt,
         Phase::idle,
         false,
         {english::microphone},
         {},
         false},
        {"microphone does not start",
         true,
         true,
         true,
         std::nullopt,
         Phase::idle,
         false,
         {english::microphoneFailed},
         {},
         false},
        {"unreachable with a copy",
         true,
         true,
         false,
         A::fail(offline()),
         Phase::listening,
         true,
         {},
         {english::savedOffline},
         true},
        {"503 with a copy",
         true,
         true,
         false,
         A::fail(refusal(503)),
         Phase::listening,
         true,
         {},
         {english::savedOffline},
         true},
        {"no id in the reply, with a copy",
         true,
         true,
         false,
         A::ok("{}"),
         Phase::listening,
         true,
         {},
         {english::savedOffline},
         true},
        {"400 with a copy",
         true,
         true,
         false,
         A::fail(refusal(400)),
         Phase::idle,
         false,
         {english::startFailed},
         {},
         true},
        {"unreachable without a copy",
         false,
         true,
         false,
         A::fail(offline()),
         Phase::idle,
         false,
         {english::startOffline},
         {},
         false},
        {"503 without a copy",
         false,
         true,
         false,
         A::fail(refusal(503)),
         Phase::idle,
         false,
         {english::startFailed},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        notices.clear();
        phases.clear();
        script->sent.clear();
        microphone = std::make_shared<platform::FakeAudioInput>();
        microphone->script.access = c.access;
        microphone->script.startFails = c.startFails;
        const std::optional<A> open = c.open;
        service = [open](const testing::Script::Sent& s) -> A {
            if (s.what == "POST /dictations")
                return open.value_or(A::ok(R"({"id":"srv-1"})"));
            return A::ok("{}");
        };
        store.reset();
        make(c.withStore);
        run(controller->begin());
        EXPECT_EQ(controller->phase(), c.phase);
        EXPECT_EQ(controller->offline(), c.offline);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(phases.back(), c.phase);
        if (!script->sent.empty()) {
            EXPECT_EQ(script->sent[0].dictationId.has_value(), c.carriesLocalId);
            if (c.carriesLocalId && controller->saved())
                EXPECT_EQ(controller->saved()->serverIds,
                          std::vector<std::string>{c.offline ? *script->sent[0].dictationId
                                                             : std::string("srv-1")});
        }
        if (c.phase == Phase::idle) {
            EXPECT_FALSE(microphone->record().running);
            if (store)
                EXPECT_TRUE(store->all().empty()) << "the local copy is removed";
        }
        run(controller->cancel());
        EXPECT_EQ(controller->phase(), Phase::idle);
    }
}

TEST_F(Controller, audio_captured_before_the_service_answers_is_sent_as_whole_frames) {
    script->latency = 500ms;
    make();
    TaskHandle<void> beginning = spawn(loop, controller->begin());
    loop.runUntilIdle();
    ASSERT_EQ(controller->phase(), Phase::starting);
    play(6); // about 8,192 bytes while the service has not answered
    EXPECT_GT(controller->pending().size(), 7000u);
    loop.advance(500ms);
    ASSERT_TRUE(loop.runUntil([&] { return beginning.isDone(); }));
    EXPECT_EQ(controller->phase(), Phase::listening);
    EXPECT_LT(controller->pending().size(), DictationController::frameBytes);
    loop.advance(2s);
    loop.runUntilIdle();
    const std::int64_t captured = uploadedBytes() + controller->pending().size();
    EXPECT_EQ(uploadedBytes() % DictationController::frameBytes, 0);
    EXPECT_GT(uploadedBytes(), 6000);
    // The local copy holds the same audio.
    controller->meter().setPeak(1);
    script->latency = 0ms;
    finish();
    EXPECT_EQ(uploadedBytes(), captured);
}

TEST_F(Controller, a_failed_stream_switches_to_the_local_copy_once_and_pending_stays_empty) {
    service = [](const testing::Script::Sent& s) -> A {
        if (s.what == "POST /dictations")
            return A::ok(R"({"id":"srv-1"})");
        if (s.what.starts_with("upload "))
            return A::fail(refusal(400, "dictation_not_listening"));
        return A::ok("{}");
    };
    make();
    listen(3);
    play(6);
    EXPECT_TRUE(controller->offline());
    EXPECT_TRUE(controller->pending().empty());
    EXPECT_EQ(notices, std::vector<std::string>{english::savedOffline});
    finish();
    EXPECT_EQ(handedOver.size(), 1u);
    ASSERT_EQ(store->all().size(), 1u);
    // Nine buffers of 48 kHz audio, 1,365.33 bytes each, are all in the copy, but for what the
    // resampler still holds (less than 50 ms).
    EXPECT_LE(store->all()[0].bytes, 12288);
    EXPECT_GE(store->all()[0].bytes, 12288 - 1600);
}

// A microphone that goes away mid-dictation ends it as the user's end would: what was heard
// is still asked for and delivered, once; an input that stops while the start waits for the
// service ends the dictation when the start is done; a stopped dictation's input is not heard.
TEST_F(Controller, a_microphone_that_goes_away_ends_the_dictation_with_what_was_heard) {
    make();
    listen(4, false);
    ASSERT_EQ(controller->phase(), Phase::listening);
    ASSERT_TRUE(microphone->interrupt());
    ASSERT_TRUE(drive([&] { return controller->phase() == Phase::idle; }));
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::starting, Phase::listening, Phase::finishing,
                                          Phase::idle}));
    EXPECT_EQ(messages, std::vector<std::string>{english::savedThree});
    const std::vector<std::string> sent = requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /dictations/srv-1/stop"), 1);
    EXPECT_FALSE(microphone->record().running);
    EXPECT_GT(uploadedBytes(), 4000);
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.starts_with("the microphone stopped:"); }),
              1);
    EXPECT_FALSE(microphone->interrupt()) << "a stopped engine cannot be interrupted";

    phases.clear();
    messages.clear();
    script->latency = 300ms;
    TaskHandle<void> beginning = spawn(loop, controller->begin(false));
    loop.runUntilIdle();
    ASSERT_EQ(controller->phase(), Phase::starting);
    play(4);
    ASSERT_TRUE(microphone->interrupt());
    ASSERT_TRUE(drive([&] { return beginning.isDone() && controller->phase() == Phase::idle; }));
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::starting, Phase::listening, Phase::finishing,
                                          Phase::idle}));
    EXPECT_EQ(messages, std::vector<std::string>{english::savedThree});
}

TEST_F(Controller, triggers_act_only_in_the_phases_that_take_them) {
    make();
    run(controller->end());
    EXPECT_TRUE(phases.empty()) << "end while idle";
    run(controller->cancel());
    EXPECT_TRUE(messages.empty()) << "cancel while idle";

    // A second toggle while still starting ends the dictation as soon as the start is done.
    script->latency = 300ms;
    TaskHandle<void> first = spawn(loop, controller->toggle());
    loop.runUntilIdle();
    TaskHandle<void> second = spawn(loop, controller->toggle());
    loop.runUntilIdle();
    run(controller->begin(false)); // ignored: not idle
    EXPECT_EQ(phases, std::vector<Phase>{Phase::starting});
    ASSERT_TRUE(drive([&] { return first.isDone() && second.isDone(); }));
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::starting, Phase::listening, Phase::finishing,
                                          Phase::idle}));
}

TEST_F(Controller, a_double_cancel_shows_one_message_and_sends_one_delete) {
    make();
    listen(3);
    TaskHandle<void> first = spawn(loop, controller->cancel());
    TaskHandle<void> second = spawn(loop, controller->cancel());
    ASSERT_TRUE(loop.runUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_EQ(messages, std::vector<std::string>{english::discarded});
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"POST /dictations", "DELETE /dictations/srv-1"}));
    EXPECT_EQ(phases.back(), Phase::idle);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::finishing), 0)
        << "a discarded dictation reports only its idle";
    EXPECT_FALSE(controller->discarding());
    EXPECT_TRUE(store->all().empty());

    // While starting, a cancel waits for the start; a failed start sends nothing.
    script->sent.clear();
    messages.clear();
    script->latency = 200ms;
    service = [](const testing::Script::Sent&) { return A::fail(refusal(400)); };
    TaskHandle<void> beginning = spawn(loop, controller->begin());
    loop.runUntilIdle();
    TaskHandle<void> cancelling = spawn(loop, controller->cancel());
    loop.advance(200ms);
    ASSERT_TRUE(drive([&] { return beginning.isDone() && cancelling.isDone(); }));
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /dictations"});
    EXPECT_FALSE(controller->discarding());
}

TEST_F(Controller, orphans_are_deleted_unless_kept_and_never_while_a_dictation_runs) {
    const std::string list = R"([{"id":"a","status":"listening"},{"id":"b","status":"ready"},)"
                             R"({"id":"c","status":"transcribing","extra":1}])";
    struct Case {
        const char* name;
        std::string reply;
        bool keepsC;
        std::vector<std::string> deleted;
    };
    for (const Case& c : std::vector<Case>{
             {"no keepsOrphan", list, false, {"DELETE /dictations/a", "DELETE /dictations/c"}},
             {"c kept", list, true, {"DELETE /dictations/a"}},
             {"an object", R"({"id":"a","status":"listening"})", false, {}},
             {"an entry without status",
              R"([{"id":"a","status":"listening"},{"id":"b"}])",
              false,
              {}},
             {"an id that is a path",
              R"([{"id":"../x?y","status":"listening"}])",
              false,
              {"DELETE /dictations/..%2Fx%3Fy"}},
         }) {
        SCOPED_TRACE(c.name);
        script->sent.clear();
        const std::string reply = c.reply;
        service = [reply](const testing::Script::Sent& s) -> A {
            return A::ok(s.what == "GET /dictations" ? reply : "{}");
        };
        make();
        if (c.keepsC)
            controller->keepsOrphan = [](const std::string& id) { return id == "c"; };
        run(controller->removeOrphans());
        std::vector<std::string> expected{"GET /dictations"};
        expected.insert(expected.end(), c.deleted.begin(), c.deleted.end());
        EXPECT_EQ(requests(), expected);
    }
    // A dictation that runs: no request at all.
    make();
    listen(1);
    script->sent.clear();
    run(controller->removeOrphans());
    EXPECT_TRUE(script->sent.empty());
}

} // namespace
} // namespace korvu::dictation
