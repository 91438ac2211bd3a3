/*
 * Drives MeetingOffers with made-up times, holders and windows, with no clock or audio system
 * involved. ScriptedTicks plays short timelines through update and next, each on a fresh object.
 * The other tests call the methods directly, for what a timeline with one offer per tick cannot
 * show: several offers at one time, the end of a call, and settling from outside.
 */
#include "meetings/MeetingOffers.h"

#include <gtest/gtest.h>

namespace korvu::meetings {
namespace {

using namespace std::chrono;
using Holder = platform::MicrophoneHolder;
using Window = MeetingOffers::Window;
using Offer = MeetingOffers::Offer;

// A fixed start keeps the results independent of the real clock; only the distances from it
// matter.
const MeetingOffers::Time t0 = sys_days(year(2026) / 3 / 1) + hours(9);
constexpr std::int32_t ownPid = 4242;

// This id sorts before zoom's, which decides who is offered first when both qualify.
const std::string chrome = "com.google.Chrome";
const std::string zoom = "us.zoom.xos";
const std::string linkA = "https://meet.google.com/abc-defg-hij";
const std::string linkB = "https://meet.google.com/xyz-wxyz-xyz";

// The title ends in what follows the link's last slash, so linkA gives "Meet – abc-defg-hij".
Window meet(const std::string& app, const std::string& link) {
    return {app, "Meet – " + link.substr(link.rfind('/') + 1), link};
}

// One tick: at `at` seconds, these holders and windows; then one offer asked for.
struct Tick {
    // Counted from t0, not from the tick before.
    int at;
    std::vector<Holder> holders;
    std::vector<Window> windows;
    std::optional<Offer> offered;
};

// Carries one object through all the ticks, so each expectation depends on those before it. next
// is asked once per tick, after update, and a tick without an expected offer asserts that there is
// none.
void play(MeetingOffers& offers, const std::vector<Tick>& ticks) {
    for (const Tick& tick : ticks) {
        const auto now = t0 + seconds(tick.at);
        offers.update(now, tick.holders, tick.windows, ownPid);
        EXPECT_EQ(offers.next(now), tick.offered) << "tick at " << tick.at << " s";
    }
}

TEST(MeetingOffers, ScriptedTicks) {
    const Holder chromeHolds{10, chrome};
    const Offer micOnly{chrome, std::nullopt, std::nullopt};
    const Offer onMeetA{chrome, meet(chrome, linkA).title, linkA};
    const Offer onMeetB{chrome, meet(chrome, linkB).title, linkB};
    struct Case {
        const char* name;
        // The times sit on either side of a limit. A hold released at 30 s and back at 35 s is 59
        // s old at 94 s and 60 s old at 95 s, so only the latter brings an offer.
        std::vector<Tick> ticks;
    };
    // In "new links join it", linkB is added to the settlement at 5 s beside linkA, so linkB alone
    // is enough at 20 s to know the meeting again. In the 119 s case the call is still known at
    // 125 s, although the last hold was at 0 s: a call is forgotten only on a tick on which its
    // application does not hold the microphone, and at 125 s it does.
    const std::vector<Case> cases{
        {"the microphone alone counts after 60 s, not at 59 s",
         {{0, {chromeHolds}, {}, std::nullopt},
          {59, {chromeHolds}, {}, std::nullopt},
          {60, {chromeHolds}, {}, micOnly},
          {65, {chromeHolds}, {}, std::nullopt}}},
        {"a meeting window is offered on its first tick",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA}}},
        {"a released hold restarts the minute",
         {{0, {chromeHolds}, {}, std::nullopt},
          {30, {}, {}, std::nullopt},
          {35, {chromeHolds}, {}, std::nullopt},
          {94, {chromeHolds}, {}, std::nullopt},
          {95, {chromeHolds}, {}, micOnly}}},
        {"the same link again within 120 s is not offered again",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA},
          {5, {}, {}, std::nullopt},
          {100, {chromeHolds}, {meet(chrome, linkA)}, std::nullopt}}},
        {"another link makes the call offerable again",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA},
          {5, {}, {}, std::nullopt},
          {100, {chromeHolds}, {meet(chrome, linkB)}, onMeetB}}},
        {"no links keep the settlement",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA},
          {5, {}, {}, std::nullopt},
          {10, {chromeHolds}, {}, std::nullopt},
          {200, {chromeHolds}, {}, std::nullopt}}},
        {"while the same meeting stays, new links join it",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA},
          {5, {chromeHolds}, {meet(chrome, linkA), meet(chrome, linkB)}, std::nullopt},
          {10, {}, {}, std::nullopt},
          {20, {chromeHolds}, {meet(chrome, linkB)}, std::nullopt}}},
        {"after 120 s without a hold the call is forgotten and new",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA},
          {5, {}, {}, std::nullopt},
          {120, {}, {}, std::nullopt},
          {125, {chromeHolds}, {meet(chrome, linkA)}, onMeetA}}},
        {"at 119 s it is still remembered",
         {{0, {chromeHolds}, {meet(chrome, linkA)}, onMeetA},
          {5, {}, {}, std::nullopt},
          {119, {}, {}, std::nullopt},
          {125, {chromeHolds}, {meet(chrome, linkA)}, std::nullopt}}},
        {"ignored holders, this process and empty ids never count",
         {{0,
           {{1, "com.apple.CoreSpeech"},
            {2, "example.korvu.dictation"},
            {3, "com.apple.replayd"},
            {ownPid, chrome},
            {4, ""}},
           {meet(chrome, linkA)},
           std::nullopt},
          {61, {{1, "com.apple.CoreSpeech"}, {ownPid, chrome}}, {}, std::nullopt}}},
        {"a helper process counts for its application",
         {{0, {{11, chrome + ".helper.Renderer"}}, {meet(chrome, linkA)}, onMeetA},
          {5, {{10, chrome}, {11, chrome + ".helper"}}, {meet(chrome, linkA)}, std::nullopt}}},
        {"WebKit's GPU process is Safari",
         {{0,
           {{12, "com.apple.WebKit.GPU"}},
           {meet("com.apple.Safari", linkA)},
           Offer{"com.apple.Safari", meet(chrome, linkA).title, linkA}}}},
    };
    for (const Case& c : cases) {
        // play reports only the second of a failing tick, so the trace adds which case it belongs
        // to.
        SCOPED_TRACE(c.name);
        MeetingOffers offers;
        play(offers, c.ticks);
    }
}

TEST(MeetingOffers, HolderNormalisation) {
    // An ignored id matches whole or up to a dot, so "heardX" is an application of its own.
    // ".Helper" with a capital is not folded. The last two rows differ only in the pid, which
    // alone excludes the holder.
    const std::vector<std::pair<Holder, std::optional<std::string>>> cases{
        {{1, "com.apple.accessibility.heard"}, std::nullopt},
        {{1, "com.apple.accessibility.heardX"}, "com.apple.accessibility.heardX"},
        {{1, "example.korvu"}, std::nullopt},
        {{1, "example.korvuapp"}, "example.korvuapp"},
        {{1, "com.electron.wispr-flow.helper"}, std::nullopt},
        {{1, "com.google.Chrome.helper"}, chrome},
        {{1, "com.google.Chrome.Helper"}, "com.google.Chrome.Helper"},
        {{1, "org.mozilla.firefox"}, "org.mozilla.firefox"},
        {{ownPid, "org.mozilla.firefox"}, std::nullopt},
    };
    for (const auto& [holder, expected] : cases)
        EXPECT_EQ(MeetingOffers::app(holder, ownPid), expected) << holder.bundleId;
}

TEST(MeetingOffers, TwoApplicationsOnOneTick) {
    // Both qualify at once: the smaller id goes first; the other shows the link the first
    // settled, so it is settled silently.
    MeetingOffers sameMeeting;
    // The holders and windows name zoom first, yet chrome is offered first, since the order comes
    // from the ids.
    sameMeeting.update(t0, {{1, zoom}, {2, chrome}}, {meet(zoom, linkA), meet(chrome, linkA)},
                       ownPid);
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(sameMeeting.next(t0), (Offer{chrome, meet(chrome, linkA).title, linkA}));
    EXPECT_EQ(sameMeeting.next(t0), std::nullopt);

    MeetingOffers twoMeetings;
    twoMeetings.update(t0, {{1, zoom}, {2, chrome}}, {meet(zoom, linkB), meet(chrome, linkA)},
                       ownPid);
    EXPECT_EQ(twoMeetings.next(t0), (Offer{chrome, meet(chrome, linkA).title, linkA}));
    // No link is shared, so the second call of next on the same tick brings the other meeting.
    EXPECT_EQ(twoMeetings.next(t0), (Offer{zoom, meet(zoom, linkB).title, linkB}));
    EXPECT_EQ(twoMeetings.next(t0), std::nullopt);
}

TEST(MeetingOffers, EndsTenSecondsAfterTheLastHold) {
    MeetingOffers offers;
    offers.update(t0, {{1, chrome}}, {meet(chrome, linkA)}, ownPid);
    ASSERT_TRUE(offers.next(t0));
    // No update has reported a release yet, so 30 s later the call still counts as held.
    EXPECT_FALSE(offers.hasEnded(chrome, t0 + seconds(30)));
    // The release is noticed at 5 s, but the ten seconds run from the last tick with a hold, at 0
    // s. The call has therefore ended at 10 s and not at 15 s.
    offers.update(t0 + seconds(5), {}, {}, ownPid);
    EXPECT_FALSE(offers.hasEnded(chrome, t0 + seconds(9)));
    EXPECT_TRUE(offers.hasEnded(chrome, t0 + seconds(10)));
    // An application that never held the microphone has no call to wait for.
    EXPECT_TRUE(offers.hasEnded(zoom, t0));
}

TEST(MeetingOffers, SettlingByLinkAndAll) {
    MeetingOffers byLink;
    byLink.update(t0, {{1, chrome}, {2, zoom}}, {meet(chrome, linkA), meet(zoom, linkB)}, ownPid);
    // Comes after update, because the link is looked up among those the calls show at that time.
    byLink.settle(linkA);
    EXPECT_EQ(byLink.next(t0), (Offer{zoom, meet(zoom, linkB).title, linkB}));
    EXPECT_EQ(byLink.next(t0), std::nullopt);

    // A recording settles every call: nothing is offered once it ends, not even after the
    // minute, and the same meeting stays settled while it is shown.
    MeetingOffers recorded;
    recorded.update(t0, {{1, chrome}, {2, zoom}}, {meet(chrome, linkA)}, ownPid);
    recorded.settleAll();
    // zoom has no window, so without the settlement it would be offered at 70 s, when its minute
    // is over. At 200 s the calls are still remembered, as the hold is renewed on each tick.
    for (int at : {5, 70, 200}) {
        recorded.update(t0 + seconds(at), {{1, chrome}, {2, zoom}}, {meet(chrome, linkA)}, ownPid);
        EXPECT_EQ(recorded.next(t0 + seconds(at)), std::nullopt) << at;
    }
}

} // namespace
} // namespace korvu::meetings
