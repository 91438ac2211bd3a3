/*
 * Runs call readers and the probe's dump against live windows over the desktop's accessibility
 * bus: a GTK window, a page in a browser engine and Firefox. Readers are begun, ticked and ended
 * on the elements' read executor, mostly through there(), while the test thread checks the
 * results. Reader time usually comes from a ManualLoop advanced by hand; the test of main-loop
 * lateness uses a real loop and the system clock instead. A replacement for
 * dbus_connection_dispatch notes the threads it is called on, for the test that keeps the bus's
 * work off the main thread.
 */
#include "call/AXReader.h"
#include "call/CallProbe.h"
#include "call/CallReaders.h"
#include "call/MeetSelectors.h"
#include "call/testing/Firefox.h"
#include "core/async/Await.h"
#include "core/async/MainLoop.h"
#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "meetings/MeetingDetector.h"
#include "platform/accessibility/AccessibilityReads.h"
#include "platform/linux/accessibility/Atspi.h"
#include "platform/linux/accessibility/AtspiAccessibilityElements.h"
#include "platform/linux/accessibility/testing/TreeApp.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/windowpictures/FakeWindowPictures.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace korvu::call {
namespace {

using platform::testing::eventually;
using platform::testing::there;
using platform::testing::TreeApp;

// Reduces a sample to pairs that compare and print easily. A sample without a roster gives the
// same empty list as a roster of nobody.
std::vector<std::pair<std::string, bool>> names(const CallSample& sample) {
    std::vector<std::pair<std::string, bool>> found;
    // value_or returns a vector by value, and the range-for keeps it alive for the whole loop.
    for (const CallPerson& person : sample.roster.value_or(std::vector<CallPerson>{}))
        found.emplace_back(person.name, person.isSelf);
    return found;
}

// The reader's tick where its port reads, as the call context makes it.
CallSample tickThere(CallReading& reader, Executor* home) {
    // The lambda fills a local of this function, which works because there() comes back only after
    // it has run.
    CallSample sample;
    there(home, [&] { sample = reader.tick(); });
    return sample;
}

// Ticks the reader a second apart until it reads `count` people; those it read last.
std::vector<std::pair<std::string, bool>> rosterOf(CallReading& reader, Executor* home,
                                                   ManualLoop& loop, std::size_t count) {
    std::vector<std::pair<std::string, bool>> later;
    // Not fatal, so that after a timeout the caller still gets the last list and its own check can
    // show what was read.
    EXPECT_TRUE(eventually([&] {
        loop.advance(std::chrono::seconds(1));
        later = names(tickThere(reader, home));
        // The count must match exactly; a row wrongly taken for a person would keep this from
        // ending well.
        return later.size() == count;
    }));
    return later;
}

// The Zoom reader over a participants panel of "Ada Lovelace" (host), "Grace Hopper (Me)" and
// a recording row; after `add` a row of "Katherine Johnson" is read too. The reader, begun.
std::shared_ptr<CallReading> readsTheZoomRoster(CallReaderPorts ports,
                                                const meetings::MeetingWindow& window,
                                                ManualLoop& loop,
                                                const std::function<void()>& add) {
    std::shared_ptr<CallReading> reader =
        makeCallReader(ports, window, meetings::MeetingDetector::zoomPage);
    // The fatal gtest assertions need a function returning void, so the failure is recorded here
    // and the callers assert on the null pointer.
    if (!reader) {
        ADD_FAILURE() << "no reader";
        return nullptr;
    }
    Executor* home = ports.accessibility.readExecutor();
    // begin() comes before the first tick and on the same executor as the ticks.
    there(home, [&] { reader->begin(); });
    const CallSample first = tickThere(*reader, home);
    // No retry here: the very first tick has to succeed, as the fixtures wait for the window
    // beforehand.
    EXPECT_EQ(first.status, CallReaderStatus::reading);
    // The recording row is no person; the user's own row is marked.
    const std::vector<std::pair<std::string, bool>> expected{{"Ada Lovelace", false},
                                                             {"Grace Hopper (Me)", true}};
    EXPECT_EQ(names(first), expected);
    // This only sends a command to the other process. The row shows up some time later, so the
    // roster is polled until it holds three people.
    add();
    const auto later = rosterOf(*reader, home, loop, 3);
    EXPECT_NE(std::find(later.begin(), later.end(),
                        std::pair<std::string, bool>("Katherine Johnson", false)),
              later.end());
    // Still begun: the caller has to call end() on the read executor.
    return reader;
}

// A call reader and the probe's dump over a GTK window shaped like a meeting page's
// participants panel, read through the desktop's accessibility bus.
class CallReadersRealTree : public ::testing::Test {
protected:
    // The window reaches the bus some time after the process has started, so its presence is
    // polled for before a test may read it.
    void SetUp() override {
        if (!TreeApp::available())
            GTEST_SKIP() << "no private desktop (run by the ctest case accessibility_real_tree)";
        elements = platform::AtspiAccessibilityElements::open();
        ASSERT_TRUE(elements);
        ASSERT_GT(app.pid(), 0);
        const platform::AXElement application = elements->application(app.pid());
        bool listed = false;
        there(elements->readExecutor(), [&] {
            // A missing attribute, a value of another type and an empty list all count as not
            // there yet. The outcome is carried out in `listed`, because a fatal assertion in the
            // lambda would leave only the lambda.
            listed = eventually([&] {
                auto windows = elements->attribute(application, "AXWindows");
                auto* list =
                    windows ? std::get_if<std::vector<platform::AXElement>>(&*windows) : nullptr;
                return list && !list->empty();
            });
        });
        ASSERT_TRUE(listed);
    }

    // Only the process id is the running application's; the id, bounds, bundle and title are fixed
    // values. The bundle is a native application's, where the page fixtures give a browser's.
    meetings::MeetingWindow window() const {
        return {1, app.pid(), {{0, 0}, {400, 300}}, "us.zoom.xos", "Zoom Meeting"};
    }

    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TreeApp app;
    std::shared_ptr<platform::AtspiAccessibilityElements> elements;
    platform::FakeWindowPictures pictures;
};

TEST_F(CallReadersRealTree, TheZoomReaderReadsTheRosterAndFollowsANewRow) {
    const std::shared_ptr<CallReading> reader =
        readsTheZoomRoster({*elements, pictures, loop.clock()}, window(), loop,
                           [&] { app.send("add Katherine Johnson"); });
    // Stops before the application is quit, since the rest needs a reader that has been reading.
    ASSERT_TRUE(reader);

    // The window gone: the reader says it lost the page, without a crash or a hang.
    ASSERT_TRUE(app.quit());
    // Accepts any status but `reading`. end() is still called afterwards, so it has to cope with
    // an application that is gone.
    EXPECT_NE(tickThere(*reader, elements->readExecutor()).status, CallReaderStatus::reading);
    there(elements->readExecutor(), [&] { reader->end(); });
}

TEST_F(CallReadersRealTree, TheProbesDumpHoldsTheWindowsNodes) {
    const platform::AXElement application = elements->application(app.pid());
    nlohmann::json nodes;
    // The fatal assertions in here leave only the lambda. `nodes` then stays null, and the
    // is_array() check after it stops the test.
    there(elements->readExecutor(), [&] {
        auto windows = elements->attribute(application, "AXWindows");
        ASSERT_TRUE(windows);
        const auto& list = std::get<std::vector<platform::AXElement>>(*windows);
        ASSERT_FALSE(list.empty());
        nodes = CallProbe::dump(*elements, list.front());
    });
    ASSERT_TRUE(nodes.is_array());
    // Role and text must be on one and the same node. A node without the key reads as "", so it
    // matches none of the texts asked for.
    const auto has = [&](std::string_view role, std::string_view key, std::string_view value) {
        return std::any_of(nodes.begin(), nodes.end(), [&](const nlohmann::json& node) {
            return node.value("role", "") == role && node.value(std::string(key), "") == value;
        });
    };
    // The dump starts with the window it was given, ahead of the nodes inside it.
    EXPECT_EQ(nodes.front().value("role", ""), "AXWindow");
    EXPECT_EQ(nodes.front().value("title", ""), "Zoom Meeting");
    EXPECT_TRUE(has("AXList", "title", "Participants list"));
    EXPECT_TRUE(has("AXStaticText", "value", "Ada Lovelace"));
    EXPECT_TRUE(has("AXButton", "title", "Mute"));
    EXPECT_TRUE(has("AXTextField", "value", "hello world"));
}

// The reader ticking where its port reads, as the call context runs it: a stopped
// application holds that thread, never the main loop's 60 Hz timer.
TEST_F(CallReadersRealTree, AStoppedApplicationDoesNotDelayTheMainLoop) {
    // On the system clock, because this test lets real time pass and no one advances the fixture's
    // loop.
    std::shared_ptr<CallReading> reader =
        makeCallReader({*elements, pictures, SystemClock::shared()}, window(),
                       meetings::MeetingDetector::zoomPage);
    ASSERT_TRUE(reader);
    Executor* home = elements->readExecutor();
    ASSERT_TRUE(home);
    // Hides the fixture's member of the same name. From the next line on, this real loop is the
    // main executor until the test ends.
    MainLoop main;
    ScopedMainExecutor scoped(main);
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::milliseconds(16);
    // Starts at zero and only grows, so it ends as the worst lateness of all beats.
    Clock::duration latest{};
    Clock::time_point due = Clock::now() + frame;
    int ticks = 0;
    bool done = false;
    // Posts itself again after each run, so it has to be a variable that outlives main.run(). A
    // beat due at 16 ms that runs at 19 ms is 3 ms late; the next is due 16 ms after that run, so
    // one delay is not counted twice.
    std::function<void()> beat = [&] {
        latest = std::max(latest, Clock::now() - due);
        due = Clock::now() + frame;
        if (!done)
            main.postAfter(frame, beat);
    };
    main.postAfter(frame, beat);
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that lives until main.run() returns, not a temporary.
    auto reading = [&]() -> Task<void> {
        auto begin = [reader] { reader->begin(); };
        Task<void> begun = platform::readThrough(home, std::move(begin));
        co_await begun;
        // Stopped only after begin() is through, so that it is the ticks that meet an application
        // unable to answer.
        app.signal(SIGSTOP);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(4);
        // Each round pauses for 200 ms, so quick ticks make about 20 in the four seconds and ticks
        // that wait for an answer make fewer.
        while (Clock::now() < until) {
            auto tick = [reader] { return reader->tick(); };
            Task<CallSample> ticked = platform::readThrough(home, std::move(tick));
            co_await ticked;
            ++ticks;
            co_await sleepFor(std::chrono::milliseconds(200));
        }
        // Woken before end(), so that the reader's last calls reach an application that can
        // answer.
        app.signal(SIGCONT);
        auto end = [reader] { reader->end(); };
        Task<void> ended = platform::readThrough(home, std::move(end));
        co_await ended;
        // Set before the loop quits, so that a beat still to come does not post another.
        done = true;
        main.quit();
    };
    spawn(main, reading());
    main.run();
    // Without a single tick the lateness below would prove nothing.
    EXPECT_GT(ticks, 0);
    std::cout << "longest main-loop lateness with a stopped application: "
              << std::chrono::duration_cast<std::chrono::microseconds>(latest).count() / 1000.0
              << " ms over " << ticks << " ticks\n";
    // A beat may be late by one frame at most, 16 ms. A tick that waited for the stopped
    // application on this loop would exceed that by far.
    EXPECT_LE(latest, frame);
}

// A participants panel as a browser engine shows it: the rows' texts are the rows' own text
// (a name and a differently styled second line in one row, block lines folded into the row,
// a button marked inside it), not text elements.
constexpr const char* page = R"(<!doctype html>
<html><head><title>Zoom Meeting</title>
<style>.second { color: #777; font-size: 12px }</style></head>
<body><main><h1>Zoom Meeting</h1>
<div role="list" aria-label="Participants list" id="list">
  <div role="listitem"><span>Ada Lovelace</span> <span class="second">Host</span></div>
  <div role="listitem"><span>Grace Hopper (Me)</span></div>
  <div role="listitem"><div>Alan Turing</div><div class="second">Recording</div></div>
</div>
<button aria-label="Mute">Mute</button>
</main></body></html>
)";

// The literals join into one line without breaks, sent as a single command. The row mixes a block,
// a span and a button, and only "Katherine Johnson" may come out as its name.
constexpr const char* addRow =
    "run const row = document.createElement('div'); row.setAttribute('role', 'listitem');"
    "row.innerHTML = '<div>Katherine Johnson</div><span>Guest</span> <button>Pin</button>';"
    "document.getElementById('list').appendChild(row);";

// The process id keeps test processes running side by side from sharing a file.
std::string pageFile() {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvu-page-" + std::to_string(getpid()) + ".html");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone gets the path.
    std::ofstream(path) << page;
    return path.string();
}

class CallReadersRealPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TreeApp::available("KORVU_PAGE_APP"))
            GTEST_SKIP() << "no private desktop (run by the ctest case accessibility_real_page)";
        elements = platform::AtspiAccessibilityElements::open();
        ASSERT_TRUE(elements);
        ASSERT_GT(app.pid(), 0);
        // The page's tree is there once its list is.
        bool shown = false;
        // Dumps the first window on each try and looks for the list's label in the text, because a
        // window can be on the bus before its page's nodes are.
        there(elements->readExecutor(), [&] {
            shown = eventually(
                [&] {
                    // `this->` is needed because the local being declared hides the method of the
                    // same name.
                    const auto windows = this->windows();
                    return !windows.empty() &&
                           nodes(windows.front()).dump().find("Participants list") !=
                               std::string::npos;
                },
                std::chrono::seconds(20));
        });
        ASSERT_TRUE(shown);
    }
    // Runs after a skipped SetUp too; the file exists by then, as it is written while the members
    // are initialized.
    void TearDown() override { std::filesystem::remove(file); }

    // To be called on the read executor. It returns a copy, since the list found belongs to a
    // local value, and an empty one when there is no list.
    std::vector<platform::AXElement> windows() {
        auto found = elements->attribute(elements->application(app.pid()), "AXWindows");
        auto* list = found ? std::get_if<std::vector<platform::AXElement>>(&*found) : nullptr;
        return list ? *list : std::vector<platform::AXElement>{};
    }
    nlohmann::json nodes(const platform::AXElement& window) {
        return CallProbe::dump(*elements, window);
    }

    ManualLoop loop;
    ScopedMainExecutor main{loop};
    // Declared before `app`, because the page must be on disk when the application is started with
    // its path.
    std::string file = pageFile();
    TreeApp app{"KORVU_PAGE_APP", {file, "Zoom Meeting", "firefox"}};
    std::shared_ptr<platform::AtspiAccessibilityElements> elements;
    platform::FakeWindowPictures pictures;
};

TEST_F(CallReadersRealPage, TheZoomReaderReadsNamesFromTheRowsOwnText) {
    // Has a browser's bundle id but is still read as a Zoom page, since the page name given to
    // makeCallReader says so.
    const meetings::MeetingWindow window{1,
                                         app.pid(),
                                         {{0, 0}, {500, 400}},
                                         std::string(MeetSelectors::firefoxBundleId),
                                         "Zoom Meeting"};
    // "Host" is a second line, not part of the name.
    const std::shared_ptr<CallReading> reader = readsTheZoomRoster(
        {*elements, pictures, loop.clock()}, window, loop, [&] { app.send(addRow); });
    ASSERT_TRUE(reader);
    there(elements->readExecutor(), [&] { reader->end(); });
}

TEST_F(CallReadersRealPage, TheProbesDumpShowsTheRowsTextsAsStaticTexts) {
    nlohmann::json dumped;
    // If no window is found, the assertion leaves only the lambda and `dumped` stays null, which
    // counts as empty in the check that follows.
    there(elements->readExecutor(), [&] {
        const auto all = windows();
        ASSERT_FALSE(all.empty());
        dumped = nodes(all.front());
    });
    ASSERT_FALSE(dumped.empty());
    const auto has = [&](std::string_view role, std::string_view value) {
        return std::any_of(dumped.begin(), dumped.end(), [&](const nlohmann::json& node) {
            return node.value("role", "") == role && node.value("value", "") == value;
        });
    };
    // The values are compared whole, so "Ada Lovelace" and "Host" must be two nodes although they
    // share a row; one node "Ada Lovelace Host" would fail.
    for (const char* text :
         {"Ada Lovelace", "Host", "Grace Hopper (Me)", "Alan Turing", "Recording", "Zoom Meeting"})
        EXPECT_TRUE(has("AXStaticText", text)) << text << "\n" << dumped.dump(1);
    // Each text once: a block folded into its row is not read twice.
    EXPECT_EQ(std::count_if(dumped.begin(), dumped.end(),
                            [](const nlohmann::json& node) {
                                return node.value("value", "") == "Alan Turing";
                            }),
              1);
}

// The threads libatspi dispatched its connections' messages on, taken on their way from
// libatspi into libdbus.
std::mutex dispatchedMutex;
// Guarded by the mutex above, as several threads may dispatch at once.
std::set<std::thread::id> dispatchedOn;

} // namespace
} // namespace korvu::call

// Defined in the test program itself, so the dynamic linker finds it before libdbus's function of
// that name. It therefore sees the dispatching of every test in this program, and its name,
// linkage and signature must match libdbus's.
extern "C" DBusDispatchStatus dbus_connection_dispatch(DBusConnection* connection) {
    using Dispatch = DBusDispatchStatus (*)(DBusConnection*);
    // RTLD_NEXT looks past this program for the next definition, libdbus's own. An ordinary lookup
    // would find this function again and recurse without end.
    static const Dispatch libdbus =
        reinterpret_cast<Dispatch>(dlsym(RTLD_NEXT, "dbus_connection_dispatch"));
    {
        // Released before the real call, because a handler run by it may dispatch again on this
        // thread and would block on a mutex it already holds.
        std::lock_guard lock(korvu::call::dispatchedMutex);
        korvu::call::dispatchedOn.insert(std::this_thread::get_id());
    }
    return libdbus(connection);
}

namespace korvu::call {
namespace {

// A page's window (a GTK 3 application) offers a direct connection of its own, which libatspi
// would hand to the default context. While the main thread iterates that context, as the
// application's does, a window that comes onto the bus is found, left alone a while and read:
// nothing of libatspi is dispatched on the main thread.
TEST_F(CallReadersRealPage, TheApplicationsOwnConnectionIsDispatchedWhereTheSessionReads) {
    const std::shared_ptr<platform::atspi::Session> session = platform::atspi::Session::get();
    ASSERT_TRUE(session);
    {
        std::lock_guard lock(dispatchedMutex);
        // SetUp and earlier tests have left their threads here; only what is dispatched from now
        // on counts.
        dispatchedOn.clear();
    }
    // Started only now, so that it comes onto the bus while the main thread is iterating its
    // context.
    TreeApp other{"KORVU_PAGE_APP", {file, "Other Meeting", "firefox"}};
    ASSERT_GT(other.pid(), 0);
    // The two flags also hand over the plain variables below: the session's thread writes those
    // before it sets a flag, and this thread reads them only after it has seen the flag.
    std::atomic<bool> found{false};
    std::atomic<bool> done{false};
    int read = 0;
    platform::atspi::Session::Homing homing;
    std::thread::id sessionThread;
    // Hides the helper there(), which would block. The work is posted instead, so that this thread
    // is free to iterate the default context meanwhile.
    Executor& there = *elements->readExecutor();
    // A null context means the default one, and FALSE makes the call return when nothing is
    // pending. The 1 ms sleep keeps the loop from spinning, and 30 s is longer than the search for
    // the application may take.
    const auto iterate = [](const std::function<bool()>& until) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!until() && std::chrono::steady_clock::now() < limit) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    there.post([&] {
        sessionThread = std::this_thread::get_id();
        found = eventually([&] { return session->application(other.pid()) != nullptr; },
                           std::chrono::seconds(20));
    });
    iterate([&] { return found.load(); });
    ASSERT_TRUE(found);
    // A second without any reading: messages the window sends by itself would be dispatched here
    // if its connection hung on the default context.
    const auto idle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    iterate([&] { return std::chrono::steady_clock::now() >= idle; });
    there.post([&] {
        const auto windows = elements->attribute(elements->application(other.pid()), "AXWindows");
        // Counts the windows whose dump holds at least one node; each comparison adds 0 or 1.
        if (auto* list =
                windows ? std::get_if<std::vector<platform::AXElement>>(&*windows) : nullptr)
            for (const platform::AXElement& window : *list)
                read += !nodes(window).empty();
        // Taken on the session's own thread and after the reads, so that it covers the connections
        // they caused.
        homing = session->homing();
        done = true;
    });
    iterate([&] { return done.load(); });
    ASSERT_TRUE(done);
    // Goes on iterating for 300 ms, so that a message arriving late still has its chance to turn
    // up on this thread.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    iterate([&] { return std::chrono::steady_clock::now() >= settle; });

    EXPECT_GE(read, 1);
    // If no window had offered a connection, the checks on threads would pass without having
    // tested the case.
    EXPECT_GE(homing.applicationsKept, 1u) << "no window offered a connection of its own";
    EXPECT_EQ(homing.elsewhere, 0u);
    // Held to the end of the test, since the session's thread may still be dispatching.
    std::lock_guard lock(dispatchedMutex);
    // Shows that the replacement function is really being called; only then does the main thread's
    // absence from the set mean anything.
    EXPECT_TRUE(dispatchedOn.contains(sessionThread));
    EXPECT_FALSE(dispatchedOn.contains(std::this_thread::get_id()));
}

// Firefox (the program KORVU_FIREFOX names) showing the same page from a profile of its own,
// started while the bus's screen-reader setting is off, as on most desktops.
class CallReadersRealFirefox : public ::testing::Test {
protected:
    // Does not wait for the page or its tree: the test does so itself, since the tree is expected
    // only after the reader's switch.
    void SetUp() override {
        if (!TreeApp::available("KORVU_FIREFOX"))
            GTEST_SKIP() << "no private desktop or Firefox (run by the ctest case "
                            "accessibility_real_firefox)";
        elements = platform::AtspiAccessibilityElements::open();
        ASSERT_TRUE(elements);
        firefox = std::make_unique<testing::Firefox>("firefox", "file://" + file);
        // Borrowed from `firefox`, so it must not be used once that is reset.
        app = firefox->app.get();
        ASSERT_GT(app->pid(), 0);
    }
    // Firefox goes before the file it shows. A removal that fails is ignored rather than thrown
    // out of TearDown.
    void TearDown() override {
        firefox.reset();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }

    ManualLoop loop;
    ScopedMainExecutor main{loop};
    std::string file = pageFile();
    std::unique_ptr<testing::Firefox> firefox;
    TreeApp* app = nullptr;
    std::shared_ptr<platform::AtspiAccessibilityElements> elements;
    platform::FakeWindowPictures pictures;
};

TEST_F(CallReadersRealFirefox, TheReadersSwitchShowsItsTreeAndTheRosterIsRead) {
    // As when a meeting is offered: Firefox is up and shows the page. A setting changed while
    // it starts is not seen by it.
    const auto windows = platform::X11OnScreenWindows::open();
    ASSERT_TRUE(windows);
    std::optional<platform::OnScreenWindow> shown;
    ASSERT_TRUE(eventually(
        [&] {
            // The title may be missing, and the browser may add text of its own after the page's,
            // so only its beginning is compared.
            for (const platform::OnScreenWindow& w : windows->read())
                if (w.pid == app->pid() && w.title && w.title->starts_with("Zoom Meeting"))
                    shown = w;
            return shown.has_value();
        },
        std::chrono::seconds(60)));
    const platform::AXElement application = elements->application(app->pid());
    // Unlike in the other fixtures, the id, bounds and title are those of the window found on the
    // screen.
    const meetings::MeetingWindow window{shown->id, app->pid(), shown->bounds,
                                         std::string(MeetSelectors::firefoxBundleId),
                                         *shown->title};
    std::shared_ptr<CallReading> reader = makeCallReader(
        {*elements, pictures, loop.clock()}, window, meetings::MeetingDetector::zoomPage);
    ASSERT_TRUE(reader);
    Executor* home = elements->readExecutor();
    std::optional<bool> switched;
    // The switch is read back in the same visit to the executor, right after begin() should have
    // turned it on.
    there(home, [&] {
        reader->begin();
        switched = AXReader::boolean(*elements, application, "AXEnhancedUserInterface");
    });
    // Compared as an optional, so an attribute that cannot be read fails just as `false` does.
    EXPECT_EQ(switched, true);
    const std::vector<std::pair<std::string, bool>> expected{{"Ada Lovelace", false},
                                                             {"Grace Hopper (Me)", true}};
    std::vector<std::pair<std::string, bool>> read;
    const auto started = std::chrono::steady_clock::now();
    // Waits for the complete list rather than a first name, as Firefox may still be building its
    // tree. Each try moves the reader's clock by a second, while the limit is 60 s of real time.
    EXPECT_TRUE(eventually(
        [&] {
            loop.advance(std::chrono::seconds(1));
            const CallSample sample = tickThere(*reader, home);
            read = names(sample);
            return read == expected;
        },
        std::chrono::seconds(60)));
    // Checked again so that a timeout prints the list read last.
    EXPECT_EQ(read, expected);
    // The time is only reported; no limit is checked beyond the wait above.
    std::cout << "Firefox's roster read "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms after the switch\n";
    // end() has to undo what begin() switched on, because the setting would otherwise stay on for
    // the rest of the desktop.
    there(home, [&] {
        reader->end();
        switched = AXReader::boolean(*elements, application, "AXEnhancedUserInterface");
    });
    // The desktop's setting as it was.
    EXPECT_EQ(switched, false);
}

} // namespace
} // namespace korvu::call
