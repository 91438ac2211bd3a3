#pragma once

#include "platform/audio/MicrophoneHolders.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::meetings {

// Turns each detector tick's signal (who holds the microphone, which meeting windows are on
// screen) into at most one offer to record at a time, and never offers one meeting twice: a
// meeting that was offered, recorded or reminded of stays settled while its application keeps
// showing it. A plain value; the time is always passed in.
class MeetingOffers {
public:
    using Time = std::chrono::system_clock::time_point;

    // One meeting window as the tick hands it over.
    struct Window {
        std::string app; // the owning application's bundle id
        std::string title;
        std::optional<std::string> link; // its Google Meet link
        friend bool operator==(const Window&, const Window&) = default;
    };

    struct Offer {
        std::string app;
        std::optional<std::string> title; // none: the offer rests on the microphone alone
        std::optional<std::string> link;
        friend bool operator==(const Offer&, const Offer&) = default;
    };

    // Microphone use without a meeting window counts after a minute.
    static constexpr std::chrono::seconds heldLongEnough{60};
    static constexpr std::chrono::seconds withdrawAfter{10};
    static constexpr std::chrono::seconds forgetAfter{120};
    // Holders whose microphone use never counts (and their sub-identifiers).
    static const std::vector<std::string>& ignoredApps();

    void update(Time now, const std::vector<platform::MicrophoneHolder>& holders,
                const std::vector<Window>& windows, std::int32_t ownPid);
    // The next call to offer, settled by being returned.
    std::optional<Offer> next(Time now);
    bool hasEnded(std::string_view app, Time now) const;
    void settleAll();
    // Settles the calls showing that link.
    void settle(std::string_view link);

    // The application a holder counts for: none for this process, an empty id and the ignored
    // holders; helper processes fold into their application.
    static std::optional<std::string> app(const platform::MicrophoneHolder& holder,
                                          std::int32_t ownPid);

private:
    struct Call {
        std::optional<Time> heldSince;
        Time lastHeld;
        std::optional<Window> window;
        std::set<std::string> links;
        bool settled = false;
        std::set<std::string> settledLinks;
        bool sameMeeting = false;
    };
    static void settle(Call& call);

    std::map<std::string, Call, std::less<>> calls_;
};

} // namespace korvu::meetings
