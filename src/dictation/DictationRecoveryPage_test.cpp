/*
 * Checks what the page sees and may do, by comparing the exact JSON of pageState() and the records
 * left in a real store folder. The fixture supplies the store, a scripted server, a manual clock
 * and counters. Tests change its shared state, such as the live id and the idle flag, between
 * calls. A pass runs only through runPass(), except in the last test, which lets the runner start
 * by itself.
 */
#include "core/files/Files.h"
#include "core/uuid/Uuid.h"
#include "dictation/testing/RecoveryFixture.h"

#include <ctime>
#include <fstream>

namespace korvu::dictation {
namespace {

using namespace std::chrono_literals;

// Lower-case ids, because the store refuses to save or read a record under any other form.
const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string idC = "1b4e28ba-2fa1-4d2f-883f-0016d3cca427";
const std::string idD = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// The page's form of a date: seconds, UTC.
std::string pageDate(SavedDictation::Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

class RecoveryPage : public testing::RecoveryFixture {
public:
    // Gives the form a page might send, to show that retry and forget lower it before they look in
    // the store.
    std::string upper(const std::string& id) { return Uuid::parse(id)->uppercased(); }
};

TEST_F(RecoveryPage, lists_the_unsettled_finished_records_and_hides_their_server_ids) {
    EXPECT_EQ(recovery->pageState(), R"({"hidden":[],"items":[]})");

    // The fixture's clock starts 800000000 s after 2001 began: 2026-05-09T06:13:20Z.
    SavedDictation a = saved(idA, 48000, {"a1"}, 3600);
    a.leftovers = {"a0"};
    store->save(a);
    SavedDictation b = saved(idB, 31, {}, 1800);
    // Three is the lowest count that shows as paused.
    b.refusals = 3;
    store->save(b);
    SavedDictation settled = saved(idC, 0, {}, 900);
    settled.settled = true;
    // The same id twice shows that the hidden list is not cleared of duplicates.
    settled.leftovers = {"c0", "c0"};
    store->save(settled);
    SavedDictation unfinished = saved(idD, 3200, {"d1"}, 60);
    // An unfinished record adds nothing, so neither its own id nor d1 may appear below.
    unfinished.finished = false;
    store->save(unfinished);
    // Keys stand in alphabetical order, as nlohmann::json keeps them. Hidden ids follow the age of
    // their records, and within one record the server ids come before the leftovers: a1, then a0.
    EXPECT_EQ(recovery->pageState(),
              R"({"hidden":["a1","a0","c0","c0"],"items":[)"
              R"({"createdAt":"2026-05-09T05:13:20Z","durationMs":1500,"id":")" +
                  idA +
                  R"(","paused":false,"retrying":false},)"
                  R"({"createdAt":"2026-05-09T05:43:20Z","durationMs":0,"id":")" +
                  idB + R"(","paused":true,"retrying":false}]})");

    // The live dictation's record is never listed, finished or not.
    live = idA;
    // Making a finished record live removes its hidden ids too, not just its item.
    const std::string withLive = recovery->pageState();
    EXPECT_EQ(withLive.find(idA), std::string::npos);
    EXPECT_EQ(withLive.find("a1"), std::string::npos);
}

// Audio whose record was damaged is listed, never sent, and can be forgotten.
TEST_F(RecoveryPage, lists_set_aside_audio_as_not_recoverable) {
    saved(idA, 3200, {});
    std::ofstream(store->root() / (idA + ".json")) << "{\"id\":"; // torn
    // This call does the repair: it finds the torn record and moves its audio away, so the next
    // line has one entry to count.
    EXPECT_TRUE(store->all().empty());
    ASSERT_EQ(store->setAside().size(), 1u);
    // The date is read back from the store, since it is the file's modification time and not the
    // fixture's clock. The 3200 bytes make 100 ms.
    EXPECT_EQ(recovery->pageState(),
              R"({"hidden":[],"items":[{"createdAt":")" +
                  pageDate(store->setAside().at(0).savedAt) + R"(","durationMs":100,"id":")" + idA +
                  R"(","paused":false,"recoverable":false,"retrying":false}]})");
    runPass();
    EXPECT_TRUE(script->sent.empty()) << "set-aside audio is never sent";
    // No record is left under this id, so forget takes its other branch and removes the set-aside
    // files.
    recovery->forget(upper(idA));
    EXPECT_EQ(recovery->pageState(), R"({"hidden":[],"items":[]})");
}

TEST_F(RecoveryPage, shows_which_record_is_being_retried) {
    saved(idA, 3200, {"s1"});
    saved(idB, 3200, {"s2"});
    std::string during;
    // The state is captured from inside the request, the moment at which one record is being
    // worked on.
    script->onSend = [this, &during](const testing::Script::Sent& s) {
        if (s.what == "GET /dictations/s2")
            during = recovery->pageState();
    };
    runPass();
    EXPECT_NE(during.find(R"("id":")" + idB + R"(","paused":false,"retrying":true)"),
              std::string::npos)
        << during;
    EXPECT_NE(during.find(R"("id":")" + idA + R"(","paused":false,"retrying":false)"),
              std::string::npos);
}

TEST_F(RecoveryPage, retry_clears_the_refusals_of_an_unsettled_record_in_any_case) {
    SavedDictation r = saved(idA, 3200);
    r.refusals = 3;
    store->save(r);
    recovery->retry(upper(idA));
    EXPECT_EQ(stored(idA).refusals, 0);

    SavedDictation done = saved(idB, 0);
    done.settled = true;
    done.refusals = 3;
    done.leftovers = {"x"};
    store->save(done);
    // Counting starts after the setup, so the zero below covers just the three refused calls: a
    // settled record, a malformed id and an id without a record.
    storeChanges = 0;
    recovery->retry(idB);
    recovery->retry("not-a-uuid");
    recovery->retry(idC);
    EXPECT_EQ(stored(idB).refusals, 3);
    EXPECT_EQ(storeChanges, 0);
}

TEST_F(RecoveryPage, forget_gives_a_record_up_but_never_the_live_one) {
    saved(idA, 3200, {"s1", "s2"});
    live = idA;
    recovery->forget(upper(idA));
    EXPECT_FALSE(stored(idA).settled) << "an upper-case form of the live id passed the guard";
    // The audio is checked as well, because forgetting would have deleted it.
    EXPECT_GT(store->fileBytes(idA), 0);

    live.reset();
    recovery->forget(upper(idA));
    const SavedDictation forgotten = stored(idA);
    EXPECT_TRUE(forgotten.settled);
    EXPECT_TRUE(forgotten.serverIds.empty());
    // The server ids move to the leftovers in their order. The settled record stays to remember
    // what must still be deleted on the server.
    EXPECT_EQ(forgotten.leftovers, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(store->fileBytes(idA), 0);
    EXPECT_EQ(recovery->pageState().find(idA), std::string::npos);

    saved(idB, 3200);
    storeChanges = 0;
    recovery->forget(idB);
    // With no server ids to delete, the record goes at once, without a pass.
    EXPECT_FALSE(store->get(idB));
    EXPECT_FALSE(std::filesystem::exists(store->audioURL(idB)));
    EXPECT_EQ(storeChanges, 2);
}

TEST_F(RecoveryPage, forget_drops_a_recovered_text_that_waits_for_delivery) {
    // The text arrives while the controller gets busy; the earlier server dictation cannot be
    // deleted yet, so the settled record stays with it.
    saved(idA, 3200, {"s0", "s1"});
    script->otherwise = [this](const testing::Script::Sent& s) {
        if (s.what.starts_with("DELETE"))
            return A::fail(testing::offline());
        // Turning busy while the answer is on its way makes the runner hold the text instead of
        // delivering it.
        idle = false;
        return A::ok(R"({"status":"ready","text":"secret"})");
    };
    runPass();
    ASSERT_EQ(recovery->waiting().size(), 1u);
    EXPECT_EQ(stored(idA).leftovers, std::vector<std::string>{"s0"});
    recovery->forget(idA);
    EXPECT_TRUE(recovery->waiting().empty());
    idle = true;
    // Without the removal from the waiting list, this call would hand over the held text.
    recovery->controllerIdle();
    EXPECT_TRUE(recovered.empty());
}

TEST_F(RecoveryPage, signing_out_empties_the_folder_and_signing_in_starts_the_runner) {
    saved(idA, 3200);
    std::ofstream(store->root() / "foreign.txt") << "x";
    storeChanges = 0;
    const std::int64_t before = recovery->generation();
    recovery->sessionChanged(false);
    EXPECT_TRUE(std::filesystem::is_empty(store->root()));
    // One report for the whole wipe, although it removes several files, the foreign one among
    // them.
    EXPECT_EQ(storeChanges, 1);
    EXPECT_EQ(recovery->generation(), before + 1);

    saved(idB, 3200, {"s1"});
    recovery->runsOnItsOwn = true;
    script->otherwise = [](const testing::Script::Sent&) { return A::fail(testing::offline()); };
    recovery->sessionChanged(true);
    EXPECT_TRUE(recovery->running());
    loop.runUntilIdle();
    // The failed request leads to a wait, and runUntilIdle() does not move the clock, so exactly
    // one request is seen.
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /dictations/s1"});
}

} // namespace
} // namespace korvu::dictation
