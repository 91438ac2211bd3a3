/*
 * Runs recovery passes against a scripted service and checks what was sent, what the store holds
 * afterwards and which callbacks came. A table covers the single-pass cases: each row saves one
 * record, queues the service's answers and compares the requests, the result of the pass, the
 * texts and the notices. The tests after it cover what a table row cannot show, such as several
 * passes in a row, a record forgotten in the middle of a request, and the encoding of ids in the
 * path.
 */
#include "dictation/testing/RecoveryFixture.h"
#include "service/LocalAPI.h"

#include <algorithm>
#include <deque>

namespace korvu::dictation {
namespace {

using namespace std::chrono_literals;
using testing::offline;
using testing::refusal;

const std::string rid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class RecoveryAttempt : public testing::RecoveryFixture {
public:
    // All rows share one fixture, so records, requests and callbacks of one row would otherwise
    // show up in the next. It leaves script->otherwise as it is; the table sets that anew for each
    // row.
    void reset() {
        store->removeAll();
        script->sent.clear();
        script->answers.clear();
        recovered.clear();
        notices.clear();
        activities.clear();
        passEnds.clear();
    }
};

// One record, one pass: what each answer of the service does to the record and to the pass.
TEST_F(RecoveryAttempt, maps_every_answer_to_its_outcome) {
    // The id s1 stands for a dictation the record already has, s0 for an older one, and srv-2 for
    // the one opened during the pass.
    const std::string get = "GET /dictations/s1", open = "POST /dictations",
                      upload = "upload srv-2", stop = "POST /dictations/srv-2/stop",
                      deleteS1 = "DELETE /dictations/s1", deleteS0 = "DELETE /dictations/s0",
                      deleteNew = "DELETE /dictations/srv-2";
    // This id differs from the one the recovery proposes, so rows that use it also cover the swap
    // to the service's own id.
    const A opened = A::ok(R"({"id":"srv-2"})");
    const A text = A::ok(R"({"text":"hi"})");
    const A ready = A::ok(R"({"status":"ready","text":"hello"})");
    const A transcribing = A::ok(R"({"status":"transcribing"})");
    // True once the store has no record left, which needs both a settled record and no remaining
    // leftovers.
    const auto gone = [](const RecoveryAttempt& f) { return !f.store->get(rid).has_value(); };
    // The first fields set up the record and the service, the others state what one pass must do.
    // An unset stoppedAgo means that no stop was ever sent.
    struct Row {
        const char* name;
        std::vector<std::string> serverIds;
        std::int64_t bytes;
        std::optional<int> stoppedAgo;
        std::int64_t refusals;
        // Taken in order by all requests except uploads. The number must match exactly: an extra
        // request finds the queue empty, and an unused answer fails the row.
        std::vector<A> answers;
        std::vector<std::string> requests;
        Result result;
        // What runPass() must return: true if another pass is wanted. It is separate from the
        // result, since a pass can end clear and still have a leftover to delete.
        bool more;
        std::function<bool(const RecoveryAttempt&)> check;
        std::vector<std::string> texts = {};
        std::vector<Notice> notices = {};
        // Every upload attempt gets this answer.
        A upload = A::ok();
    };
    const std::vector<Row> rows{
        {"ready with a text",
         {"s1"},
         3200,
         {},
         0,
         {ready},
         {get},
         Result::clear,
         false,
         gone,
         {"hello"}},
        {"ready: the earlier server ids are deleted as leftovers",
         {"s0", "s1"},
         3200,
         {},
         0,
         {ready, A::ok()},
         {get, deleteS0},
         Result::clear,
         false,
         gone,
         {"hello"}},
        {"transcribing, stopped 91 s ago",
         {"s1"},
         64000,
         91,
         0,
         {transcribing},
         {get},
         Result::deferred,
         true,
         [](const RecoveryAttempt& f) {
             // The 64000 bytes last 2.0 s, so the limit is 2 + 90 = 92 s. At 91 s the pass keeps
             // the id and the stop time and sends nothing more; the next row, at exactly 92 s,
             // starts over.
             return f.stored(rid).serverIds == std::vector<std::string>{"s1"} &&
                    f.stored(rid).stoppedAt && f.activities.back() == Activity::sending(2.0);
         }},
        {"transcribing, stopped 92 s ago: start over",
         {"s1"},
         64000,
         92,
         0,
         {transcribing, opened, text, A::ok()},
         {get, open, upload, stop, deleteS1},
         Result::clear,
         false,
         gone,
         {"hi"}},
        {"transcribing, never stopped: start over",
         {"s1"},
         3200,
         {},
         0,
         {transcribing, opened, text, A::ok()},
         {get, open, upload, stop, deleteS1},
         Result::clear,
         false,
         gone,
         {"hi"}},
        {"failed, nothing heard",
         {"s1"},
         3200,
         {},
         0,
         {A::ok(R"({"status":"failed","failure":"no_speech_detected"})"), A::ok()},
         {get, deleteS1},
         Result::clear,
         false,
         gone,
         {},
         {Notice::nothingHeard}},
        {"ready with an empty text: start over",
         {"s1"},
         3200,
         {},
         0,
         {A::ok(R"({"status":"ready","text":""})"), opened, text, A::ok()},
         {get, open, upload, stop, deleteS1},
         Result::clear,
         false,
         gone,
         {"hi"}},
        {"status refused as not listening",
         {"s1"},
         3200,
         {},
         0,
         {A::fail(refusal(400, "dictation_not_listening"))},
         {get},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) {
             // Also a 400, but not the code for an unknown dictation, so the id is kept and no new
             // dictation is opened.
             return f.stored(rid).serverIds == std::vector<std::string>{"s1"};
         }},
        {"status refused as not found: start over",
         {"s1"},
         3200,
         {},
         0,
         {A::fail(refusal(400, "dictation_not_found")), opened, text, A::ok()},
         {get, open, upload, stop, deleteS1},
         Result::clear,
         false,
         gone,
         {"hi"}},
        {"status reply without a status",
         {"s1"},
         3200,
         {},
         0,
         {A::ok(R"({"text":"x"})")},
         {get},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) { return f.stored(rid).serverIds.size() == 1; }},
        {"no server id and no audio", {}, 0, {}, 0, {}, {}, Result::clear, false, gone},
        // Killed right after the record was written: the service's dictation is still live.
        {"failed, with no audio to send again: the service's dictation is deleted first",
         {"s1"},
         0,
         {},
         0,
         {A::ok(R"({"status":"failed"})"), A::ok()},
         {get, deleteS1},
         Result::clear,
         false,
         gone},
        {"no audio, and the leftover cannot be deleted yet: the record stays for it",
         {"s1"},
         0,
         {},
         0,
         {A::ok(R"({"status":"failed"})"), A::fail(offline())},
         {get, deleteS1},
         Result::clear,
         true,
         [](const RecoveryAttempt& f) {
             // The audio is given up, yet the record must outlive the failed DELETE, or nothing
             // would remember that s1 is still to be deleted.
             const std::optional<SavedDictation> r = f.store->get(rid);
             return r && r->settled && r->leftovers == std::vector<std::string>{"s1"};
         }},
        {"the new dictation fails",
         {},
         3200,
         {},
         0,
         {A::fail(offline())},
         {open},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) {
             // The id was stored before the request failed, and the same id went out with it. The
             // body size shows that the mode was sent along.
             const SavedDictation r = f.stored(rid);
             return r.serverIds.size() == 1 && DictationStore::isRecordId(r.serverIds[0]) &&
                    f.script->sent[0].dictationId == r.serverIds[0] &&
                    f.script->sent[0].size == std::string(R"({"mode":"live"})").size();
         }},
        {"the new dictation's reply has no id",
         {},
         3200,
         {},
         0,
         {A::ok("{}")},
         {open},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) { return f.stored(rid).serverIds.size() == 1; }},
        {"audio too long",
         {},
         3200,
         {},
         0,
         {opened, A::ok()},
         {open, upload, deleteNew},
         Result::clear,
         false,
         gone,
         {},
         {},
         A::fail(refusal(400, "dictation_too_long"))},
        {"audio refused with another code",
         {},
         3200,
         {},
         0,
         {opened, A::ok()},
         {open, upload, deleteNew},
         Result::failed,
         true,
         [](const RecoveryAttempt& f) {
             // The server dictation was retired and deleted in the same pass, hence no ids on
             // either list. The record is not settled, so its audio is there for the next try.
             const SavedDictation r = f.stored(rid);
             return r.refusals == 1 && r.serverIds.empty() && r.leftovers.empty() && !r.settled;
         },
         {},
         {},
         A::fail(refusal(400, "bad_audio"))},
        {"audio refused as gone",
         {},
         3200,
         {},
         0,
         {opened},
         {open, upload},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) {
             // Two entries in the unfiltered list, the opening and one upload, show that a
             // dictation reported as gone is not tried again within the pass. Its id stays for the
             // next check, and no refusal is counted.
             const SavedDictation r = f.stored(rid);
             return r.serverIds == std::vector<std::string>{"srv-2"} && r.refusals == 0 &&
                    !r.stoppedAt && f.script->sent.size() == 2;
         },
         {},
         {},
         A::fail(refusal(400, "dictation_not_found"))},
        {"stop: nothing heard",
         {},
         3200,
         {},
         0,
         {opened, A::fail(refusal(400, "no_speech_detected")), A::ok()},
         {open, upload, stop, deleteNew},
         Result::clear,
         false,
         gone,
         {},
         {Notice::nothingHeard}},
        {"stop refused with another 400",
         {},
         3200,
         {},
         0,
         {opened, A::fail(refusal(400)), A::ok()},
         {open, upload, stop, deleteNew},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) {
             // Unlike refused audio, this does not count towards the pause. The stop time goes
             // with the retired dictation.
             const SavedDictation r = f.stored(rid);
             return r.refusals == 0 && r.serverIds.empty() && !r.stoppedAt;
         }},
        {"stop failed on the service with two refusals: paused",
         {},
         3200,
         {},
         2,
         {opened, A::fail(refusal(502, "dictation_failed")), A::ok()},
         {open, upload, stop, deleteNew},
         Result::failed,
         false,
         [](const RecoveryAttempt& f) { return f.stored(rid).refusals == 3; },
         {},
         {Notice::paused}},
        {"stop 502 with another code",
         {},
         3200,
         {},
         0,
         {opened, A::fail(refusal(502, "bad_gateway"))},
         {open, upload, stop},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) { return f.stored(rid).stoppedAt.has_value(); }},
        {"stop without an answer",
         {},
         3200,
         {},
         0,
         {opened, A::fail(refusal(503))},
         {open, upload, stop},
         Result::unreachable,
         true,
         [](const RecoveryAttempt& f) {
             // A 503 does not tell whether the stop took effect, so the id and the stop time are
             // both kept. The 3200 bytes last 0.1 s, which with the margin of 90 s gives the
             // timeout of 90.1 s.
             const SavedDictation r = f.stored(rid);
             return r.stoppedAt == f.now() && r.serverIds == std::vector<std::string>{"srv-2"} &&
                    f.script->sent.back().timeout == 90.1;
         }},
        {"stop reply with a text and a failure",
         {},
         3200,
         {},
         0,
         {opened, A::ok(R"({"text":"hi","failure":"x"})"), A::ok()},
         {open, upload, stop, deleteNew},
         Result::failed,
         true,
         [](const RecoveryAttempt& f) { return f.stored(rid).refusals == 1; }},
        {"stop reply that is no JSON",
         {},
         3200,
         {},
         0,
         {opened, A::ok("text"), A::ok()},
         {open, upload, stop, deleteNew},
         Result::failed,
         true,
         [](const RecoveryAttempt& f) { return f.stored(rid).refusals == 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        SavedDictation r = saved(rid, row.bytes, row.serverIds);
        r.refusals = row.refusals;
        // Counted back from the fixture's clock, so the rows at 91 s and 92 s hit the limit
        // exactly.
        if (row.stoppedAgo)
            r.stoppedAt = now() - std::chrono::seconds(*row.stoppedAgo);
        store->save(r);
        // Shared, so that the answers taken by the lambda are also missing from the queue checked
        // at the end of the row.
        auto answers = std::make_shared<std::deque<A>>(row.answers.begin(), row.answers.end());
        script->otherwise = [answers, upload = row.upload](const testing::Script::Sent& s) {
            // Uploads are answered apart from the queue, because a failing one may be retried and
            // would use up the answers meant for later requests.
            if (s.what.starts_with("upload"))
                return upload;
            // A request the row did not plan for fails as offline and then shows up in the
            // comparison of the requests.
            if (answers->empty())
                return A::fail(offline());
            A next = answers->front();
            answers->pop_front();
            return next;
        };
        EXPECT_EQ(runPass(), row.more);
        // Retried uploads count once.
        std::vector<std::string> sent = requests();
        // Only neighbours are merged, so a request repeated after a different one still fails the
        // comparison.
        sent.erase(std::unique(sent.begin(), sent.end()), sent.end());
        EXPECT_EQ(sent, row.requests);
        // An assertion and not an expectation, because the next line reads the first element.
        ASSERT_EQ(passEnds.size(), 1u);
        EXPECT_EQ(passEnds[0].result, row.result);
        EXPECT_TRUE(row.check(*this));
        std::vector<std::string> texts;
        for (const auto& [id, t] : recovered)
            texts.push_back(t);
        EXPECT_EQ(texts, row.texts);
        EXPECT_EQ(notices, row.notices);
        // Left-over answers mean that the pass stopped earlier than the row expects.
        EXPECT_TRUE(answers->empty()) << "answers left over";
        EXPECT_FALSE(recovery->busy());
    }
}

TEST_F(RecoveryAttempt, a_stop_that_did_not_answer_is_asked_about_on_the_next_pass) {
    saved(rid, 3200);
    // Uploads draw on this queue too, so the three answers are for the opening, the upload and the
    // stop.
    script->answers = {A::ok(R"({"id":"srv-2"})"), A::ok(), A::fail(refusal(503))};
    EXPECT_TRUE(runPass());
    // One answer is enough: the second pass finds srv-2 in the record, asks about it and takes the
    // text without sending the audio again.
    script->answers = {A::ok(R"({"status":"ready","text":"late"})")};
    EXPECT_FALSE(runPass());
    EXPECT_EQ(requests().back(), "GET /dictations/srv-2");
    EXPECT_EQ(recovered, (std::vector<std::pair<std::string, std::string>>{{rid, "late"}}));
}

TEST_F(RecoveryAttempt, three_refusals_in_a_row_pause_the_record) {
    saved(rid, 3200);
    // Each pass opens a dictation, has its audio refused and deletes the dictation again. The
    // refusals therefore go 1, 2, 3, and the record enters each pass without a server id.
    script->otherwise = [](const testing::Script::Sent& s) {
        if (s.what == "POST /dictations")
            return A::ok(R"({"id":"srv"})");
        if (s.what == "upload srv")
            return A::fail(refusal(400, "bad_audio"));
        return A::ok();
    };
    std::vector<bool> more;
    for (int pass = 0; pass < 3; ++pass)
        more.push_back(runPass());
    // The third refusal reaches the limit, so no further pass is wanted, and the notice comes once
    // and not with each refusal.
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(notices, std::vector<Notice>{Notice::paused});
    EXPECT_EQ(stored(rid).refusals, 3);
    EXPECT_TRUE(recovery->hasPaused());
    EXPECT_FALSE(recovery->hasWork());
    for (const PassEnd& end : passEnds)
        EXPECT_EQ(end.result, Result::failed);
    // Paused: a fourth pass sends nothing.
    const std::size_t sent = script->sent.size();
    // The count of requests must stay the same, which shows that the limit holds beyond the pass
    // that reached it.
    runPass();
    EXPECT_EQ(script->sent.size(), sent);
}

TEST_F(RecoveryAttempt, a_record_forgotten_during_its_stop_is_left_alone_and_then_deleted) {
    saved(rid, 3200, {"s0"});
    script->otherwise = [](const testing::Script::Sent& s) {
        if (s.what == "GET /dictations/s0")
            return A::fail(refusal(400, "dictation_not_found"));
        if (s.what == "POST /dictations")
            return A::ok(R"({"id":"srv-2"})");
        if (s.what == "POST /dictations/srv-2/stop")
            return A::ok(R"({"text":"never shown"})");
        return A::ok();
    };
    // Forgets the record while the stop is under way. The stop still answers with a text, and the
    // check for staleness after the wait must keep that text from being delivered.
    script->onSend = [this](const testing::Script::Sent& s) {
        if (s.what == "POST /dictations/srv-2/stop")
            recovery->forget(rid);
    };
    // The attempt ends `later`, which asks for another pass; that one finds nothing.
    EXPECT_TRUE(runPass());
    EXPECT_TRUE(recovered.empty());
    EXPECT_FALSE(store->get(rid));
    const std::vector<std::string> sent = requests();
    // The id s0 was retired before srv-2 was opened, so it comes first among the leftovers and is
    // deleted first.
    const std::vector<std::string> tail(sent.end() - 2, sent.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"DELETE /dictations/s0", "DELETE /dictations/srv-2"}));
    EXPECT_EQ(passEnds.back().result, Result::clear);
}

TEST_F(RecoveryAttempt, leftovers_refused_as_not_found_count_as_deleted_and_others_stay) {
    // Settled and without audio, the record has nothing left to do but its deletions, so the only
    // requests are DELETEs.
    SavedDictation r = saved(rid, 0);
    r.settled = true;
    r.leftovers = {"a", "b"};
    store->save(r);
    // The first answer is for "a", the second for "b". The failure on "b" must not bring "a" back.
    script->answers = {A::fail(refusal(400, "dictation_not_found")), A::fail(refusal(500))};
    EXPECT_TRUE(runPass());
    EXPECT_EQ(stored(rid).leftovers, std::vector<std::string>{"b"});
    script->answers = {A::ok()};
    // With "b" deleted the list is empty, and the settled record itself goes.
    EXPECT_FALSE(runPass());
    EXPECT_FALSE(store->get(rid));
}

TEST_F(RecoveryAttempt, server_ids_reach_the_path_as_one_segment) {
    // The slash and the question mark must arrive as %2F and %3F; unencoded they would lead to
    // another path and start a query. The dots stay as they are.
    saved(rid, 3200, {"../x?y"});
    script->answers = {A::fail(offline())};
    runPass();
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /dictations/..%2Fx%3Fy"});
}

} // namespace
} // namespace korvu::dictation
