// The recovery's runner, its passes and the walk over the saved dictations.
#include "dictation/DictationRecovery.h"

#include "core/Logger.h"
#include "core/async/Await.h"
#include "dictation/DictationStream.h"
#include "service/LocalAPI.h"

#include <algorithm>

namespace korvu::dictation {

namespace LocalAPI = service::LocalAPI;

namespace {

// Works through saved dictations in passes until nothing is left to retry. kick() spawns a single
// runner, whose run() loop awaits pass() and then waits, longer each time, unless another kick
// comes in. A pass calls work(), which confirms the account, walks the store's records, recovers
// texts and deletes leftovers, and then reports a result. After each suspension the loop compares
// generation_ with the value it began with and stops if they differ. Texts held in waiting_ are
// handed out when the controller is idle.
const Logger& recoveryLog() {
    static const Logger log("dictation");
    return log;
}

// What one attempt on a saved dictation did, for its log line.
std::string outcomeText(DictationRecovery::Outcome outcome) {
    using Outcome = DictationRecovery::Outcome;
    switch (outcome) {
    case Outcome::recovered:
        return "recovered, its text is delivered";
    case Outcome::settled:
        return "settled without text (no speech, no audio or too long)";
    case Outcome::later:
        return "the service was not reached or not ready, tried again later";
    case Outcome::waiting:
        return "the service is still transcribing it";
    case Outcome::refused:
        return "refused by the service, tried again later";
    case Outcome::paused:
        return "refused again, paused";
    }
    return "?";
}

std::chrono::milliseconds milliseconds(DictationRecovery::Seconds seconds) {
    // Rounds up, so a short positive time does not become zero: 0.0004 s gives 1 ms, where a plain
    // cast would give 0.
    return std::chrono::ceil<std::chrono::milliseconds>(seconds);
}

Task<void> uploadChunk(std::string dictationId, http::Bytes chunk, std::int64_t offset) {
    Task<void> sending =
        DictationStream::send(std::move(dictationId), std::move(chunk), offset, nullptr);
    co_await sending;
}

} // namespace

DictationRecovery::DictationRecovery(std::shared_ptr<DictationStore> store, Call call,
                                     Upload upload, Wait wait, Now now, Executor& executor)
    : store_(std::move(store)), call_(std::move(call)), upload_(std::move(upload)),
      wait_(std::move(wait)), now_(std::move(now)), executor_(&executor) {
    // The members are tested, not the parameters, which have been moved from by now.
    if (!call_)
        call_ = &DictationRecovery::defaultCall;
    if (!upload_)
        upload_ = &uploadChunk;
    if (!wait_)
        wait_ = &DictationRecovery::defaultWait;
    if (!now_)
        now_ = [executor = executor_] { return executor->clock().wallNow(); };
}

std::shared_ptr<DictationRecovery> DictationRecovery::make(std::shared_ptr<DictationStore> store,
                                                           Call call, Upload upload, Wait wait,
                                                           Now now) {
    // The object has to be owned by a shared_ptr, because run(), pass() and work() call
    // shared_from_this().
    return std::make_shared<DictationRecovery>(std::move(store), std::move(call), std::move(upload),
                                               std::move(wait), std::move(now), mainExecutor());
}

Task<http::Bytes> DictationRecovery::defaultCall(std::string path, std::string method,
                                                 std::optional<http::Bytes> body, Seconds timeout,
                                                 std::optional<std::string> dictationId) {
    LocalAPI::CallOptions options;
    options.body = std::move(body);
    options.timeout = milliseconds(timeout);
    // Replay is switched on exactly when the caller names a dictation id.
    options.replay = dictationId.has_value();
    options.dictationId = std::move(dictationId);
    Task<http::Bytes> request = LocalAPI::call(std::move(path), std::move(method), options);
    http::Bytes reply = co_await request;
    co_return reply;
}

Task<void> DictationRecovery::defaultWait(Seconds seconds) {
    try {
        co_await sleepFor(std::chrono::duration_cast<Executor::Duration>(seconds));
    } catch (const Cancelled&) {
        // A cancelled wait ends early; the runner then sees its generation changed.
    }
}

bool DictationRecovery::unreachable(const std::exception_ptr& error) {
    std::optional<LocalAPI::Refusal> refusal = LocalAPI::refusal(error);
    // An error that is no refusal at all, such as a broken connection, counts as unreachable. A
    // 503 does too; a 404 does not, since the service did answer.
    return !refusal || refusal->status == 0 || refusal->status >= 500;
}

bool DictationRecovery::recoverable(const std::exception_ptr& error) {
    std::optional<LocalAPI::Refusal> refusal = LocalAPI::refusal(error);
    if (!refusal || refusal->status == 0 || refusal->status >= 500)
        return true;
    // Among the refusals below 500 that carry a status, a 400 is the one that can be recoverable,
    // and then only if its code says the dictation is gone.
    if (refusal->status == 400)
        return DictationStream::isGone(refusal->code.value_or(""));
    return false;
}

void DictationRecovery::setWorkingOn(std::optional<std::string> id) {
    // An unchanged id is not announced, so the reset at the end of a pass is silent when nothing
    // was being worked on.
    if (id == workingOn_)
        return;
    workingOn_ = std::move(id);
    if (onWorkingChange)
        onWorkingChange();
}

void DictationRecovery::kick() {
    // Set even when a runner exists: that runner reads the flag after its pass and after each wait
    // step. The check below keeps a second runner from starting.
    kicked_ = true;
    if (!runsOnItsOwn || runner_)
        return;
    runner_ = spawn(*executor_, runTask(weak_from_this(), generation_));
}

Task<void> DictationRecovery::runTask(std::weak_ptr<DictationRecovery> weak,
                                      std::int64_t generation) {
    // The weak pointer lets the object be destroyed before the task first runs. From here on the
    // strong one keeps it alive until the run ends.
    std::shared_ptr<DictationRecovery> self = weak.lock();
    if (!self)
        co_return;
    Task<void> running = self->run(generation);
    co_await running;
}

Task<void> DictationRecovery::run(std::int64_t g) {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    std::size_t retries = 0;
    if (self->generation_ != g)
        co_return;
    for (;;) {
        // Cleared before the pass, not after it, so a kick that arrives during the pass is still
        // seen below.
        self->kicked_ = false;
        Task<bool> passing = self->pass();
        const bool more = co_await passing;
        if (self->generation_ != g)
            co_return;
        // Tested before more, so a kick during a pass that found nothing left still gets its own
        // walk, at once and with the delays starting over.
        if (self->kicked_) {
            retries = 0;
            continue;
        }
        if (!more) {
            // Empties the handle so that the next kick() can spawn a runner. The exits on a
            // changed generation leave it alone, as it may no longer belong to this run.
            self->runner_ = {};
            co_return;
        }
        // The index stops at the last entry: the first wait is 2 s, the fourth 16 s, and the sixth
        // and later ones 60 s.
        const int delay = delays[std::min<std::size_t>(retries, delays.size() - 1)];
        ++retries;
        // In steps of 1 s, so that a kick or a session change takes effect within a second.
        for (int step = 0; step < delay; ++step) {
            Task<void> waiting = self->wait_(Seconds(1.0));
            co_await waiting;
            if (self->generation_ != g)
                co_return;
            if (self->kicked_) {
                retries = 0;
                break;
            }
        }
    }
}

Task<bool> DictationRecovery::pass() {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    const int n = ++self->passNumber_;
    const std::int64_t g = self->generation_;
    // Rearming comes before the walk, so the records whose refusals are reset are tried in this
    // same pass.
    if (self->rearmAtPass_ && n >= *self->rearmAtPass_) {
        self->rearmAtPass_.reset();
        self->rearmPaused();
    }
    Task<Walked> walking = self->work(g);
    const Walked walked = co_await walking;
    // After a session change the result is not reported and workingOn_ is left as it is.
    if (self->generation_ == g) {
        self->setWorkingOn(std::nullopt);
        const std::optional<std::string> live = self->liveId();
        const std::vector<SavedDictation> records = self->store_->all();
        // An empty store counts as clear. So does a settled record with leftovers, although
        // walked.more may still ask for another pass.
        const bool clear = std::all_of(records.begin(), records.end(), [&](const auto& r) {
            return r.settled || (live && r.id == *live);
        });
        // A refusal outranks a deferral when both were seen. Unreachable is what remains, for
        // example when the account could not be confirmed.
        PassResult result = PassResult::unreachable;
        if (clear)
            result = PassResult::clear;
        else if (walked.summary.sawRefusal)
            result = PassResult::failed;
        else if (walked.summary.sawDeferral)
            result = PassResult::deferred;
        if (self->onPassEnd)
            self->onPassEnd(n, result);
    }
    co_return walked.more;
}

Task<std::optional<std::string>> DictationRecovery::confirmedAccount() {
    // Without an account callback the answer is the same as for a failed check, and work() stops
    // before its walk.
    if (!account)
        co_return std::nullopt;
    try {
        Task<std::optional<std::string>> asking = account();
        std::optional<std::string> id = co_await asking;
        co_return id;
    } catch (const std::exception&) {
        // Not confirmed: the walk leaves every record as it is.
    }
    co_return std::nullopt;
}

Task<DictationRecovery::Walked> DictationRecovery::work(std::int64_t g) {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    DictationStore& store = *self->store_;
    Walked walked;
    // Expiry runs first, so an outdated record costs no request, and a store left empty ends the
    // pass without asking for the account.
    store.expire(self->now_());
    if (store.all().empty())
        co_return walked;

    Task<std::optional<std::string>> asking = self->confirmedAccount();
    const std::optional<std::string> account = co_await asking;
    // Set before the check, so an unconfirmed account leaves the pass to be tried again.
    walked.more = true;
    if (!account || self->generation_ != g)
        co_return walked;

    walked.more = false;
    const std::vector<SavedDictation> records = store.all();
    for (const SavedDictation& listed : records) {
        if (self->generation_ != g) {
            walked.more = false;
            co_return walked;
        }
        // The list is a snapshot, and records can change or vanish while the walk is suspended, so
        // each one is read afresh.
        std::optional<SavedDictation> stored = store.get(listed.id);
        if (!stored)
            continue;
        SavedDictation rec = std::move(*stored);
        // Asked again for each record, because a dictation can begin during an earlier record's
        // requests.
        if (const std::optional<std::string> live = self->liveId(); live && *live == rec.id)
            continue;
        // A record of another account is removed, not sent; one without an account is assigned to
        // the confirmed one below.
        if (rec.account && *rec.account != *account) {
            store.remove(rec.id);
            continue;
        }
        if (!rec.account) {
            rec.account = account;
            store.save(rec);
        }
        if (!rec.finished) {
            // A copy left behind by a run that ended while it was being made.
            rec.finished = true;
            rec.finishedAt = SavedDictation::storable(self->now_());
            // The size is taken from the file itself, since the interrupted run did not finish the
            // record.
            rec.bytes = store.fileBytes(rec.id);
            store.save(rec);
        }
        // A record with too many refusals skips recovery but still has its leftovers deleted
        // below.
        if (!rec.settled && rec.refusals < SavedDictation::maxRefusals) {
            // A busy controller ends the whole walk, not just this record, and the rest is left to
            // a later pass.
            if (!self->isIdle()) {
                walked.summary.sawDeferral = true;
                self->deliverWaiting();
                walked.more = true;
                co_return walked;
            }
            self->busy_ = true;
            self->setWorkingOn(rec.id);
            Task<WithRecord<Outcome>> recovering = self->recover(rec, g);
            WithRecord<Outcome> recovered = co_await recovering;
            // Checked before busy_ is cleared, so a walk from an older generation does not reset a
            // flag that newer work may have set.
            if (self->generation_ != g) {
                walked.more = false;
                co_return walked;
            }
            self->busy_ = false;
            rec = std::move(recovered.record);
            recoveryLog().notice("saved dictation " + rec.id + ": " + outcomeText(recovered.value));
            switch (recovered.value) {
            case Outcome::later:
                walked.more = true;
                // The notice comes once per record, as insert() reports true only the first time.
                // A record finished 130 s ago triggers it; one finished 60 s ago does not and is
                // not marked as announced.
                if (rec.finishedAt && self->now_() - *rec.finishedAt >= stillWaitingAfter &&
                    self->announced_.insert(rec.id).second && self->onNotice)
                    self->onNotice(Notice::stillWaiting);
                break;
            case Outcome::waiting:
                walked.summary.sawDeferral = true;
                walked.more = true;
                break;
            case Outcome::refused:
                walked.summary.sawRefusal = true;
                walked.more = true;
                break;
            // Unlike a plain refusal, a pause does not ask for another pass.
            case Outcome::paused:
                walked.summary.sawRefusal = true;
                if (self->onNotice)
                    self->onNotice(Notice::paused);
                break;
            case Outcome::recovered:
            case Outcome::settled:
                break;
            }
            // Recovery may have removed the record, and then there are no leftovers to handle.
            // Otherwise the stored state decides what follows.
            std::optional<SavedDictation> fresh = store.get(rec.id);
            if (!fresh)
                continue;
            rec = std::move(*fresh);
        }
        if (!rec.leftovers.empty()) {
            self->busy_ = true;
            Task<WithRecord<bool>> deleting = self->deleteLeftovers(rec, g);
            WithRecord<bool> deleted = co_await deleting;
            if (self->generation_ != g) {
                walked.more = false;
                co_return walked;
            }
            self->busy_ = false;
            recoveryLog().info("saved dictation " + rec.id +
                               (deleted.value
                                    ? ": its leftover service dictations are deleted"
                                    : ": a leftover service dictation is left for later"));
            // Leftovers that could not be deleted are enough to keep the runner going, even when
            // the text has been delivered.
            if (!deleted.value)
                walked.more = true;
        }
    }
    self->deliverWaiting();
    co_return walked;
}

void DictationRecovery::deliverWaiting() {
    if (waiting_.empty() || !isIdle())
        return;
    std::vector<std::pair<SavedDictation, std::string>> taken;
    // The list is emptied before the callbacks run, so one that leads back here finds nothing to
    // deliver twice, and additions to waiting_ do not disturb the loop.
    taken.swap(waiting_);
    for (const auto& [record, text] : taken)
        if (onRecovered)
            onRecovered(record, text);
}

void DictationRecovery::controllerIdle() {
    // Texts already recovered go out first; a runner is started only for records that still need
    // work.
    deliverWaiting();
    if (hasWork())
        kick();
}

void DictationRecovery::rearmPaused() {
    for (SavedDictation& record : store_->all()) {
        // A count of 3 goes back to 0, which lets work() try the record again; a count of 2 stays,
        // as that record is not paused.
        if (!record.settled && record.refusals > 2) {
            record.refusals = 0;
            store_->save(record);
        }
    }
}

bool DictationRecovery::hasWork() {
    const std::optional<std::string> live = liveId();
    for (const SavedDictation& record : store_->all()) {
        if (live && record.id == *live)
            continue;
        // Follows the conditions in work(): a settled record with leftovers is work, while an
        // unsettled one at the refusal limit without leftovers is not.
        if ((!record.settled && record.refusals < SavedDictation::maxRefusals) ||
            !record.leftovers.empty())
            return true;
    }
    return false;
}

bool DictationRecovery::hasPaused() {
    const std::vector<SavedDictation> records = store_->all();
    // Settled records do not count, whatever their refusals: an unsettled one with 3 is paused,
    // one with 2 is not.
    return std::any_of(records.begin(), records.end(),
                       [](const SavedDictation& r) { return !r.settled && r.refusals > 2; });
}

} // namespace korvu::dictation
