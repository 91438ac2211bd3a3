/*
 * Drives the recovery runner against a scripted server and a manual clock, and checks which
 * requests it sends, what it stores and how each pass ends. Most tests save records, set the
 * account, live id or idle flag, and run single passes with runPass(). Those about waits, kicks
 * and session changes set runsOnItsOwn, kick the runner and then advance the loop. The last test
 * needs no store and checks how errors are sorted.
 */
#include "core/files/Files.h"
#include "dictation/testing/RecoveryFixture.h"

namespace korvu::dictation {
namespace {

using namespace std::chrono_literals;
using testing::offline;
using testing::refusal;

const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string idC = "1b4e28ba-2fa1-4d2f-883f-0016d3cca427";

class RecoveryRunner : public testing::RecoveryFixture {
public:
    // End times in whole seconds, so that a few milliseconds do not matter: 31000 to 31999 ms all
    // read as 31.
    std::vector<std::int64_t> passTimes() const {
        std::vector<std::int64_t> out;
        for (const PassEnd& end : passEnds)
            out.push_back(end.at.count() / 1000);
        return out;
    }
};

TEST_F(RecoveryRunner, a_pass_over_an_empty_store_asks_nothing_and_is_clear) {
    // False means that nothing is left to do. The tests with an offline server or a busy
    // controller get true here.
    EXPECT_FALSE(runPass());
    EXPECT_EQ(accountAsked, 0);
    ASSERT_EQ(passEnds.size(), 1u);
    EXPECT_EQ(passEnds[0].result, Result::clear);
    EXPECT_EQ(passEnds[0].number, 1);
}

TEST_F(RecoveryRunner, without_an_account_it_touches_nothing_and_waits_longer_each_time) {
    account.reset();
    SavedDictation r = saved(idA, 3200);
    r.account.reset();
    // Unfinished and without an account, the record would normally be adopted and stamped, so an
    // unchanged copy shows that even this waits for an account.
    r.finished = false;
    store->save(r);
    recovery->runsOnItsOwn = true;
    recovery->kick();
    loop.runUntilIdle();
    // Long enough for the pass at 180 s, too short for the next one at 240 s.
    loop.advance(200s);
    EXPECT_TRUE(script->sent.empty());
    EXPECT_EQ(stored(idA), r);
    // Passes at 0, then after waits of 2, 4, 8, 16, 30, 60 and 60 s.
    EXPECT_EQ(passTimes(), (std::vector<std::int64_t>{0, 2, 6, 14, 30, 60, 120, 180}));
    for (const PassEnd& end : passEnds)
        EXPECT_EQ(end.result, Result::unreachable);
    EXPECT_TRUE(recovery->running());
}

TEST_F(RecoveryRunner, a_kick_during_a_wait_brings_the_next_pass_forward) {
    account.reset();
    saved(idA, 3200);
    recovery->runsOnItsOwn = true;
    recovery->kick();
    loop.runUntilIdle();
    loop.advance(30500ms); // passes at 0, 2, 6, 14, 30; now in the 30-s wait
    recovery->kick();
    // The long wait is slept in 1-s steps, so the kick at 30.5 s takes effect at 31 s, not at
    // once.
    loop.advance(600ms); // the current 1-s wait ends at 31 s
    loop.advance(3s);    // then 2 s again
    // The kick also starts the waits afresh: 2 s follow the pass at 31 s, not 60.
    EXPECT_EQ(passTimes(), (std::vector<std::int64_t>{0, 2, 6, 14, 30, 31, 33}));
}

TEST_F(RecoveryRunner, a_kick_during_a_pass_runs_another_and_the_runner_then_stops) {
    saved(idA, 0, {"s1"});
    script->answers = {A::ok(R"({"status":"ready","text":"one"})")};
    // The kick comes while the first pass is still running, so it must be remembered until that
    // pass ends.
    script->onSend = [this](const testing::Script::Sent&) { recovery->kick(); };
    recovery->runsOnItsOwn = true;
    recovery->kick();
    loop.runUntilIdle();
    EXPECT_EQ(passEnds.size(), 2u);
    EXPECT_FALSE(recovery->running());
    // The second pass does not deliver the text again.
    EXPECT_EQ(recovered.size(), 1u);
}

TEST_F(RecoveryRunner, the_live_record_is_never_touched_and_keeps_the_pass_clear) {
    SavedDictation r = saved(idA, 3200);
    // Unfinished and without an account, so only the live id keeps the runner from adopting it.
    r.finished = false;
    r.account.reset();
    store->save(r);
    live = idA;
    EXPECT_FALSE(runPass());
    EXPECT_TRUE(script->sent.empty());
    EXPECT_EQ(stored(idA), r);
    EXPECT_EQ(passEnds[0].result, Result::clear);
    // The live record does not count as work, or the runner would keep going for as long as
    // someone dictates.
    EXPECT_FALSE(recovery->hasWork());
}

TEST_F(RecoveryRunner, adopts_unfinished_records_stamps_the_account_and_drops_other_accounts) {
    SavedDictation left = saved(idA, 0);
    left.finished = false;
    left.finishedAt.reset();
    left.account.reset();
    left.bytes = 0;
    left.serverIds = {"s1"};
    store->save(left);
    // The odd length is deliberate: the store counts whole pairs of bytes, so 6401 becomes 6400.
    // The record itself still says 0, which shows that the size is taken from the file.
    Files::writeAtomically(store->audioURL(idA), std::string(6401, 'a'));
    SavedDictation other = saved(idB, 3200, {"s2"});
    // A record of another account is deleted with its audio, and s2 never appears among the
    // requests.
    other.account = "someone else";
    store->save(other);
    script->answers = {A::fail(offline())};
    EXPECT_TRUE(runPass());
    const SavedDictation adopted = stored(idA);
    EXPECT_TRUE(adopted.finished);
    // The moment of adoption becomes the finishing time, since the record had none.
    EXPECT_EQ(adopted.finishedAt, now());
    EXPECT_EQ(adopted.bytes, 6400);
    EXPECT_EQ(adopted.account, "acct");
    EXPECT_FALSE(store->get(idB));
    EXPECT_FALSE(std::filesystem::exists(store->audioURL(idB)));
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /dictations/s1"});
}

TEST_F(RecoveryRunner, a_busy_controller_stops_the_walk_and_holds_texts_back) {
    // The ages 90, 80 and 70 fix the order of the walk, because the store lists the oldest first.
    saved(idA, 0, {"s1"}, 90);
    saved(idB, 0, {"s2"}, 80);
    SavedDictation settled = saved(idC, 0, {}, 70);
    settled.settled = true;
    settled.leftovers = {"old"};
    store->save(settled);
    // A text arrives for the first record; the controller is busy by the second.
    script->otherwise = [this](const testing::Script::Sent& s) {
        if (s.what == "GET /dictations/s1") {
            idle = false;
            return A::ok(R"({"status":"ready","text":"held"})");
        }
        return A::ok();
    };
    EXPECT_TRUE(runPass());
    EXPECT_TRUE(recovered.empty());
    ASSERT_EQ(recovery->waiting().size(), 1u);
    EXPECT_EQ(passEnds.back().result, Result::deferred);
    // The walk stops at the second record: neither s2 nor the leftover of the third is asked about
    // in this pass.
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /dictations/s1"});
    EXPECT_TRUE(store->get(idB));

    // Leftovers are deleted also while the controller is busy.
    store->remove(idB);
    // The second record is gone because it would stop the walk again before the third. Emptying
    // the list leaves only the next pass's requests to compare.
    script->sent.clear();
    runPass();
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /dictations/old"});
    // Once its last leftover is deleted, a settled record has no further use and is removed.
    EXPECT_FALSE(store->get(idC));

    idle = true;
    // The held text is delivered by this call alone, without another pass and with the id of its
    // record.
    recovery->controllerIdle();
    EXPECT_EQ(recovered, (std::vector<std::pair<std::string, std::string>>{{idA, "held"}}));
}

TEST_F(RecoveryRunner, tells_once_that_a_record_still_waits) {
    SavedDictation r = saved(idA, 3200, {"s1"});
    // One second short of the limit: the first pass says nothing at 119 s, and the next one speaks
    // at 120 s.
    r.finishedAt = now() - 119s;
    store->save(r);
    script->otherwise = [](const testing::Script::Sent&) { return A::fail(offline()); };
    runPass();
    EXPECT_TRUE(notices.empty());
    loop.advance(1s);
    runPass();
    runPass();
    EXPECT_EQ(notices, std::vector<Notice>{Notice::stillWaiting});
    // A new session forgets what was announced, so the same record is reported a second time.
    recovery->sessionChanged(true);
    runPass();
    EXPECT_EQ(notices, (std::vector<Notice>{Notice::stillWaiting, Notice::stillWaiting}));
}

TEST_F(RecoveryRunner, a_retry_now_rearms_again_at_the_start_of_the_awaited_pass) {
    SavedDictation r = saved(idA, 3200, {"s1"});
    r.refusals = 3;
    store->save(r);
    EXPECT_EQ(recovery->retryNow(), 1);
    // No pass has started between the two calls, so both wait for pass 1.
    EXPECT_EQ(recovery->retryNow(), 1);
    EXPECT_EQ(stored(idA).refusals, 0);
    // Puts the refusals back after they were cleared, so the request below can only come from the
    // second clearing at the start of the pass.
    r.refusals = 3;
    store->save(r);
    script->otherwise = [](const testing::Script::Sent&) { return A::fail(offline()); };
    runPass(); // pass 1: re-armed again before it walks
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /dictations/s1"});
    // The request to clear again is used up by the pass it named.
    EXPECT_EQ(recovery->rearmAtPass(), std::nullopt);
}

TEST_F(RecoveryRunner, a_session_change_during_a_request_disowns_the_pass) {
    saved(idA, 3200, {"s1"});
    // Leaves the request unanswered when runUntilIdle() returns, so the session changes in the
    // middle of a pass.
    script->latency = 5s;
    script->otherwise = [](const testing::Script::Sent&) {
        return A::ok(R"({"status":"ready","text":"lost"})");
    };
    recovery->runsOnItsOwn = true;
    recovery->kick();
    loop.runUntilIdle();
    ASSERT_EQ(script->sent.size(), 1u);
    EXPECT_TRUE(recovery->busy());
    EXPECT_EQ(recovery->workingOn(), idA);
    workingChanges = 0;
    recovery->sessionChanged(false);
    EXPECT_FALSE(recovery->busy());
    EXPECT_EQ(recovery->workingOn(), std::nullopt);
    EXPECT_EQ(workingChanges, 1);
    EXPECT_FALSE(recovery->running());
    // Goes past the 5 s at which the answer was due. The old pass must neither deliver it nor
    // report an end.
    loop.advance(10s);
    EXPECT_TRUE(passEnds.empty());
    EXPECT_TRUE(recovered.empty());
    EXPECT_TRUE(std::filesystem::is_empty(store->root()));
}

TEST(RecoveryErrors, tells_unreachable_and_recoverable_errors_apart) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        bool unreachable;
        bool recoverable;
    };
    // Each unreachable error here is recoverable too, but not the reverse: a 400 is recoverable
    // only with one of the two codes, while a bare 400 and a 404 are neither.
    const std::vector<Case> cases{
        {"400 not found", refusal(400, "dictation_not_found"), false, true},
        {"400 not listening", refusal(400, "dictation_not_listening"), false, true},
        {"400 without a code", refusal(400), false, false},
        {"404", refusal(404), false, false},
        {"502", refusal(502), true, true},
        {"503", refusal(503), true, true},
        {"time-out", offline(), true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DictationRecovery::unreachable(c.error), c.unreachable) << c.what;
        EXPECT_EQ(DictationRecovery::recoverable(c.error), c.recoverable) << c.what;
    }
}

} // namespace
} // namespace korvu::dictation
