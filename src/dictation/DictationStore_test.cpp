/*
 * Checks the record's text form, the folder store and the audio file against real files in
 * temporary folders. The store tests mix records saved through the store with files planted
 * straight in its folder, then compare what the store reports with what is left on disk. A counter
 * fed by onChange shows how often the listener was told, and tests set it back to zero once their
 * preparation is done. Ages and creation dates are passed in as values, so seven days go by
 * without waiting. The audio file tests swap in a writer with a byte budget to force a failed
 * write, and run the asynchronous close on a hand-driven loop.
 */
#include "core/async/Async.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/uuid/Uuid.h"
#include "dictation/DictationStore.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace korvu::dictation {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Date = SavedDictation::Date;

// Both the store and the helper's records use this origin, so expire() judges them by age alone
// unless a test sets another.
const std::string origin = "http://127.0.0.1:4318";
// As text idA sorts before idB. Tests of the order give idB the earlier date, so a listing sorted
// by name would fail them.
const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Date at(double referenceSeconds) {
    return SavedDictation::fromReferenceSeconds(referenceSeconds);
}

// Sets only what most tests need. The byte count is not taken from any audio file, and a test that
// wants other fields changes them before saving.
SavedDictation record(const std::string& id, double created) {
    SavedDictation r;
    r.id = id;
    r.createdAt = at(created);
    r.origin = origin;
    r.finished = true;
    return r;
}

// Goes around the store, so it calls no listener and can plant damaged records or audio that has
// no record. The stream closes on return, which puts the bytes in the file before the next check.
void writeText(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads the entry itself rather than a link's target. The mask drops the file type bits, so
// folders and files compare by permissions alone.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// The file form: every key, and what a change to one does to the reading.
TEST(SavedDictationTest, reads_back_what_it_writes_and_refuses_what_is_no_record) {
    // The fractions in the dates matter: the comparison of whole records below fails if the text
    // form rounds them away.
    SavedDictation full = record(idA, 788000000.123456);
    full.account = "acct-1";
    full.pastes = true;
    full.serverIds = {"s1", "s2"};
    full.leftovers = {"s0"};
    full.stoppedAt = at(788000010.5);
    full.refusals = 2;
    full.finishedAt = at(788000009.25);
    full.bytes = 48000;
    const std::optional<SavedDictation> back = SavedDictation::decode(full.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
    // 48000 bytes are 24000 samples of 16 bits, which at 16 kHz last 1.5 seconds.
    EXPECT_DOUBLE_EQ(back->seconds(), 1.5);
    EXPECT_FALSE(back->paused());

    // Without an account or a stop date the keys are left out altogether, not written as null.
    // Reading accepts both forms, as the second case below shows.
    SavedDictation bare = record(idB, 0);
    const std::string bareText = bare.encoded();
    EXPECT_EQ(bareText.find("account"), std::string::npos) << bareText;
    EXPECT_EQ(bareText.find("stoppedAt"), std::string::npos);

    // Left without its closing brace so that a case can append further keys before ending the
    // object.
    const std::string base =
        R"({"id":")" + idA +
        R"(","createdAt":1.5,"origin":"o","pastes":false,"serverIds":[],"leftovers":[],)"
        R"("refusals":3,"finished":true,"bytes":10,"settled":false)";
    struct Case {
        const char* what;
        std::string text;
        bool isRecord;
    };
    // The origin "o" is accepted here: decoding does not compare origins, which is left to
    // expire().
    const std::vector<Case> cases{
        {"valid", base + "}", true},
        {"account missing or null", base + R"(,"account":null,"stoppedAt":null})", true},
        {"unknown keys ignored", base + R"(,"extra":[1]})", true},
        {"bytes missing",
         R"({"id":"x","createdAt":1,"origin":"o","pastes":false,)"
         R"("serverIds":[],"leftovers":[],"refusals":0,"finished":true,)"
         R"("settled":false})",
         false},
        {"account of the wrong type", base + R"(,"account":5})", false},
        {"refusals a fraction",
         R"({"id":"x","createdAt":1,"origin":"o","pastes":false,)"
         R"("serverIds":[],"leftovers":[],"refusals":1.5,)"
         R"("finished":true,"bytes":1,"settled":false})",
         false},
        {"a server id of the wrong type",
         R"({"id":"x","createdAt":1,"origin":"o",)"
         R"("pastes":false,"serverIds":[1],"leftovers":[],)"
         R"("refusals":0,"finished":true,"bytes":1,)"
         R"("settled":false})",
         false},
        {"pastes a number",
         R"({"id":"x","createdAt":1,"origin":"o","pastes":1,)"
         R"("serverIds":[],"leftovers":[],"refusals":0,"finished":true,)"
         R"("bytes":1,"settled":false})",
         false},
        {"a date out of range",
         R"({"id":"x","createdAt":1e300,"origin":"o","pastes":false,)"
         R"("serverIds":[],"leftovers":[],"refusals":0,)"
         R"("finished":true,"bytes":1,"settled":false})",
         false},
        {"null where required", R"({"id":null})", false},
        {"an array", "[]", false},
        {"no JSON", "not json", false},
    };
    for (const Case& c : cases) {
        const std::optional<SavedDictation> read = SavedDictation::decode(c.text);
        EXPECT_EQ(read.has_value(), c.isRecord) << c.what;
        // The name is wrapped in a string so that the text is compared, not the pointers. This
        // record has three refusals and counts as paused; the one above has two and does not.
        if (read && std::string(c.what) == "valid") {
            EXPECT_TRUE(read->paused());
            EXPECT_FALSE(read->account);
        }
    }
}

// Gives each test a store on a fresh folder. The temporary folder is declared first because the
// root path is built from it, and so that it is destroyed after the store.
class StoreTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"korvu-dictations-"};
    // Neither of these two levels exists yet, so opening the store has to create the parent as
    // well.
    fs::path root = folder.path() / "Korvu" / "Dictations";
    std::unique_ptr<DictationStore> store;
    int changes = 0;

    void SetUp() override { open(); }
    // Can be called again in a test to put a store with another capacity on the same folder. Files
    // and the counter stay as they are, but the new store needs its own listener.
    void open(std::int64_t capacity = DictationStore::defaultCapacity) {
        store = std::make_unique<DictationStore>(root, origin, capacity);
        store->onChange = [this] { ++changes; };
    }
    // Goes through all(), so asking for the ids also repairs the folder and may raise the counter.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& r : store->all())
            out.push_back(r.id);
        return out;
    }
};

TEST_F(StoreTest, keeps_its_folder_and_files_private) {
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root.parent_path()), 0700u);
    std::optional<DictationStore::Begun> begun = store->begin("acct", true, at(100));
    ASSERT_TRUE(begun);
    EXPECT_TRUE(DictationStore::isRecordId(begun->record.id));
    EXPECT_EQ(begun->record.origin, origin);
    EXPECT_EQ(begun->record.account, "acct");
    EXPECT_EQ(modeOf(root / (begun->record.id + ".json")), 0600u);
    EXPECT_EQ(modeOf(root / (begun->record.id + ".pcm")), 0600u);
    EXPECT_EQ(store->get(begun->record.id), begun->record);
    // Saving the new record is the one change; creating its audio file does not add another.
    EXPECT_EQ(changes, 1);
}

// The budget is compared with the audio already stored. 31998 bytes are below 32000, so a
// dictation may begin; two more bytes make exactly 32000, and the next one is refused.
TEST_F(StoreTest, refuses_a_new_copy_once_the_audio_reaches_the_budget) {
    open(32000);
    writeText(root / (idA + ".pcm"), std::string(31999, 'a')); // 31998 in whole samples
    store->save(record(idA, 1));
    EXPECT_EQ(store->usedBytes(), 31998);
    EXPECT_TRUE(store->begin(std::nullopt, false, at(2)));
    // Counted after the successful begin. The two files added later are idB's audio and record, so
    // any further entry would be a leftover of the refused begin.
    const std::size_t files = std::distance(fs::directory_iterator(root), {});
    writeText(root / (idB + ".pcm"), std::string(2, 'b'));
    store->save(record(idB, 1));
    EXPECT_FALSE(store->begin(std::nullopt, false, at(3)));
    EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), files + 2);
}

// An odd last byte is half a sample and is left out by all three readings: 32001 becomes 32000.
// Missing audio gives none from audio() but 0 from fileBytes().
TEST_F(StoreTest, gives_whole_samples_of_the_audio) {
    writeText(root / (idA + ".pcm"), std::string(32001, 'x'));
    EXPECT_EQ(store->fileBytes(idA), 32000);
    EXPECT_EQ(store->usedBytes(), 32000);
    EXPECT_EQ(store->audio(idA)->size(), 32000u);
    EXPECT_FALSE(store->audio(idB));
    EXPECT_EQ(store->fileBytes(idB), 0);
}

// What all() makes of each kind of entry in the folder.
TEST_F(StoreTest, lists_records_oldest_first_and_repairs_the_folder) {
    // This record never gets audio and must still be listed: audio without a record is removed,
    // but not a record without audio.
    store->save(record(idB, 10));
    store->save(record(idA, 20));
    writeText(root / (idA + ".pcm"), "ab");
    const std::string damaged = "1b4e28ba-2fa1-4d2f-883f-0016d3cca427";
    // Well-formed JSON that lacks the required keys, so it fails as a record rather than as text.
    writeText(root / (damaged + ".json"), R"({"id":"nothing"})");
    writeText(root / (damaged + ".pcm"), "cd");
    const std::string orphan = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    writeText(root / (orphan + ".pcm"), "ef");
    // A record whose inner id names another dictation than its file.
    const std::string foreignName = "9a7b3c1e-0000-4000-8000-000000000001";
    // The content decodes without trouble and is refused only because the ids differ. With no
    // audio beside it, it is deleted and not set aside.
    writeText(root / (foreignName + ".json"), record(idB, 5).encoded());
    writeText(root / "notes.txt", "kept");
    // The two saves above have already told the listener.
    changes = 0;

    EXPECT_EQ(store->get(damaged), std::nullopt);
    EXPECT_TRUE(fs::exists(root / (damaged + ".json"))) << "get deletes nothing";
    EXPECT_EQ(store->get(foreignName), std::nullopt);

    // This call does the repair that the checks below look at. The dates 10 and 20 put idB first.
    EXPECT_EQ(ids(), (std::vector<std::string>{idB, idA}));
    EXPECT_EQ(changes, 1) << "one change for the whole repair";
    // A damaged record costs the record, not the words: its audio is set aside with it.
    EXPECT_FALSE(fs::exists(root / (damaged + ".json")));
    EXPECT_FALSE(fs::exists(root / (damaged + ".pcm")));
    EXPECT_EQ(Files::readRegularFile(root / "Damaged" / (damaged + ".pcm")), "cd");
    EXPECT_TRUE(fs::exists(root / "Damaged" / (damaged + ".json")));
    ASSERT_EQ(store->setAside().size(), 1u);
    EXPECT_EQ(store->setAside()[0].id, damaged);
    EXPECT_EQ(store->setAside()[0].bytes, 2);
    EXPECT_FALSE(fs::exists(root / (orphan + ".pcm")));
    EXPECT_FALSE(fs::exists(root / (foreignName + ".json")));
    EXPECT_TRUE(fs::exists(root / (idA + ".pcm")));
    // Repair leaves names that are not the store's own alone, whereas removeAll() deletes them
    // too.
    EXPECT_TRUE(fs::exists(root / "notes.txt"));
    // Nothing left to repair: no change.
    EXPECT_EQ(ids().size(), 2u);
    EXPECT_EQ(changes, 1);
}

// A folder named like a record cannot be deleted as one; with a listener that lists again (as
// the application's does) that used to recurse without end.
TEST_F(StoreTest, a_folder_named_like_a_record_is_no_record_and_changes_nothing) {
    fs::create_directory(root / (idA + ".json"));
    fs::create_directory(root / "x.json");
    writeText(root / (idA + ".pcm"), "ab"); // audio whose "record" is a folder
    int depth = 0;
    // Lists again from inside the listener, as a caller may. The limit on the depth makes an
    // endless repetition end in a wrong count instead of an exhausted stack.
    store->onChange = [&] {
        ++changes;
        if (++depth < 50)
            store->all();
    };
    EXPECT_TRUE(store->all().empty());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(fs::is_directory(root / "x.json"));
    EXPECT_FALSE(fs::exists(root / (idA + ".pcm")));
    store->save(record(idB, 1));
    EXPECT_EQ(changes, 1);
}

TEST_F(StoreTest, refuses_ids_that_are_not_its_own_names) {
    // The same UUID in capitals is refused, since a record's file name must be in lower case.
    SavedDictation upper = record(Uuid::parse(idA)->uppercased(), 1);
    EXPECT_FALSE(store->save(upper));
    // Joined to the root, this id would name a file one level above it, which is the path checked
    // at the end.
    SavedDictation path = record("../escape", 1);
    EXPECT_FALSE(store->save(path));
    EXPECT_EQ(store->get("../escape"), std::nullopt);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(fs::exists(folder.path() / "Korvu" / "escape.json"));
}

// The counter follows calls, not effects: removing the audio, removing the record and removing an
// unknown id make three changes.
TEST_F(StoreTest, removals_tell_the_listener_every_time) {
    store->save(record(idA, 1));
    writeText(root / (idA + ".pcm"), "ab");
    changes = 0;
    store->removeAudio(idA);
    EXPECT_TRUE(store->get(idA));
    EXPECT_EQ(store->fileBytes(idA), 0);
    store->remove(idA);
    store->remove(idB); // unknown
    EXPECT_EQ(changes, 3);
    EXPECT_FALSE(store->get(idA));

    writeText(root / "foreign.bin", "x");
    fs::create_directory(root / "sub");
    store->save(record(idB, 1));
    changes = 0;
    // A foreign file, a subfolder and a record go in one call with one change. The root itself has
    // to survive, as the store creates it only in its constructor.
    store->removeAll();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(StoreTest, expires_records_by_age_and_by_origin) {
    const double now = 800000000;
    // 604800 seconds is 7 times 86400. An age equal to the lifetime already expires, while idB,
    // one second younger, stays.
    store->save(record(idA, now - 604800)); // exactly seven days
    store->save(record(idB, now - 604799));
    // Created at this very moment, so only its origin can be the reason it goes.
    SavedDictation other = record("1b4e28ba-2fa1-4d2f-883f-0016d3cca427", now);
    other.origin = "https://elsewhere.example";
    store->save(other);
    // A date in the future, as after a clock was set back, gives a negative age and is kept.
    SavedDictation future = record("6ba7b810-9dad-41d1-80b4-00c04fd430c8", now + 1e6);
    store->save(future);
    store->expire(at(now));
    EXPECT_EQ(ids(), (std::vector<std::string>{idB, future.id}));
}

// Set-aside audio is kept as long as a record would be, and goes on its own or with a wipe.
TEST_F(StoreTest, keeps_set_aside_audio_for_the_lifetime_of_a_record) {
    const std::string damaged = "1b4e28ba-2fa1-4d2f-883f-0016d3cca427";
    const std::string emptyDamaged = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    writeText(root / (damaged + ".json"), "{\"id\":");
    writeText(root / (damaged + ".pcm"), std::string(64000, 'a'));
    writeText(root / (emptyDamaged + ".json"), "{\"id\":");
    // With no audio bytes there is nothing worth setting aside, so both files are deleted instead
    // of moved.
    writeText(root / (emptyDamaged + ".pcm"), "");
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(fs::exists(root / (emptyDamaged + ".json"))) << "no words to keep";
    EXPECT_FALSE(fs::exists(root / "Damaged" / (emptyDamaged + ".pcm")));
    ASSERT_EQ(store->setAside().size(), 1u);
    // The age of set-aside audio counts from the file's last write, which is real time here, so
    // the limits below are measured from the reported value.
    const auto savedAt = store->setAside()[0].savedAt;
    EXPECT_EQ(store->setAside()[0].bytes, 64000);

    store->expire(savedAt + std::chrono::seconds(604799));
    EXPECT_EQ(store->setAside().size(), 1u);
    store->expire(savedAt + std::chrono::seconds(604800));
    EXPECT_TRUE(store->setAside().empty());
    EXPECT_FALSE(fs::exists(root / "Damaged" / (damaged + ".json")));

    // A second damaged pair, set aside by the all() below, to try removal by hand after removal by
    // age.
    writeText(root / (damaged + ".json"), "[]");
    writeText(root / (damaged + ".pcm"), "ab");
    store->all();
    changes = 0;
    // An id with a path in it is refused without telling the listener, so the single change
    // counted below belongs to the valid removal.
    EXPECT_FALSE(store->removeSetAside("../" + damaged));
    EXPECT_TRUE(store->removeSetAside(damaged));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(store->setAside().empty());
}

TEST_F(StoreTest, tracks_the_server_ids_of_every_record) {
    SavedDictation a = record(idA, 1);
    a.serverIds = {"s1"};
    // "s1" stands in both lists of this record but comes out once, as the result is a set.
    a.leftovers = {"l1", "s1"};
    SavedDictation b = record(idB, 2);
    b.serverIds = {"s2"};
    store->save(a);
    store->save(b);
    EXPECT_EQ(store->trackedServerIds(), (std::set<std::string>{"l1", "s1", "s2"}));
}

// Traces a budget of 6 bytes: two writes of 2 leave 2, so the write of 4 throws. From then on
// nothing is stored, because audio after a gap would no longer join up with what came before.
TEST(DictationAudioFileTest, appends_in_order_and_stops_at_the_first_failed_write) {
    TemporaryFolder folder{"korvu-dictation-file-"};
    const fs::path path = folder.path() / "a.pcm";
    // The file exists beforehand, so creating the audio file must discard the old content and
    // still end up with mode 0600.
    writeText(path, "old content");
    int budget = 6;
    DictationAudioFile::Writer writer = [&budget](int fd, std::string_view data) {
        if (static_cast<int>(data.size()) > budget)
            throw std::runtime_error("disk full");
        budget -= static_cast<int>(data.size());
        Files::writeAll(fd, data);
    };
    std::atomic<int> failures = 0;
    // Kept outside the block so that the result outlives the audio file, which is destroyed before
    // the content is read back.
    std::pair<std::int64_t, bool> closed;
    {
        DictationAudioFile file(path, writer);
        EXPECT_EQ(modeOf(path), 0600u);
        file.setOnFailure([&failures] { ++failures; });
        file.write(http::Bytes{1, 2});
        file.write(http::Bytes{});
        file.write(http::Bytes{3, 4});
        EXPECT_FALSE(file.incomplete());
        file.write(http::Bytes{5, 6, 7, 8}); // over the budget
        EXPECT_TRUE(file.incomplete());
        budget = 100;
        file.write(http::Bytes{9, 10}); // skipped although it would fit
        // close() is a coroutine and advances only while something runs its loop.
        ManualLoop loop;
        TaskHandle<std::pair<std::int64_t, bool>> closing = spawn(loop, file.close());
        ASSERT_TRUE(loop.runUntil([&] { return closing.isDone(); }));
        closed = closing.result();
        // Closing twice must be harmless and give the first result again.
        TaskHandle<std::pair<std::int64_t, bool>> again = spawn(loop, file.close());
        ASSERT_TRUE(loop.runUntil([&] { return again.isDone(); }));
        EXPECT_EQ(again.result(), closed);
    }
    // The 4 bytes stored before the failure, and false because the recording is not complete.
    EXPECT_EQ(closed, std::make_pair(std::int64_t{4}, false));
    // The failed write reports once; the write skipped after it does not report again.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(Files::readRegularFile(path), std::string("\x01\x02\x03\x04", 4));
}

// Unlike the store, the audio file does not create missing parent folders.
TEST(DictationAudioFileTest, a_file_that_cannot_be_created_is_an_error) {
    EXPECT_THROW(DictationAudioFile("/nonexistent-folder/a.pcm"), Error);
}

} // namespace
} // namespace korvu::dictation
