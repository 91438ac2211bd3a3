// The recovery of one saved dictation: the status check, the start over with the saved audio,
// and the deletion of the server dictations a record no longer wants.
#include "core/uuid/Uuid.h"
#include "dictation/DictationRecovery.h"
#include "dictation/DictationStream.h"
#include "service/LocalAPI.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korvu::dictation {

namespace LocalAPI = service::LocalAPI;

namespace {

// Together with status 400, this code means that the service does not know the id. check() then
// starts over, and deleteLeftovers() counts the dictation as deleted.
constexpr std::string_view notFound = "dictation_not_found";

// The id is encoded as one path segment, so a slash or question mark inside it cannot change the
// route. The rest is appended as it stands and must bring its own slash, as "/stop" does.
std::string dictationPath(const std::string& serverId, std::string_view rest = {}) {
    return "/dictations/" + LocalAPI::pathSegment(serverId) + std::string(rest);
}

// The reply as a JSON object; none for anything else.
std::optional<nlohmann::json> object(const http::Bytes& body) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // Valid JSON of another shape, such as an array, is dropped as well, because the key lookups
    // that follow need an object.
    nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// A missing key and a value that is no string give the same result: {"id":5} reads as having no
// id.
std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A usable transcript: a non-empty "text" and no "failure" text.
std::optional<std::string> transcript(const nlohmann::json& object) {
    // The reply {"text":"hi","failure":"x"} gives none although it has a text. A "failure" that is
    // no string, such as null, does not spoil the text.
    std::optional<std::string> t = text(object, "text");
    if (!t || t->empty() || text(object, "failure"))
        return std::nullopt;
    return t;
}

// Both status and code must match. A refusal without a code, or an error that is no refusal, gives
// false.
bool refusedWith(const std::optional<LocalAPI::Refusal>& refusal, std::int64_t status,
                 std::string_view code) {
    return refusal && refusal->status == status && refusal->code && *refusal->code == code;
}

void erase(std::vector<std::string>& ids, const std::string& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

} // namespace

// To be asked after a co_await and before the record is used again, since the caller's copy may be
// out of date by then. A true answer means the copy must not be saved, or it would bring back a
// removed record or undo a settlement made in the meantime.
bool DictationRecovery::stale(std::int64_t g, const SavedDictation& record) const {
    if (generation_ != g)
        return true;
    std::optional<SavedDictation> stored = store_->get(record.id);
    return !stored || (stored->settled && !record.settled);
}

// Ends the work on the audio. The record stays in the store just as long as it has server
// dictations to delete; the result tells whether it does.
bool DictationRecovery::settle(SavedDictation& record, const std::optional<std::string>& kept) {
    store_->removeAudio(record.id);
    // An empty kept equals no id, so all of them become leftovers. With serverIds {"s0","s1"} and
    // kept "s1", only "s0" is added.
    for (const std::string& id : record.serverIds)
        if (id != kept)
            record.leftovers.push_back(id);
    record.serverIds.clear();
    record.settled = true;
    if (record.leftovers.empty()) {
        store_->remove(record.id);
        return false;
    }
    store_->save(record);
    return true;
}

// The dictation that gave the text is kept out of the leftovers, so no DELETE is sent for it. The
// text is queued in waiting_ with its record, because settle() may already have removed that
// record from the store.
DictationRecovery::Outcome
DictationRecovery::takeText(SavedDictation& record, const std::string& serverId, std::string text) {
    settle(record, serverId);
    waiting_.emplace_back(record, std::move(text));
    deliverWaiting();
    return Outcome::recovered;
}

// For audio that is missing, too long or without speech: no text is delivered, and all server ids
// of the record become leftovers.
DictationRecovery::Outcome DictationRecovery::giveUpAudio(SavedDictation& record) {
    settle(record, std::nullopt);
    return Outcome::settled;
}

// Call it after retire() has counted the refusal. With two earlier refusals the third reaches the
// limit and gives paused.
DictationRecovery::Outcome DictationRecovery::refusedOutcome(const SavedDictation& record) const {
    return record.refusals >= SavedDictation::maxRefusals ? Outcome::paused : Outcome::refused;
}

// Moves one server dictation to the leftovers while the record and its audio stay for another try.
// The id must not be a reference into record.serverIds, as the erase comes before the copy into
// leftovers. The refused flag decides whether this try counts towards the pause.
void DictationRecovery::retire(SavedDictation& record, const std::string& serverId, bool refused) {
    erase(record.serverIds, serverId);
    record.leftovers.push_back(serverId);
    // The stop time belonged to the retired dictation and would mislead a later check() of another
    // one.
    record.stoppedAt.reset();
    if (refused)
        ++record.refusals;
    store_->save(record);
}

// Asks the service about one dictation and turns the answer into a Kind without touching the
// store; recover() acts on it. The parameters are taken by value because they must outlive the
// suspension.
Task<DictationRecovery::Attempt> DictationRecovery::check(std::string serverId,
                                                          SavedDictation record) {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    using Kind = Attempt::Kind;
    std::optional<http::Bytes> body;
    std::exception_ptr error;
    try {
        Task<http::Bytes> asking =
            self->call_(dictationPath(serverId), "GET", std::nullopt, requestTimeout, std::nullopt);
        body = co_await asking;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Only this refusal proves that there is nothing to wait for. Other errors, including a
        // 400 with another code, leave the id in place to be asked about again.
        if (refusedWith(LocalAPI::refusal(error), 400, notFound))
            co_return Attempt{Kind::startOver, {}};
        co_return Attempt{Kind::unavailable, {}};
    }
    const std::optional<nlohmann::json> reply = object(*body);
    if (!reply)
        co_return Attempt{Kind::unavailable, {}};
    const std::optional<std::string> status = text(*reply, "status");
    if (!status)
        co_return Attempt{Kind::unavailable, {}};
    if (*status == "ready") {
        if (std::optional<std::string> t = transcript(*reply))
            co_return Attempt{Kind::gotText, std::move(*t)};
        co_return Attempt{Kind::startOver, {}};
    }
    if (*status == "failed") {
        // An absent failure compares unequal, so a failed dictation without a reason is sent again
        // from the saved audio.
        if (text(*reply, "failure") == std::optional<std::string>("no_speech_detected"))
            co_return Attempt{Kind::noSpeech, {}};
        co_return Attempt{Kind::startOver, {}};
    }
    if (*status == "transcribing") {
        // Without a stop time there is no point from which to measure the wait, so the dictation
        // is replaced at once.
        if (!record.stoppedAt)
            co_return Attempt{Kind::startOver, {}};
        const Seconds since = self->now_() - *record.stoppedAt;
        // The wait is the length of the audio plus the margin. For 2 s of audio and a margin of 90
        // s, 91 s since the stop still waits and 92 s starts over.
        if (since < Seconds(record.seconds()) + stopMargin)
            co_return Attempt{Kind::stillTranscribing, {}};
        co_return Attempt{Kind::startOver, {}};
    }
    co_return Attempt{Kind::startOver, {}};
}

// Asks about the newest server dictation first and sends the audio again only if that one cannot
// give a text. The record travels by value and is handed back with the outcome, so the caller gets
// its changes.
Task<DictationRecovery::WithRecord<DictationRecovery::Outcome>>
DictationRecovery::recover(SavedDictation record, std::int64_t g) {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    using Kind = Attempt::Kind;
    if (self->onActivity)
        self->onActivity(Activity::reaching());
    if (!record.serverIds.empty()) {
        // A copy, because retire() erases the id from the vector it comes from. Older ids are not
        // asked about; they become leftovers when the record settles.
        const std::string s = record.serverIds.back();
        Task<Attempt> checking = self->check(s, record);
        Attempt attempt = co_await checking;
        if (self->stale(g, record))
            co_return WithRecord<Outcome>{Outcome::later, std::move(record)};
        switch (attempt.kind) {
        case Kind::gotText: {
            const Outcome outcome = self->takeText(record, s, std::move(attempt.text));
            co_return WithRecord<Outcome>{outcome, std::move(record)};
        }
        case Kind::stillTranscribing:
            if (self->onActivity)
                self->onActivity(Activity::sending(record.seconds()));
            co_return WithRecord<Outcome>{Outcome::waiting, std::move(record)};
        case Kind::startOver:
            // Not counted as a refusal: the audio itself was not turned down here. The break leads
            // on to startOver() below.
            self->retire(record, s, false);
            break;
        case Kind::noSpeech: {
            const Outcome outcome = self->giveUpAudio(record);
            if (self->onNotice)
                self->onNotice(Notice::nothingHeard);
            co_return WithRecord<Outcome>{outcome, std::move(record)};
        }
        case Kind::unavailable:
            co_return WithRecord<Outcome>{Outcome::later, std::move(record)};
        }
    }
    Task<WithRecord<Outcome>> starting = self->startOver(std::move(record), g);
    WithRecord<Outcome> started = co_await starting;
    co_return started;
}

Task<DictationRecovery::WithRecord<DictationRecovery::Outcome>>
DictationRecovery::startOver(SavedDictation record, std::int64_t g) {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    DictationStore& store = *self->store_;
    using Result = WithRecord<Outcome>;

    // Read before anything is opened, so a record without audio creates no new server dictation.
    std::optional<http::Bytes> audio = store.audio(record.id);
    if (!audio || audio->empty()) {
        // Settled, not removed: a server dictation retired above is still live on the service
        // and is deleted from the leftovers before the record goes.
        const Outcome outcome = self->giveUpAudio(record);
        co_return Result{outcome, std::move(record)};
    }
    const std::string n = Uuid::random().lowercased();
    // Saved before the request goes out. If the reply is lost, the next pass finds this id in the
    // store and asks about it instead of leaving an unknown dictation on the service.
    record.serverIds.push_back(n);
    record.stoppedAt.reset();
    store.save(record);

    // A new server dictation, marked as a replay of this one.
    std::optional<http::Bytes> opened;
    try {
        const std::string mode = R"({"mode":"live"})";
        std::optional<http::Bytes> body = http::Bytes(mode.begin(), mode.end());
        Task<http::Bytes> opening =
            self->call_("/dictations", "POST", std::move(body), requestTimeout, n);
        opened = co_await opening;
    } catch (...) {
        // n stays: the next attempt asks the service about it.
    }
    if (!opened || self->stale(g, record))
        co_return Result{Outcome::later, std::move(record)};
    const std::optional<nlohmann::json> reply = object(*opened);
    std::optional<std::string> id = reply ? text(*reply, "id") : std::nullopt;
    if (!id || id->empty())
        co_return Result{Outcome::later, std::move(record)};
    // The service may answer with an id of its own. It replaces the proposed one, since the
    // upload, the stop and later checks must all use the id the service knows.
    if (*id != n) {
        erase(record.serverIds, n);
        record.serverIds.push_back(*id);
        store.save(record);
    }

    if (self->onActivity)
        self->onActivity(Activity::sending(record.seconds()));
    Upload upload = self->upload_;
    // The transport holds its own copies of the upload function and the id, so it does not depend
    // on this coroutine's locals.
    DictationStream::Transport transport = [upload, serverId = *id](http::Bytes chunk,
                                                                    std::int64_t offset) {
        return upload(serverId, std::move(chunk), offset);
    };
    auto stream = std::make_shared<DictationStream>(DictationStream::defaultGiveUpAfter,
                                                    std::move(transport), *self->executor_);
    stream->enqueue(std::move(*audio));
    Task<std::exception_ptr> flushing = stream->flush();
    // A failed upload arrives as a value, not as an exception; null means that the audio went
    // through.
    const std::exception_ptr failure = co_await flushing;
    if (self->stale(g, record))
        co_return Result{Outcome::later, std::move(record)};
    if (failure) {
        const std::optional<LocalAPI::Refusal> refusal = LocalAPI::refusal(failure);
        // Anything but a 400, and a 400 saying that the dictation is gone, says nothing against
        // the audio. The id stays, and the next pass checks it. A 400 without a code goes on and
        // is counted below.
        if (!refusal || refusal->status != 400 ||
            (refusal->code && DictationStream::isGone(*refusal->code)))
            co_return Result{Outcome::later, std::move(record)};
        if (refusal->code == std::optional<std::string>("dictation_too_long")) {
            const Outcome outcome = self->giveUpAudio(record);
            co_return Result{outcome, std::move(record)};
        }
        self->retire(record, *id, true);
        const Outcome outcome = self->refusedOutcome(record);
        co_return Result{outcome, std::move(record)};
    }

    // Stored before the stop is sent, so that after a lost reply check() can tell a running
    // transcription from one that has taken too long.
    record.stoppedAt = SavedDictation::storable(self->now_());
    store.save(record);
    std::optional<http::Bytes> stopped;
    std::exception_ptr error;
    try {
        // The same sum that check() waits for: 0.1 s of audio and a margin of 90 s give 90.1 s.
        const Seconds timeout = Seconds(record.seconds()) + stopMargin;
        Task<http::Bytes> stopping =
            self->call_(dictationPath(*id, "/stop"), "POST", std::nullopt, timeout, std::nullopt);
        stopped = co_await stopping;
    } catch (...) {
        error = std::current_exception();
    }
    if (self->stale(g, record))
        co_return Result{Outcome::later, std::move(record)};
    if (error) {
        const std::optional<LocalAPI::Refusal> refusal = LocalAPI::refusal(error);
        if (!refusal)
            co_return Result{Outcome::later, std::move(record)};
        if (refusal->status == 400) {
            if (refusal->code == std::optional<std::string>("no_speech_detected")) {
                const Outcome outcome = self->giveUpAudio(record);
                if (self->onNotice)
                    self->onNotice(Notice::nothingHeard);
                co_return Result{outcome, std::move(record)};
            }
            // Another 400 drops this server dictation without counting a refusal; the next pass
            // opens a new one.
            self->retire(record, *id, false);
            co_return Result{Outcome::later, std::move(record)};
        }
        // Only this code on a 502 counts as a failed transcription. Other errors keep the id and
        // the stop time for the next check().
        if (refusedWith(refusal, 502, "dictation_failed")) {
            self->retire(record, *id, true);
            const Outcome outcome = self->refusedOutcome(record);
            co_return Result{outcome, std::move(record)};
        }
        co_return Result{Outcome::later, std::move(record)};
    }
    const std::optional<nlohmann::json> answer = object(*stopped);
    if (std::optional<std::string> t = answer ? transcript(*answer) : std::nullopt) {
        const Outcome outcome = self->takeText(record, *id, std::move(*t));
        co_return Result{outcome, std::move(record)};
    }
    // A reply came but held no usable transcript. It counts as a refusal, so that such replies end
    // in a pause and not in endless uploads.
    self->retire(record, *id, true);
    const Outcome outcome = self->refusedOutcome(record);
    co_return Result{outcome, std::move(record)};
}

// Gives true when nothing is left to delete or the record is no longer this pass's concern, and
// false when at least one leftover remains.
Task<DictationRecovery::WithRecord<bool>> DictationRecovery::deleteLeftovers(SavedDictation record,
                                                                             std::int64_t g) {
    std::shared_ptr<DictationRecovery> self = shared_from_this();
    using Result = WithRecord<bool>;
    // A copy, because the loop replaces record, and with it the leftovers, after each deletion.
    const std::vector<std::string> list = record.leftovers;
    for (const std::string& id : list) {
        bool deleted = false;
        try {
            Task<http::Bytes> deleting = self->call_(dictationPath(id), "DELETE", std::nullopt,
                                                     requestTimeout, std::nullopt);
            http::Bytes reply = co_await deleting;
            (void)reply;
            deleted = true;
        } catch (...) {
            deleted = refusedWith(LocalAPI::refusal(std::current_exception()), 400, notFound);
        }
        if (!deleted)
            continue;
        if (self->generation_ != g)
            co_return Result{true, std::move(record)};
        // Read again after the wait, so that only this id is taken out and changes made meanwhile
        // survive. Leftovers added since then are not in the list and make the result false.
        std::optional<SavedDictation> fresh = self->store_->get(record.id);
        if (!fresh)
            co_return Result{true, std::move(record)};
        erase(fresh->leftovers, id);
        self->store_->save(*fresh);
        record = std::move(*fresh);
    }
    if (record.leftovers.empty()) {
        // An unsettled record stays even without leftovers, since its audio is still to be
        // recovered.
        if (record.settled)
            self->store_->remove(record.id);
        co_return Result{true, std::move(record)};
    }
    co_return Result{false, std::move(record)};
}

} // namespace korvu::dictation
