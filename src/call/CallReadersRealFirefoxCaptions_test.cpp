/*
 * Runs a CallContext end to end against a real Firefox showing a scripted meeting page from a
 * local HTTP server. The test raises an atomic step, the page polls it and plays that many caption
 * changes, and the readers pick them up through the accessibility bus. The context logs events to
 * call-events.jsonl and finally uploads them to a fake service, where the test checks speakers,
 * absent caption words and the one own user. The context lives on virtual time advanced by hand
 * while Firefox runs on real time, so every wait has to move both.
 */
#include "call/CallContext.h"
#include "call/CallEvent.h"
#include "call/CallEventStore.h"
#include "call/CallReaders.h"
#include "call/testing/Firefox.h"
#include "core/async/Clock.h"
#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonReader.h"
#include "platform/accessibility/FakeAccessibility.h"
#include "platform/linux/accessibility/AtspiAccessibilityElements.h"
#include "platform/linux/accessibility/testing/TreeApp.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/windowpictures/FakeWindowPictures.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>
#include <unistd.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using platform::testing::TreeApp;

// A meeting page whose captions come in one of three entry shapes; it polls /step and plays
// the caption script up to the step the test allows.
constexpr const char* meetingPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Meet – abc-defg-hij</title>
<style>
.tile { display: inline-block; width: 240px; height: 140px; margin: 4px; background: #ddd }
.who { font-weight: bold }
.flex { display: flex; gap: 8px }
</style></head>
<body>
<main id="stage"><div class="tile"><span>You</span></div><div class="tile"><span>Ada Lovelace</span></div></main>
<div role="list" aria-label="Participants" id="people">
  <div role="listitem"><span>Grace Hopper (You)</span></div>
  <div role="listitem"><span>Ada Lovelace</span></div>
</div>
<div role="region" aria-label="Captions" id="captions"></div>
<script>
const shape = new URLSearchParams(location.search).get("shape");
function entry(who, said) {
  const e = document.createElement("div");
  if (shape === "block") {
    e.innerHTML = "<div class='who'></div><div class='said'></div>";
  } else if (shape === "flex") {
    e.className = "flex";
    e.innerHTML = "<span class='who'></span><span class='said'></span>";
  } else {
    e.innerHTML = "<span class='who'></span> <span class='said'></span>";
  }
  e.children[0].textContent = who;
  e.children[1].textContent = said;
  return e;
}
const box = document.getElementById("captions");
const script = [
  () => box.appendChild(entry("Ada Lovelace", "Hi, sorry I am late.")),
  () => box.appendChild(entry("Grace Hopper", "Let us look at the plan.")),
  () => box.lastChild.children[1].textContent += " First the budget.",
  () => box.appendChild(entry("Katherine Johnson", "The numbers are ready.")),
  () => box.replaceChildren(...[...box.children].slice(1), entry("Ada Lovelace", "Good, thank you.")),
  () => box.replaceChildren(...[...box.children].slice(1), entry("Grace Hopper", "Then we are done.")),
];
let played = 0;
async function poll() {
  try {
    const r = await fetch("/step");
    const allowed = parseInt(await r.text());
    while (played < allowed && played < script.length) script[played++]();
  } catch (e) {}
  setTimeout(poll, 200);
}
poll();
</script>
</body></html>
)";

// What the page says, none of which may reach the call log; and who says it, step by step.
const std::vector<std::string> saidWords{"Hi, sorry",   "sorry I am late", "Let us look",
                                         "the plan",    "the budget",      "numbers are ready",
                                         "Good, thank", "we are done"};
// One name for each step of the page's script, in order. Step 3 only appends to Grace Hopper's
// last entry, yet it counts as a caption line of its own, so her name stands twice in a row. The
// test releases as many steps as this list has names, so a change to the script needs one here.
const std::vector<std::string> speakers{"Ada Lovelace",      "Grace Hopper", "Grace Hopper",
                                        "Katherine Johnson", "Ada Lovelace", "Grace Hopper"};

// The loopback service of this program; the API origin is resolved once per process.
service::FakeService& loopback() {
    // Made once and not deleted, so its address stays the one the process resolved while the three
    // shapes run one after another.
    static service::FakeService* f = [] {
        // The variable has to be set before the API origin is first resolved; a later change would
        // not be seen.
        auto* made = new service::FakeService();
        ::setenv("KorvuAPIURL", made->origin().c_str(), 1);
        return made;
    }();
    return *f;
}

// A recording's call context against the loopback service while Firefox shows the meeting
// page with captions in the entry shape of the parameter.
class CallReadersRealFirefoxCaptions : public ::testing::TestWithParam<std::string> {
protected:
    // Firefox starts last, because it asks for /meet at once and needs the routes, the port and
    // the serving thread by then.
    void SetUp() override {
        if (!TreeApp::available("KORVU_FIREFOX"))
            GTEST_SKIP() << "no private desktop or Firefox (run by the ctest case "
                            "call_readers_real_firefox_captions)";
        // With any other origin the upload would miss the service whose lines the test reads back.
        ASSERT_EQ(service::Origins::api().text, loopback().origin());
        elements = platform::AtspiAccessibilityElements::open();
        ASSERT_TRUE(elements);
        windows = platform::X11OnScreenWindows::open();
        ASSERT_TRUE(windows);
        server.Get("/meet", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(meetingPage, "text/html; charset=utf-8");
        });
        // Runs on a server thread while the test thread raises the step, which is why `step` is
        // atomic.
        server.Get("/step", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::to_string(step.load()), "text/plain");
        });
        // The system picks a free port, and it is bound before the thread starts because the
        // page's address needs the number. A failed bind gives a negative one.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        // listen_after_bind blocks this thread until TearDown stops the server.
        serving = std::thread([this] { server.listen_after_bind(); });
        firefox = std::make_unique<testing::Firefox>("firefox-captions",
                                                     "http://127.0.0.1:" + std::to_string(port) +
                                                         "/meet?shape=" + GetParam());
        ASSERT_GT(firefox->pid(), 0);
    }
    // The context goes while the fixture its reader factory captures is whole, and Firefox goes
    // before the server it polls. The stop has to come before the join, which would otherwise wait
    // forever. After a skipped SetUp there is no thread, and joining it would throw.
    void TearDown() override {
        context.reset();
        firefox.reset();
        server.stop();
        if (serving.joinable())
            serving.join();
    }

    // Windows and elements are the real desktop's; only the permission and the accessibility trust
    // are faked, so that the context does not depend on how the machine is set up.
    CallContext::Ports ports() {
        auto permissions = std::make_shared<platform::FakePermissions>();
        permissions->screenCapture = true;
        auto accessibility = std::make_shared<platform::FakeAccessibility>();
        accessibility->trusted = true;
        // The readers run where the bus is read, as in the application.
        accessibility->reads = elements->readExecutor();
        CallContext::Ports p;
        p.windows = windows;
        p.permissions = permissions;
        p.accessibility = accessibility;
        // Their reads take real time there while the context's time is stepped, so their tick
        // budget is measured on the real clock, as in the application.
        p.readers = [this](const meetings::MeetingWindow& window, const std::string& page) {
            // Refers to the fixture's elements and pictures, so no reader may be used after the
            // fixture is gone.
            return makeCallReader({*elements, pictures, SystemClock::shared()}, window, page);
        };
        return p;
    }

    // The lines of the log on disk so far.
    std::vector<CallEvent> logged() {
        // The file is read and parsed afresh on each call, so a caller polling this sees what has
        // been written since its last look.
        std::vector<CallEvent> events;
        for (const auto& line : CallEventStore::wholeLines(folder.path() / "call-events.jsonl")) {
            const auto doc = json::JsonReader::parse(line.text);
            events.push_back(CallEvent::fromJson(json::JsonReader(doc)));
        }
        return events;
    }
    // Counts caption events whoever spoke, so after step 3 the test waits for three lines although
    // only two people have spoken.
    std::size_t captionLines() {
        const auto events = logged();
        return std::count_if(events.begin(), events.end(),
                             [](const CallEvent& e) { return e.kind == "caption"; });
    }

    // The context's 0.2 s steps on virtual time, with real time for Firefox in between, until
    // `done` or `limit` of real time.
    bool stepUntil(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        // The limit is on the steady clock, since virtual time says nothing about how long Firefox
        // has had.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // Each round moves the context by 0.2 s but sleeps only 50 ms, so virtual time runs up
            // to four times as fast as real time.
            loop.advance(CallContext::pollInterval);
            loop.runUntilIdle();
            // Asked after the step, so even a condition that already holds costs one step.
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Declared before `main` and `context`, which use it, so that it is destroyed after them.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-firefox-captions-"};
    httplib::Server server;
    std::thread serving;
    int port = 0;
    std::atomic<int> step{0};
    std::unique_ptr<testing::Firefox> firefox;
    std::shared_ptr<platform::AtspiAccessibilityElements> elements;
    std::shared_ptr<platform::X11OnScreenWindows> windows;
    platform::FakeWindowPictures pictures;
    std::shared_ptr<CallContext> context;
};

TEST_P(CallReadersRealFirefoxCaptions, TheLogNamesEachCaptionsSpeakerAndTheUserOnce) {
    // The three shapes share one fake service, so each needs a meeting of its own to keep their
    // lines apart.
    const std::string meetingId = "captions-" + GetParam();
    loopback().addMeeting(meetingId, "tracks");
    context = CallContext::make(ports(), loop);
    context->begin(meetingId, folder.path(), loop.clock().wallNow());

    // The page read: its people, before anything is said.
    ASSERT_TRUE(stepUntil([&] {
        // The step is still 0 here, so no caption can appear until both participants have been
        // logged.
        const auto events = logged();
        return std::any_of(events.begin(), events.end(), [](const CallEvent& e) {
            return e.kind == "roster" && e.people && e.people->size() >= 2;
        });
    })) << "no roster read";
    // The next step is released only once this one has its line or has run out of time, so steps
    // are not merged into one reading. A surplus line would let a later wait pass early, but the
    // comparison of names at the end shows it.
    for (int s = 1; s <= static_cast<int>(speakers.size()); ++s) {
        step = s;
        EXPECT_TRUE(stepUntil([&] { return captionLines() >= static_cast<std::size_t>(s); }))
            << "no caption line for step " << s;
    }
    // Time for a line too many to show.
    const auto settle = std::chrono::steady_clock::now() + 3s;
    // The result does not matter: the condition is only that the three seconds have passed, with
    // the context stepped all the while.
    stepUntil([&] { return std::chrono::steady_clock::now() > settle; });

    auto finishing = spawn(loop, context->finish());
    const auto uploaded = std::chrono::steady_clock::now() + 60s;
    // The loop runs only when told to, so the finishing task needs both turns of the loop and
    // virtual time for its timers. Real time bounds the wait at 60 s.
    while (!loop.runUntil([&] { return finishing.isDone(); }, 100ms) &&
           std::chrono::steady_clock::now() < uploaded)
        loop.advance(50ms); // the upload's polls
    ASSERT_TRUE(finishing.isDone());
    finishing.result();
    const auto meeting = loopback().meeting(meetingId);
    ASSERT_TRUE(meeting);
    // With no lines at all, the search for caption words below would pass without having looked at
    // anything.
    ASSERT_FALSE(meeting->callLines.empty());
    std::vector<std::string> named;
    for (const auto& [sequence, text] : meeting->callLines) {
        // Searches the raw line and not the parsed event, so words in a field that CallEvent does
        // not know are found too.
        for (const std::string& words : saidWords)
            EXPECT_EQ(text.find(words), std::string::npos) << "caption words in " << text;
        const auto doc = json::JsonReader::parse(text);
        const CallEvent event = CallEvent::fromJson(json::JsonReader(doc));
        if (event.kind == "caption" && event.name)
            named.push_back(*event.name);
        if (event.kind == "roster" && event.people) {
            // The page shows the user twice, as the tile "You" and as the row "Grace Hopper
            // (You)"; both must end up as one person.
            const auto selves = std::count_if(event.people->begin(), event.people->end(),
                                              [](const CallPerson& p) { return p.isSelf; });
            EXPECT_EQ(selves, 1) << text;
        }
    }
    // Compares the whole list, so a missing, doubled, misnamed or swapped line fails.
    EXPECT_EQ(named, speakers);
}

// The value goes into the page's address and the meeting id. The page has no branch for "inline";
// it takes the last one, two spans with a space between.
INSTANTIATE_TEST_SUITE_P(Shapes, CallReadersRealFirefoxCaptions,
                         ::testing::Values("block", "flex", "inline"));

} // namespace
} // namespace korvu::call
