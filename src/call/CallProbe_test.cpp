/*
 * Runs the probe's commands against a fake accessibility tree, window list and picture source in
 * virtual time, with real files in temporary folders. Probe arranges a Meet page with tiles for
 * Ann and Bo; a test alters it, passes ports() and print() to a command, lets drive() turn the
 * loop, then checks the exit status, the printed lines and the files. Dumps are checked along two
 * paths: pixels() reads the written folder again, and a second ReaderRig loads the dumped tree so
 * that the page reader can read it like the live one.
 */
#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "call/CallProbe.h"
#include "call/CallReaders.h"
#include "call/MeetReader.h"
#include "call/testing/ReaderRig.h"
#include "core/async/TaskHandle.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/ImageCodec.h"
#include "core/json/JsonReader.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/windows/FakeOnScreenWindows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Rect;
using testing::NodePtr;
using testing::ReaderRig;
using Lines = std::vector<std::string>;

// The ring colour the tests paint and expect to be counted as lit.
constexpr image::Rgba green{30, 200, 60, 255};
// The browser window starts at 0,0 and its picture is 1600 by 1000 like the window itself, so this
// frame is also the place of Ann's ring in pixels.
const Rect annFrame{{100, 100}, {300, 200}};

// One test's whole world. print() captures this and rig.ports() refers into the rig, so a Probe
// must stay in place and outlive the task it is used for.
struct Probe {
    ReaderRig rig{"Meet – abc-defg-hij"};
    platform::FakePermissions permissions;
    platform::FakeOnScreenWindows windows;
    TemporaryFolder temporary{"korvu-probe-"};
    Lines lines;
    NodePtr landmark;

    Probe() {
        permissions.screenCapture = true;
        // The terminal comes first and carries the meeting's title, so a search by title alone
        // would pick the wrong window. Tests reach the browser's window as windows[1] or remove it
        // with pop_back(), which makes the order matter.
        windows.windows = {{9,
                            1,
                            std::string("org.gnome.Terminal"),
                            std::string("Meet – abc-defg-hij"),
                            {},
                            0,
                            std::nullopt},
                           {ReaderRig::windowId,
                            ReaderRig::pid,
                            std::string("com.google.Chrome"),
                            rig.title,
                            {{0, 0}, {1600, 1000}},
                            0,
                            std::nullopt}};
        landmark = rig.page.landmark(rig.page.web);
        rig.page.tile(landmark, "Ann", annFrame);
        rig.page.tile(landmark, "Bo", {{500, 100}, {300, 200}});
        // Starts the switch as present and off, so that a dump can report what it was before and a
        // test can tell that it was put back.
        rig.page.app->set("AXEnhancedUserInterface", false);
    }
    CallProbe::Ports ports() {
        return {permissions, windows, rig.ports(), temporary.path() / "downloads"};
    }
    // The view is copied into a string because it need not outlive the call.
    CallProbe::Print print() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // Runs the task in virtual time, answering every window lookup and picture as they come.
    int drive(Task<int> task, std::optional<image::Image> picture = std::nullopt) {
        TaskHandle<int> handle = spawn(rig.loop, std::move(task));
        // The bound turns a task that never ends into a failed expectation instead of a hang: 1000
        // steps of 100 ms are 100 seconds of virtual time.
        for (int step = 0; step < 1000 && !handle.isDone(); ++step) {
            rig.loop.runUntilIdle();
            // The queues are drained after the loop is idle, because the task asks for a lookup or
            // a picture only once it has run up to that point.
            while (!rig.pictures.lookups.empty())
                rig.pictures.answerLookup(std::vector<std::uint32_t>{ReaderRig::windowId});
            // Every capture in a run gets the same picture; the default of none stands for a
            // capture that brings nothing.
            while (!rig.pictures.captures.empty())
                rig.pictures.answerCapture(picture);
            rig.loop.runUntilIdle();
            // Time moves only when the answers alone did not finish the task, so a command that
            // needs no timer ends at virtual time zero.
            if (!handle.isDone())
                rig.loop.advance(100ms);
        }
        EXPECT_TRUE(handle.isDone());
        return handle.result();
    }
};

// Gives the permission bits without the file type. A path that cannot be read gives 0, which
// differs from the modes expected below, so a missing file fails the comparison too.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A refusal is an ordinary outcome: the status is 0, exactly one line explains it, and the
// destination folder is not even created. In the title and browser cases the terminal still shows
// the meeting's title, which proves that neither mode accepts a window that is not a browser's.
TEST(CallProbe, DumpRefusesWithoutAWindowOrPermission) {
    struct Case {
        const char* what;
        std::function<void(Probe&)> arrange;
        bool anyWindow;
        std::string_view line;
    } cases[] = {
        {"no screen capture", [](Probe& p) { p.permissions.screenCapture = false; }, false,
         CallProbe::noDisplayLine},
        {"window list error", [](Probe& p) { p.windows.failure = Error("W", 1, "down"); }, false,
         "The window list could not be read. Nothing was probed."},
        {"no meeting title", [](Probe& p) { p.windows.windows[1].title = "Inbox"; }, false,
         "No meeting window is on screen. Join the call in a browser and run --call-probe again."},
        {"no browser", [](Probe& p) { p.windows.windows.pop_back(); }, true,
         "No browser window is on screen. Open the meeting page and run --call-probe-any again."},
        {"not trusted", [](Probe& p) { p.rig.tree.trusted = false; }, false,
         CallProbe::noAccessibilityLine},
    };
    for (const Case& c : cases) {
        // A fresh Probe for each case, since arrange changes the fakes and the printed lines pile
        // up.
        Probe p;
        c.arrange(p);
        EXPECT_EQ(p.drive(CallProbe::run(p.ports(), std::nullopt, c.anyWindow, p.print())), 0);
        EXPECT_EQ(p.lines, Lines{std::string(c.line)}) << c.what;
        EXPECT_FALSE(std::filesystem::exists(p.temporary.path() / "downloads")) << c.what;
    }
}

TEST(CallProbe, DumpsTheWindowAndReplaysItsRings) {
    Probe p;
    // The texts sit on both sides of the length limit: 201 characters are cut to 200 and an
    // ellipsis, while exactly 200 stay whole. The number 0.5 must come out as text.
    p.rig.page.web->set("AXTitle", std::string(201, 'x')).set("AXValue", 0.5);
    p.rig.page.web->set("AXDescription", std::string(200, 'y'));
    // A lone 0xff byte is never valid UTF-8, and a JSON writer may refuse such a string. The dump
    // has to replace the byte rather than lose the whole tree.
    p.rig.page.web->set("AXIdentifier", std::string("bad \xff byte"));
    // The suffix makes the listed title differ from the page's own; the window must still be
    // recognised as a Meet page.
    p.windows.windows[1].title = p.rig.title + " 🔊";
    // Neither level exists yet, so the command has to create the parent as well, and the parent's
    // mode is checked too.
    const std::filesystem::path folder = p.temporary.path() / "a" / "probe";
    const int status = p.drive(CallProbe::run(p.ports(), folder.string(), false, p.print()),
                               ReaderRig::pictureWithRings({annFrame}, green));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(p.lines.size(), 1u);
    const json summary = json::parse(p.lines[0]);
    EXPECT_EQ(summary["callProbe"], "done");
    EXPECT_EQ(summary["page"], "meet");
    EXPECT_EQ(summary["chromiumSwitch"], true);
    EXPECT_EQ(summary["chromiumSwitchError"], 0);
    EXPECT_EQ(summary["chromiumSwitchWas"], false);
    // The outer parentheses keep the comma within the braces from splitting the macro's arguments.
    // The list names the tree and the picture, not the summary that contains it.
    EXPECT_EQ(summary["files"], (json{"tree.json", "window.png"}));
    EXPECT_EQ(summary["folder"], folder.string());
    EXPECT_EQ(summary.size(), 11u);
    // The printed line and the stored summary must be the same text, byte for byte, not merely
    // equal JSON.
    EXPECT_EQ(p.lines[0], Files::readRegularFile(folder / "summary.json"));
    // The summary says the switch was turned on and had been off, so finding false here means the
    // command restored the earlier value after reading.
    EXPECT_EQ(platform::AXValue(false),
              *p.rig.tree.attribute(p.rig.page.app, "AXEnhancedUserInterface"))
        << "the switch is set back";
    for (const char* file : {"tree.json", "window.png", "summary.json"})
        EXPECT_EQ(modeOf(folder / file), 0600u) << file;
    EXPECT_EQ(modeOf(p.temporary.path() / "a"), 0700u);

    const json tree = json::parse(Files::readRegularFile(folder / "tree.json"));
    EXPECT_EQ(summary["nodes"], tree.size());
    // An assertion rather than an expectation, because the lines below index up to the third
    // record.
    ASSERT_GE(tree.size(), 3u);
    EXPECT_EQ(tree[0]["path"], "0");
    EXPECT_EQ(tree[1]["path"], "0.0");
    EXPECT_EQ(tree[1]["title"], std::string(200, 'x') + "…");
    EXPECT_EQ(tree[1]["description"], std::string(200, 'y'));
    EXPECT_EQ(tree[1]["value"], "0.5");
    EXPECT_EQ(tree[1]["identifier"], "bad \uFFFD byte")
        << "a text that is not UTF-8 keeps the tree";
    EXPECT_EQ(tree[2]["subrole"], "AXLandmarkMain");

    // The replay needs only the folder: no ports, no loop and no window.
    Lines replay;
    EXPECT_EQ(CallProbe::pixels(folder.string(),
                                [&](std::string_view line) { replay.emplace_back(line); }),
              0);
    ASSERT_EQ(replay.size(), 1u);
    const json result = json::parse(replay[0]);
    // Braces make a one-element array here; the plain string "Ann" would not compare equal to it.
    EXPECT_EQ(result["lit"], json{"Ann"});
    EXPECT_EQ(result["image"], (json{1600, 1000}));
    ASSERT_EQ(result["tiles"].size(), 2u);
    // The ring lies one pixel inside the 300 by 200 tile, so it is 298 by 198. Two rows of 298 and
    // two columns of 196, with the corners counted once, give 988 pixels, all of them green.
    EXPECT_EQ(
        result["tiles"][0],
        (json{{"name", "Ann"}, {"share", 1.0}, {"ringPixels", 2 * 298 + 2 * 196}, {"lit", true}}));
    EXPECT_EQ(result["tiles"][1]["lit"], false);
}

// The dump must keep all that the reader depends on: a sample from the replayed tree has to equal
// the live one in every compared field, not just in its roster.
TEST(CallProbe, ADumpReplaysAsTheSamePage) {
    Probe p;
    NodePtr list = p.rig.page.list(p.rig.page.web, "Participants");
    p.rig.page.row(list, {"Cy", "(You)"});
    NodePtr captions = p.rig.page.group(p.rig.page.web, "Captions");
    NodePtr entry = p.rig.page.caption(captions, "Ann", "Hello");
    MeetReader live(p.rig.ports(), p.rig.window());
    live.begin();
    const CallSample read = live.tick();
    // Ann and Bo come from their tiles and Cy from the participants list.
    ASSERT_EQ(read.roster->size(), 3u);

    testing::ReaderRig replay("Meet – abc-defg-hij");
    NodePtr window =
        replay.tree.loadWindow(ReaderRig::pid, CallProbe::dump(p.rig.tree, p.rig.page.window));
    MeetReader replayed(replay.ports(), replay.window());
    replayed.begin();
    EXPECT_EQ(replayed.tick(), read);
    // The replayed tree changes between ticks like a live one.
    auto kids = window->children().front()->children();
    // The landmark, the participants list and the captions, in the order they were added to the
    // page. In a caption entry child 0 is the speaker's name and child 1 the text.
    ASSERT_EQ(kids.size(), 3u);
    // The first tick took "Hello" as already there, so a changed text is what makes Ann the
    // caption's speaker on the next tick.
    kids[2]->children().front()->children()[1]->set("AXValue", std::string("Hello all"));
    EXPECT_EQ(replayed.tick().caption, "Ann");
}

// A dumped Meet page, replayed and read by the page's reader during a recording: the call log
// holds its roster and the speaker of a caption that comes in the replayed tree.
TEST(CallProbe, AReplayedPageFillsTheRecordingsCallLog) {
    Probe p;
    NodePtr list = p.rig.page.list(p.rig.page.web, "Participants");
    p.rig.page.row(list, {"Cy", "(You)"});
    NodePtr captions = p.rig.page.group(p.rig.page.web, "Captions");
    p.rig.page.caption(captions, "Ann", "Hello");

    ReaderRig replay("Meet – abc-defg-hij");
    NodePtr window =
        replay.tree.loadWindow(ReaderRig::pid, CallProbe::dump(p.rig.tree, p.rig.page.window));
    std::shared_ptr<CallReading> reader = makeCallReader(replay.ports(), replay.window(), "meet");
    ASSERT_NE(reader, nullptr);
    CallContext::Ports ports;
    // Answers every request at once with a null last sequence, so the uploads need no network.
    ports.transport = [](std::string, std::string, std::optional<http::Bytes>,
                         CallUploader::Headers) -> Task<http::Bytes> {
        const std::string reply = R"({"lastSequence":null})";
        co_return http::Bytes(reply.begin(), reply.end());
    };
    // Uploads run on the same virtual loop as the reader, which keeps the order fixed and lets
    // runUntilIdle() below finish them.
    ports.uploadExecutor = &replay.loop;
    auto context = CallContext::make(std::move(ports), replay.loop, reader);
    const std::filesystem::path folder = p.temporary.path() / "recording";
    std::filesystem::create_directories(folder);
    context->begin("meeting-1", folder, replay.loop.clock().wallNow());
    // These polls come before the change so that the reader has seen the first caption and counts
    // it as old. Time is advanced before each step, so each step gets a new poll time.
    for (int i = 0; i < 5; ++i) {
        replay.advance(CallContext::pollInterval);
        context->step(replay.loop.clock().wallNow());
    }
    // Bo starts speaking in the captions.
    auto kids = window->children().front()->children();
    ASSERT_EQ(kids.size(), 3u);
    // Name and text change between two polls, so no sample can pair Bo with Ann's words.
    kids[2]->children().front()->children()[0]->set("AXValue", std::string("Bo"));
    kids[2]->children().front()->children()[1]->set("AXValue", std::string("Hi there"));
    for (int i = 0; i < 5; ++i) {
        replay.advance(CallContext::pollInterval);
        context->step(replay.loop.clock().wallNow());
    }
    context->audioStopped();
    // Whatever stopping the audio left queued must run before the log is read from disk.
    replay.loop.runUntilIdle();

    std::vector<CallEvent> events;
    for (const auto& line : CallEventStore::wholeLines(folder / "call-events.jsonl")) {
        const auto document = korvu::json::JsonReader::parse(line.text);
        events.push_back(CallEvent::fromJson(korvu::json::JsonReader(document)));
    }
    // Returns a pointer into events, so the vector must not grow while a result is in use; null
    // when no event has that kind.
    const auto first = [&](std::string_view kind) -> const CallEvent* {
        for (const CallEvent& e : events)
            if (e.kind == kind)
                return &e;
        return nullptr;
    };
    const CallEvent* roster = first("roster");
    ASSERT_NE(roster, nullptr);
    ASSERT_TRUE(roster->people);
    std::vector<std::string> names;
    for (const CallPerson& person : *roster->people)
        names.push_back(person.name + (person.isSelf ? "*" : ""));
    EXPECT_EQ(names, (Lines{"Ann", "Bo", "Cy*"}));
    std::vector<std::string> speakers;
    for (const CallEvent& e : events)
        if (e.kind == "caption" && e.name)
            speakers.push_back(*e.name);
    // The caption already on the page when reading began is not news; Bo's is.
    EXPECT_EQ(speakers, (Lines{"Bo"}));
}

// The wide tree has 1 + 200 + 200 * 120 = 24201 nodes and must be cut at the node limit; the deep
// one is a chain of 51 nodes that must be cut by depth.
TEST(CallProbe, DumpStopsAtItsLimits) {
    platform::AccessibilityTree tree;
    NodePtr wide = tree.node("AXGroup");
    for (int i = 0; i < 200; ++i) {
        NodePtr branch = tree.node("AXGroup");
        for (int j = 0; j < 120; ++j)
            branch->append(tree.node("AXStaticText"));
        wide->append(branch);
    }
    const json records = CallProbe::dump(tree, wide);
    ASSERT_EQ(records.size(), CallProbe::nodeLimit);
    EXPECT_EQ(records[1]["path"], "0.0");
    // After the first branch comes its own first child. Going level by level would give "0.1"
    // here.
    EXPECT_EQ(records[2]["path"], "0.0.0") << "pre-order";

    // deep keeps the root while at moves down to the newest node.
    NodePtr deep = tree.node("AXGroup"), at = deep;
    for (int i = 0; i < 50; ++i) {
        NodePtr next = tree.node("AXGroup");
        at->append(next);
        at = next;
    }
    const json chain = CallProbe::dump(tree, deep);
    // Depths 0 to 40 make 41 records. The last node does have a child in the tree, yet its record
    // says 0, since nothing below it is dumped.
    ASSERT_EQ(chain.size(), 41u);
    EXPECT_EQ(chain.back()["depth"], 40);
    EXPECT_EQ(chain.back()["children"], 0);
    // The quote is escaped, while the slash and the non-ASCII letter stay as they are.
    EXPECT_EQ(CallProbe::jsonString("a\"b/ü"), "\"a\\\"b/ü\"");
}

TEST(CallProbe, PixelsReadsOnlyTheLandmarksDirectTiles) {
    TemporaryFolder folder("korvu-pixels-");
    // The depth follows from the path, one per dot: "0.0.6.0.0" has depth 4. So the two fields
    // cannot disagree in the records below.
    const auto node = [](std::string path, json extra) {
        extra["path"] = path;
        extra["depth"] = std::count(path.begin(), path.end(), '.');
        return extra;
    };
    const auto frame = [](double x, double y, double w, double h) {
        return json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
    };
    // Only Ann and Fay may come out as tiles. The others each break one rule, named beside them.
    // Fay's text sits two levels under her frame, which is allowed, whereas a frame two levels
    // under the landmark is not.
    json records = json::array({
        node("0", {{"frame", frame(10, 20, 800, 600)}}),
        node("0.0", {{"role", "AXGroup"}, {"subrole", "AXLandmarkMain"}}),
        node("0.0.0", {{"frame", frame(20, 30, 200, 100)}}),
        node("0.0.0.0", {{"role", "AXStaticText"}, {"value", "Ann"}}),
        node("0.0.1", {{"frame", frame(300, 30, 200, 100)}}), // a button inside
        node("0.0.1.0", {{"role", "AXStaticText"}, {"value", "Bo"}}),
        node("0.0.1.1", {{"role", "AXButton"}}),
        node("0.0.2", {{"frame", frame(20, 200, 200, 100)}}), // two texts
        node("0.0.2.0", {{"role", "AXStaticText"}, {"value", "Cy"}}),
        node("0.0.2.1.0", {{"role", "AXStaticText"}, {"value", "Cy"}}),
        node("0.0.3", {{"frame", frame(300, 200, 99, 100)}}), // too narrow
        node("0.0.3.0", {{"role", "AXStaticText"}, {"value", "Dee"}}),
        node("0.0.4.0", {{"frame", frame(20, 350, 400, 200)}}), // two levels down
        node("0.0.4.0.0", {{"role", "AXStaticText"}, {"value", "Eve"}}),
        node("0.0.5", {{"frame", frame(420, 350, 200, 100)}}), // a text without a value
        node("0.0.5.0", {{"role", "AXStaticText"}}),
        node("0.0.6", {{"frame", frame(620, 350, 150, 100)}}),
        node("0.0.6.0.0", {{"role", "AXStaticText"}, {"value", "Fay"}}),
    });
    Files::writeAtomically(folder.path() / "tree.json", records.dump());
    // The picture is twice the window's size: Fay's ring lit at inset 1, Ann's top row only.
    image::Canvas canvas(1600, 1200, {40, 40, 40, 255});
    // Frames are relative to the screen, so the window's corner at 10,20 is subtracted before
    // doubling: x is (620 - 10) * 2 = 1220 and y is (350 - 20) * 2 = 660. The 150 by 100 tile
    // becomes 300 by 200 pixels.
    const image::PixelRect fay{(620 - 10) * 2, (350 - 20) * 2, 300, 200};
    canvas.fill({fay.x + 1, fay.y + 1, fay.width - 2, 1}, green);
    canvas.fill({fay.x + 1, fay.y + fay.height - 2, fay.width - 2, 1}, green);
    canvas.fill({fay.x + 1, fay.y + 1, 1, fay.height - 2}, green);
    canvas.fill({fay.x + fay.width - 2, fay.y + 1, 1, fay.height - 2}, green);
    // Ann's tile starts at pixel 20,20 and is 400 by 200, so inset 1 puts the top row at 21,21
    // with a width of 398.
    canvas.fill({21, 21, 398, 1}, green);
    Files::writeAtomically(folder.path() / "window.png",
                           image::ImageCodec::encodePNG(std::move(canvas).image()));
    Lines lines;
    ASSERT_EQ(CallProbe::pixels(folder.path().string(),
                                [&](std::string_view l) { lines.emplace_back(l); }),
              0);
    ASSERT_EQ(lines.size(), 1u);
    const json result = json::parse(lines[0]);
    EXPECT_EQ(result["folder"], folder.path().string());
    ASSERT_EQ(result["tiles"].size(), 2u);
    EXPECT_EQ(result["tiles"][0]["name"], "Ann");
    // The ring has 2 * 398 + 2 * 196 = 1188 pixels, of which 398 are green: 0.335, given as 0.34.
    // That is too little to count as lit.
    EXPECT_EQ(result["tiles"][0]["share"], 0.34) << "one side of four, rounded";
    EXPECT_EQ(result["tiles"][0]["lit"], false);
    EXPECT_EQ(result["tiles"][1]["name"], "Fay");
    EXPECT_EQ(result["lit"], json{"Fay"});
}

// Unlike a refused dump, these return 1. The case without a picture also has an empty tree, yet
// the message is about the picture, so the picture is checked before the tree's contents.
TEST(CallProbe, PixelsFailsOnMissingFiles) {
    const std::string png = image::ImageCodec::encodePNG(image::Canvas(4, 4).image());
    struct Case {
        const char* what;
        std::optional<std::string> tree;
        bool picture;
        const char* line; // after the folder's name for the first two
    } cases[] = {
        {"no tree", std::nullopt, true, "No tree.json in %. Run --call-probe on a call first."},
        {"not an array", "{}", true, "No tree.json in %. Run --call-probe on a call first."},
        {"not objects", "[1]", true, "No tree.json in %. Run --call-probe on a call first."},
        {"no picture", "[]", false, "No readable window.png in %."},
        {"empty tree", "[]", true, "The tree has no window frame."},
        {"no landmark", R"([{"depth":0,"path":"0","frame":{"x":0,"y":0,"width":4,"height":4}}])",
         true, "The tree has no main landmark; this is not a Meet page the reader knows."},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder("korvu-pixels-");
        if (c.tree)
            Files::writeAtomically(folder.path() / "tree.json", *c.tree);
        if (c.picture)
            Files::writeAtomically(folder.path() / "window.png", png);
        Lines lines;
        EXPECT_EQ(CallProbe::pixels(folder.path().string(),
                                    [&](std::string_view l) { lines.emplace_back(l); }),
                  1);
        // The folder's path is known only at run time, so it takes the place of the percent sign;
        // the messages without one are compared as they stand.
        std::string expected = c.line;
        if (auto at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, folder.path().string());
        EXPECT_EQ(lines, Lines{expected}) << c.what;
    }
}

TEST(CallProbe, ReadPrintsChangedSamples) {
    Probe p;
    NodePtr captions = p.rig.page.group(p.rig.page.web, "Captions");
    NodePtr entry = p.rig.page.caption(captions, "Ann", "Hello");
    // Each pass of drive() is 100 ms; change the caption at about 1 s.
    TaskHandle<int> handle = spawn(p.rig.loop, CallProbe::read(p.ports(), 2.0, p.print()));
    for (int step = 0; step < 100 && !handle.isDone(); ++step) {
        p.rig.loop.runUntilIdle();
        // The lookup finds no window here, and the first expected line names the captions as the
        // only source.
        while (!p.rig.pictures.lookups.empty())
            p.rig.pictures.answerLookup(std::nullopt);
        if (step == 10)
            entry->children()[1]->set("AXValue", std::string("Hello all"));
        p.rig.loop.advance(100ms);
    }
    ASSERT_TRUE(handle.isDone());
    // Two seconds hold many more polls than three; samples equal to the last printed one are left
    // out.
    ASSERT_EQ(p.lines.size(), 3u) << "the first sample, the caption and its end: "
                                  << ::testing::PrintToString(p.lines);
    // Compared as text, which also fixes the order of the keys. The caption is null although
    // "Hello" is on the page, because it was there before reading began.
    EXPECT_EQ(p.lines[0],
              R"({"t":0.0,"page":"meet","caption":null,"roster":[{"name":"Ann","self":false},)"
              R"({"name":"Bo","self":false}],"rosterRead":true,"sources":["captions"],)"
              R"("speaking":null,"speakingSource":null,"status":"reading"})");
    // The change made at 1.0 s is printed at 1.2 s and its end at 1.4 s.
    EXPECT_TRUE(p.lines[1].starts_with(R"({"t":1.2,"page":"meet","caption":"Ann",)")) << p.lines[1];
    EXPECT_TRUE(p.lines[2].starts_with(R"({"t":1.4,"page":"meet","caption":null,)")) << p.lines[2];

    // The ways to end without a sample, all with status 0. A time of zero or less prints nothing
    // at all, and the title's quotes must be escaped for the line to remain JSON.
    struct Case {
        const char* what;
        std::function<void(Probe&)> arrange;
        double seconds;
        Lines lines;
    } cases[] = {
        {"no time", [](Probe&) {}, 0, {}},
        {"negative time", [](Probe&) {}, -3, {}},
        {"zoom app only",
         [](Probe& p) { p.windows.windows[1].owner = "us.zoom.xos"; },
         1,
         {"No browser window is on screen."}},
        {"not a meeting page",
         [](Probe& p) { p.windows.windows[1].title = "Inbox \"1\""; },
         1,
         {R"({"callProbeRead":"not a meeting page","title":"Inbox \"1\""})"}},
        {"not trusted",
         [](Probe& p) { p.rig.tree.trusted = false; },
         1,
         {std::string(CallProbe::readNeedsLine)}},
    };
    for (const Case& c : cases) {
        Probe q;
        c.arrange(q);
        EXPECT_EQ(q.drive(CallProbe::read(q.ports(), c.seconds, q.print())), 0);
        EXPECT_EQ(q.lines, c.lines) << c.what;
    }
}

// Both samples give an empty array for the roster, so rosterRead is the only field that tells "not
// read" from "nobody there".
TEST(CallProbe, SampleObjectTellsAnUnreadRosterFromAnEmptyOne) {
    CallSample unread;
    CallSample empty;
    empty.roster = std::vector<CallPerson>{};
    EXPECT_EQ(CallProbe::sampleObject(unread)["rosterRead"], false);
    EXPECT_EQ(CallProbe::sampleObject(unread)["roster"], json::array());
    EXPECT_EQ(CallProbe::sampleObject(empty)["rosterRead"], true);
    // An empty choice gives a new folder directly under the base. A given path is used untouched,
    // even a relative one, and the base is then ignored.
    EXPECT_EQ(
        CallProbe::destination("", "/d", std::chrono::system_clock::time_point{}).parent_path(),
        "/d");
    EXPECT_EQ(CallProbe::destination("rel", "/d", {}), "rel");
}

} // namespace
} // namespace korvu::call
