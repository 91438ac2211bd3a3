/*
 * Keeps one Call per application in calls_ and decides from it what to offer. On each tick update
 * comes first and rebuilds the hold, the window and the links; next then reads them and settles
 * the call it returns. The settlement and lastHeld outlive a released hold: the first stops a
 * repeated offer, the second times hasEnded and the forgetting of the call.
 */
#include "meetings/MeetingOffers.h"

#include <algorithm>

namespace korvu::meetings {

namespace {

// False when either set is empty, so calls without links never match each other.
bool shareAny(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.contains(x); });
}

} // namespace

const std::vector<std::string>& MeetingOffers::ignoredApps() {
    static const std::vector<std::string> apps{
        "com.apple.replayd",       "com.apple.CoreSpeech",          "com.apple.assistantd",
        "com.apple.SiriNCService", "com.apple.accessibility.heard", "com.electron.wispr-flow",
        "example.korvu",
    };
    return apps;
}

std::optional<std::string> MeetingOffers::app(const platform::MicrophoneHolder& holder,
                                              std::int32_t ownPid) {
    if (holder.pid == ownPid)
        return std::nullopt;
    const std::string& id = holder.bundleId;
    if (id.empty())
        return std::nullopt;
    // A listed id also covers what follows it after a dot: "example.korvu.dictation" is ignored,
    // "example.korvuapp" is not. This runs before helpers are folded.
    for (const std::string& ignored : ignoredApps())
        if (id == ignored ||
            (id.starts_with(ignored) && id.size() > ignored.size() && id[ignored.size()] == '.'))
            return std::nullopt;
    // Safari's media runs in WebKit's GPU process.
    if (id == "com.apple.WebKit.GPU")
        return "com.apple.Safari";
    // Cuts at the first match, so "com.google.Chrome.helper.Renderer" becomes "com.google.Chrome".
    // The search is case-sensitive.
    if (const std::size_t helper = id.find(".helper"); helper != std::string::npos)
        return id.substr(0, helper);
    return id;
}

void MeetingOffers::update(Time now, const std::vector<platform::MicrophoneHolder>& holders,
                           const std::vector<Window>& windows, std::int32_t ownPid) {
    std::set<std::string> holding;
    for (const platform::MicrophoneHolder& holder : holders)
        if (std::optional<std::string> a = app(holder, ownPid))
            holding.insert(std::move(*a));

    for (auto it = calls_.begin(); it != calls_.end();) {
        if (holding.contains(it->first)) {
            ++it;
            continue;
        }
        Call& call = it->second;
        // Counts from the last tick with a hold: last held at 0 s, a call is kept at 119 s and
        // erased at 120 s.
        if (now - call.lastHeld >= forgetAfter) {
            it = calls_.erase(it);
            continue;
        }
        // Only the settlement outlives the hold.
        call.heldSince.reset();
        call.window.reset();
        call.links.clear();
        // The next hold must show a settled link before its other links may join the settlement.
        call.sameMeeting = false;
        ++it;
    }

    for (const std::string& a : holding) {
        // An existing call is left as it is, so its settlement carries over into the new hold.
        auto [it, born] = calls_.try_emplace(a);
        Call& call = it->second;
        if (born) {
            call.heldSince = now;
            call.lastHeld = now;
        }
        // A hold that returns after a gap starts a new minute.
        if (!call.heldSince)
            call.heldSince = now;
        call.lastHeld = now;
        call.window.reset();
        call.links.clear();
        for (const Window& window : windows) {
            if (window.app != a)
                continue;
            // The first window in the given order supplies the offer's title and link, while links
            // gathers those of all the application's windows.
            if (!call.window)
                call.window = window;
            if (window.link)
                call.links.insert(*window.link);
        }
        if (!call.settled)
            continue;
        // With no links on screen neither branch runs and the call stays settled.
        if (call.sameMeeting) {
            call.settledLinks.insert(call.links.begin(), call.links.end());
        } else if (!call.links.empty()) {
            // Other links than the settled ones: another meeting, offerable again.
            if (!shareAny(call.settledLinks, call.links))
                call.settled = false;
            else
                call.sameMeeting = true;
        }
    }
}

void MeetingOffers::settle(Call& call) {
    call.settled = true;
    call.settledLinks.insert(call.links.begin(), call.links.end());
    // A call settled between holds is not assumed to be the same meeting when the microphone is
    // taken again.
    call.sameMeeting = call.heldSince.has_value();
}

std::optional<MeetingOffers::Offer> MeetingOffers::next(Time now) {
    // The map's order (ascending ids) breaks ties between applications.
    for (auto& [a, call] : calls_) {
        if (call.settled || !call.heldSince)
            continue;
        if (!call.window && now - *call.heldSince < heldLongEnough)
            continue;
        // Another application has already settled this meeting. The call is settled below all the
        // same, so it is dropped without an offer.
        bool covered = false;
        for (const auto& [other, otherCall] : calls_)
            if (other != a && otherCall.settled && shareAny(call.links, otherCall.settledLinks))
                covered = true;
        call.settled = true;
        call.settledLinks.insert(call.links.begin(), call.links.end());
        call.sameMeeting = true;
        if (covered)
            continue;
        Offer offer{a, std::nullopt, std::nullopt};
        if (call.window) {
            offer.title = call.window->title;
            offer.link = call.window->link;
        }
        return offer;
    }
    return std::nullopt;
}

// An unknown application counts as ended. A held one has not ended, however old its last update
// is.
bool MeetingOffers::hasEnded(std::string_view a, Time now) const {
    auto it = calls_.find(a);
    if (it == calls_.end())
        return true;
    if (it->second.heldSince)
        return false;
    return now - it->second.lastHeld >= withdrawAfter;
}

void MeetingOffers::settleAll() {
    for (auto& [a, call] : calls_)
        settle(call);
}

// Matches the links of the latest update. A released call has none, so it is not reached.
void MeetingOffers::settle(std::string_view link) {
    for (auto& [a, call] : calls_)
        if (call.links.contains(std::string(link)))
            settle(call);
}

} // namespace korvu::meetings
