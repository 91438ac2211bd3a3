// What the workspace page, the bar's retry key and the session do to saved dictations.
#include "core/json/JsonEncoder.h"
#include "core/uuid/Uuid.h"
#include "dictation/DictationRecovery.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace korvu::dictation {

namespace {

// "2026-12-19T06:08:53Z": whole seconds, UTC.
std::string internetDate(SavedDictation::Date date) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day between 0 and 86399 s even for a date
    // before 1970, so no field can come out negative.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const year_month_day ymd(day);
    const hh_mm_ss<std::chrono::seconds> time(seconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), long(time.hours().count()),
                  long(time.minutes().count()), long(time.seconds().count()));
    return text;
}

// Ids from the page, in the case the store writes them.
std::string lowered(std::string id) {
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) {
        // Only A to Z change, whatever the locale, so digits and hyphens pass through untouched.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return id;
}

} // namespace

std::string DictationRecovery::pageState() {
    const std::optional<std::string> live = liveId();
    nlohmann::json items = nlohmann::json::array();
    nlohmann::json hidden = nlohmann::json::array();
    // all() must run before setAside() below: it moves the audio of unreadable records into the
    // set-aside folder, so damage found by this very call is already listed in the same answer.
    for (const SavedDictation& record : store_->all()) {
        if (!record.finished || (live && record.id == *live))
            continue;
        if (!record.settled) {
            // The length comes from 32000 bytes per second, cut to whole milliseconds: 48000 bytes
            // give 1500, and 31 bytes give 0. A record counts as paused from its third refusal on.
            items.push_back({
                {"id", json::JsonEncoder::outsideText(record.id)},
                {"createdAt", internetDate(record.createdAt)},
                {"durationMs", static_cast<std::int64_t>(std::trunc(
                                   static_cast<double>(record.bytes) / 32000.0 * 1000.0))},
                {"paused", record.refusals > 2},
                {"retrying", workingOn_ && *workingOn_ == record.id},
            });
        }
        // This stands outside the test for settled, so a record that has left the items still
        // hides its server ids. Duplicates are passed on as they are.
        for (const std::string& id : record.serverIds)
            hidden.push_back(json::JsonEncoder::outsideText(id));
        for (const std::string& id : record.leftovers)
            hidden.push_back(json::JsonEncoder::outsideText(id));
    }
    // Audio whose record was damaged: shown, so that it is not silently lost, but never sent.
    for (const DictationStore::SetAside& kept : store_->setAside()) {
        items.push_back({
            {"id", json::JsonEncoder::outsideText(kept.id)},
            {"createdAt", internetDate(kept.savedAt)},
            {"durationMs", static_cast<std::int64_t>(
                               std::trunc(static_cast<double>(kept.bytes) / 32000.0 * 1000.0))},
            {"paused", false},
            {"retrying", false},
            {"recoverable", false},
        });
    }
    nlohmann::json document = {{"items", std::move(items)}, {"hidden", std::move(hidden)}};
    return json::JsonEncoder::encode(document);
}

// Clears the refusals at once and asks for the same again when the next pass starts, which catches
// a refusal stored in between. The result is the number of that pass, so two calls before it
// starts return the same number.
int DictationRecovery::retryNow() {
    rearmPaused();
    rearmAtPass_ = passNumber_ + 1;
    kick();
    return passNumber_ + 1;
}

void DictationRecovery::retry(std::string id) {
    id = lowered(std::move(id));
    if (!Uuid::isValid(id))
        return;
    std::optional<SavedDictation> record = store_->get(id);
    // An unknown or settled record is left as it is: nothing is saved and no pass is started.
    if (!record || record->settled)
        return;
    record->refusals = 0;
    store_->save(*record);
    kick();
}

void DictationRecovery::forget(std::string id) {
    id = lowered(std::move(id));
    if (!Uuid::isValid(id))
        return;
    // The dictation in progress cannot be forgotten, in whatever case the page writes its id.
    if (const std::optional<std::string> live = liveId(); live && lowered(*live) == id)
        return;
    std::optional<SavedDictation> record = store_->get(id);
    if (!record) {
        store_->removeSetAside(id);
        return;
    }
    // A recovered text may already be waiting for an idle controller. It is dropped before the
    // record is settled, so it cannot be delivered after the user gave it up.
    std::erase_if(waiting_, [&](const auto& entry) { return entry.first.id == id; });
    // The runner deletes the server dictations, then the record.
    if (settle(*record, std::nullopt))
        kick();
}

void DictationRecovery::sessionChanged(bool signedIn) {
    // The generation rises before the runner is cancelled, so work begun under the earlier session
    // belongs to an outdated number.
    ++generation_;
    if (runner_)
        runner_.cancel();
    runner_ = {};
    busy_ = false;
    setWorkingOn(std::nullopt);
    rearmAtPass_.reset();
    waiting_.clear();
    // With this cleared, a record that was already announced as still waiting can be announced
    // once more in the new session.
    announced_.clear();
    if (signedIn)
        kick();
    else
        store_->removeAll();
}

} // namespace korvu::dictation
