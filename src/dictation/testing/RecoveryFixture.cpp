/*
 * Runs a DictationRecovery against a real DictationStore in a temporary folder, with a scripted
 * service and a manual clock. SetUp wires the recovery's questions to plain fields of the fixture
 * and its reports to vectors and counters. A test then puts records in place with saved(), runs a
 * pass with runPass(), and looks at stored(), requests() and the recorded callbacks. Virtual time
 * moves only when the test or runPass() advances it.
 */
#include "dictation/testing/RecoveryFixture.h"

#include "core/files/Files.h"

#include <fstream>

namespace korvu::dictation::testing {

namespace {

// A free function taking its arguments by value, so the coroutine's frame owns them and nothing
// depends on the calling lambda once it has returned.
Task<http::Bytes> scriptedCall(std::shared_ptr<Script> script, std::string path, std::string method,
                               std::optional<http::Bytes> body, DictationRecovery::Seconds timeout,
                               std::optional<std::string> dictationId) {
    Script::Sent sent;
    sent.what = method + " " + path;
    sent.size = body ? body->size() : 0;
    sent.dictationId = std::move(dictationId);
    sent.timeout = timeout.count();
    http::Bytes reply = co_await answer(script, sent);
    co_return reply;
}

Task<void> scriptedUpload(std::shared_ptr<Script> script, std::string dictationId,
                          http::Bytes chunk, std::int64_t offset) {
    Script::Sent sent;
    sent.what = "upload " + dictationId;
    sent.size = chunk.size();
    sent.offset = offset;
    http::Bytes reply = co_await answer(script, sent);
    (void)reply;
}

// Wraps a value already known as a task. The copy is made at the call, so a test that changes
// `account` afterwards does not alter this answer.
Task<std::optional<std::string>> given(std::optional<std::string> account) {
    co_return account;
}

} // namespace

void RecoveryFixture::SetUp() {
    loop.manualClock().setWallStart(startDate);
    // The zero point for both elapsed() and the time of each sent request, so pass ends and
    // requests can be compared directly.
    script->start = loop.clock().monotonicNow();
    store = std::make_shared<DictationStore>(folder.path() / "Dictations", origin);
    store->onChange = [this] { ++storeChanges; };
    auto s = script;
    recovery = DictationRecovery::make(
        store,
        [s](std::string path, std::string method, std::optional<http::Bytes> body,
            DictationRecovery::Seconds timeout, std::optional<std::string> id) {
            return scriptedCall(s, std::move(path), std::move(method), std::move(body), timeout,
                                std::move(id));
        },
        [s](std::string id, http::Bytes chunk, std::int64_t offset) {
            return scriptedUpload(s, std::move(id), std::move(chunk), offset);
        });
    // Passes run when the test says; the runner's own tests turn it on.
    recovery->runsOnItsOwn = false;
    // These closures read the fixture's fields at each call, so a test can change `idle`, `live`
    // or `account` while a pass is under way.
    recovery->isIdle = [this] { return idle; };
    recovery->liveId = [this] { return live; };
    recovery->account = [this] {
        ++accountAsked;
        return given(account);
    };
    recovery->onRecovered = [this](const SavedDictation& r, const std::string& text) {
        recovered.emplace_back(r.id, text);
    };
    recovery->onNotice = [this](Notice n) { notices.push_back(n); };
    recovery->onActivity = [this](Activity a) { activities.push_back(a); };
    recovery->onPassEnd = [this](int n, Result r) { passEnds.push_back({n, r, elapsed()}); };
    recovery->onWorkingChange = [this] { ++workingChanges; };
}

std::chrono::milliseconds RecoveryFixture::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(loop.clock().monotonicNow() -
                                                                 script->start);
}

SavedDictation RecoveryFixture::saved(std::string id, std::int64_t bytes,
                                      std::vector<std::string> serverIds, double createdAgo) {
    SavedDictation r;
    r.id = std::move(id);
    // The cast drops fractions: 90.7 counts as 90 seconds. The finish is fixed at 10 seconds ago,
    // so the default of 60 gives a record finished 50 seconds after it was made.
    r.createdAt = now() - std::chrono::seconds(static_cast<long>(createdAgo));
    r.account = "acct";
    r.origin = origin;
    r.serverIds = std::move(serverIds);
    r.finished = true;
    r.finishedAt = now() - std::chrono::seconds(10);
    r.bytes = bytes;
    // The audio is written before the record is saved, so the file is already there when the store
    // learns of the record.
    if (bytes > 0) {
        std::string audio(static_cast<std::size_t>(bytes), '\0');
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<char>(i * 7);
        Files::writeAtomically(store->audioURL(r.id), audio);
    }
    EXPECT_TRUE(store->save(r));
    return r;
}

SavedDictation RecoveryFixture::stored(const std::string& id) const {
    std::optional<SavedDictation> r = store->get(id);
    // ASSERT needs a function returning void, so this is an EXPECT, and a missing record yields an
    // empty one in place of reading an empty optional.
    EXPECT_TRUE(r) << id << " is not in the store";
    return r ? *r : SavedDictation{};
}

bool RecoveryFixture::runPass() {
    TaskHandle<bool> handle = spawn(loop, recovery->pass());
    // Allows at most 1000 steps of 100 ms, which is 100 seconds of virtual time. The clock moves
    // only while the pass is still waiting, so a pass that needs no timer ends at the time it
    // began.
    for (int i = 0; i < 1000 && !handle.isDone(); ++i) {
        loop.runUntilIdle();
        if (!handle.isDone())
            loop.advance(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(handle.isDone());
    return handle.isDone() && handle.result();
}

std::vector<std::string> RecoveryFixture::requests() const {
    std::vector<std::string> out;
    // Uploads are included here, so a test can check their order among the other requests.
    for (const auto& s : script->sent)
        out.push_back(s.what);
    return out;
}

} // namespace korvu::dictation::testing
