#pragma once

#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "dictation/DictationRecovery.h"
#include "dictation/testing/ScriptedService.h"

#include <gtest/gtest.h>

namespace korvu::dictation::testing {

// A recovery over a store in a temporary folder, on virtual time, whose requests and uploads
// are answered by one script, with every callback recorded.
class RecoveryFixture : public ::testing::Test {
public:
    using Date = SavedDictation::Date;
    using Result = DictationRecovery::PassResult;
    using Notice = DictationRecovery::Notice;
    using Activity = DictationRecovery::Activity;
    using A = Script::Answer;

    mutable ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-recovery-"};
    std::shared_ptr<DictationStore> store;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<DictationRecovery> recovery;

    std::optional<std::string> account = "acct";
    std::optional<std::string> live;
    bool idle = true;
    int accountAsked = 0;
    int storeChanges = 0;
    int workingChanges = 0;
    std::vector<std::pair<std::string, std::string>> recovered; // record id, text
    std::vector<Notice> notices;
    std::vector<Activity> activities;
    struct PassEnd {
        int number;
        Result result;
        std::chrono::milliseconds at;
    };
    std::vector<PassEnd> passEnds;

    static constexpr const char* origin = "http://127.0.0.1:4318";
    // The wall clock starts on a whole second, so stored dates are exact.
    const Date startDate = SavedDictation::fromReferenceSeconds(800000000);

    void SetUp() override;
    std::chrono::milliseconds elapsed() const;
    Date now() const { return loop.clock().wallNow(); }

    // A finished, unsettled record of this account with `bytes` of audio on disk (none: no file).
    SavedDictation saved(std::string id, std::int64_t bytes,
                         std::vector<std::string> serverIds = {}, double createdAgo = 60);
    SavedDictation stored(const std::string& id) const;

    // Runs one pass to its end; gives its `more`.
    bool runPass();
    std::vector<std::string> requests() const;
};

} // namespace korvu::dictation::testing
