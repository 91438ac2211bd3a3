/*
 * Steps a CallContext through scripted page samples on virtual time and reads back the call log it
 * wrote, so what is checked is the file on disk as well as the object's state. With an injected
 * reader the test calls step with times of its own; without one, the context's timer and the fake
 * windows drive it as the loop advances. A recording runs from begin through steps to
 * audioStopped, finish or discard, and the last two are tasks that must be spawned on the loop and
 * run to their end. Uploads run on the same loop against a fake transport. Later tests put the
 * reading on a second loop, or slow the page down, to reach ticks that end late or are cut.
 */
#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "call/CallTickBudget.h"
#include "call/FixtureCallReader.h"
#include "call/MeetReader.h"
#include "call/TreeReader.h"
#include "call/testing/PageTrees.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/async/ManualLoop.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonReader.h"
#include "platform/accessibility/FakeAccessibility.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/windowpictures/FakeWindowPictures.h"
#include "platform/windows/FakeOnScreenWindows.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using Date = CallContext::Date;
using Step = FixtureCallReader::Step;
using Strings = std::vector<std::string>;
using People = std::vector<CallPerson>;

// Neither is the user. Where a test needs the user it builds the person with true, and the log
// text then shows a "*" after the name.
const CallPerson pell{"Pell", false};
const CallPerson tavi{"Tavi", false};

// One line of a log, reduced to what the context decides: kind, time and the members that
// are present, as "key=value" texts.
std::string describe(const CallEvent& e) {
    std::string out = e.kind + "@" + std::to_string(e.t);
    auto add = [&](const char* key, const std::optional<std::string>& v) {
        if (v)
            out += std::string(" ") + key + "=" + *v;
    };
    // The order of these calls is the order of the texts in every expected line: state, source,
    // reason, name, then people and names.
    add("state", e.state);
    add("source", e.source);
    add("reason", e.reason);
    add("name", e.name);
    // A list that is absent adds nothing, while one that is present but empty still adds its key.
    // So "names=" at the end of a line means nobody was speaking, which differs from a line that
    // carries no names.
    if (e.people) {
        out += " people=";
        // Pell and the user Tavi come out as "people=Pell,Tavi*,": a comma follows each entry, the
        // last one too.
        for (const auto& p : *e.people)
            out += p.name + (p.isSelf ? "*" : "") + ",";
    }
    if (e.names) {
        out += " names=";
        for (const auto& n : *e.names)
            out += n + ",";
    }
    return out;
}

class CallContextTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last: the main executor below refers to it, and the
    // contexts take it as their main executor, which has to outlive them.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder tmp{"korvu-call-context-"};
    // The ports are shared because a context holds its ports for its life. The plain references
    // further down name the same objects, so a test can change what a context sees after it was
    // made.
    std::shared_ptr<platform::FakeOnScreenWindows> windowsPort =
        std::make_shared<platform::FakeOnScreenWindows>();
    std::shared_ptr<platform::FakePermissions> permissionsPort =
        std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeAccessibility> accessibilityPort =
        std::make_shared<platform::FakeAccessibility>();
    platform::FakeOnScreenWindows& windows = *windowsPort;
    platform::FakePermissions& permissions = *permissionsPort;
    platform::FakeAccessibility& accessibility = *accessibilityPort;
    int hints = 0;
    int requests = 0;
    int posts = 0;                                        // events requests
    std::vector<std::shared_ptr<FixtureCallReader>> made; // by the reader factory
    // The script given to readers the factory makes. It is copied when a reader is made, so it
    // must be set before the window search finds a page.
    std::vector<Step> factorySteps;

    // The callbacks keep a pointer to the fixture, so a context made with these ports must not
    // outlive the test.
    CallContext::Ports ports() {
        CallContext::Ports p;
        p.windows = windowsPort;
        p.permissions = permissionsPort;
        p.accessibility = accessibilityPort;
        p.showCaptionsHint = [this] { ++hints; };
        p.readers = [this](const meetings::MeetingWindow&, const std::string& page) {
            std::shared_ptr<CallReading> reader;
            // A null reader stands for a page that no reader handles; the "Zoom Meeting" case of
            // the window search relies on it.
            if (page != "zoom") {
                made.push_back(std::make_shared<FixtureCallReader>(page, "pixels", factorySteps));
                reader = made.back();
            }
            return reader;
        };
        // A request is counted as a post when the transport is called, before its answer runs, so
        // even a post whose answer was cancelled would show.
        p.transport = [this](std::string, std::string method, std::optional<http::Bytes>,
                             CallUploader::Headers) {
            posts += method == "POST";
            return answer(this);
        };
        // Uploads share the virtual loop, so they move on only while a test runs it, and request
        // counts do not depend on threads.
        p.uploadExecutor = &loop;
        return p;
    }

    // A static coroutine with the fixture as a parameter, because parameters are kept in the
    // coroutine's frame, whereas the captures of a coroutine lambda live in the lambda object and
    // can be gone when it resumes.
    static Task<http::Bytes> answer(CallContextTest* test) {
        ++test->requests;
        const std::string reply = R"({"lastSequence":null})";
        co_return http::Bytes(reply.begin(), reply.end());
    }

    std::vector<std::string> lines(const std::string& folder) {
        std::vector<std::string> out;
        // Takes whole lines only, so the log can also be read while its recording is still open,
        // as the tests of late and cut ticks do.
        for (const auto& line :
             CallEventStore::wholeLines(tmp.path() / folder / "call-events.jsonl")) {
            const auto doc = json::JsonReader::parse(line.text);
            out.push_back(describe(CallEvent::fromJson(json::JsonReader(doc))));
        }
        return out;
    }

    std::shared_ptr<FixtureCallReader> fixture(std::vector<Step> steps, std::string page = "meet") {
        return std::make_shared<FixtureCallReader>(std::move(page), "captions", std::move(steps));
    }

    // The loop's wall time, not the machine's. It stands still unless the loop is advanced, so a
    // test that passes later times to step leaves this clock at the origin.
    Date origin() { return loop.clock().wallNow(); }

    // Runs the loop on virtual time until the task is done (the upload polls every 50 ms).
    template <typename T> void complete(TaskHandle<T>& handle) {
        // At most 1000 rounds of 50 ms, 50 s of virtual time: longer than the 30 s finish may wait
        // for an upload, so a failing upload also ends within it, and a task that hangs fails the
        // test instead of looping for good.
        for (int i = 0; i < 1000 && !handle.isDone(); ++i) {
            loop.runUntilIdle();
            if (!handle.isDone())
                loop.advance(50ms);
        }
        // A failed assertion leaves this helper only; the calling test goes on.
        ASSERT_TRUE(handle.isDone());
    }
};

// The self-test's scripted recording: twelve steps, eleven ticks, seventeen lines.
TEST_F(CallContextTest, ScriptedRecordingLogsEachChangeOnce) {
    const People both{pell, tavi};
    const Strings none, speaker{"Tavi"}, tree{"tree"}, treeCaptions{"tree", "captions"};
    // One entry is used per tick: reader state, roster, speaking names, their source, captioned
    // speaker, open sources. An unset member means the page gave no answer, while an empty list is
    // an answer of "nobody".
    auto reader = fixture({
        {"reading", People{tavi}, {}, {}, {}, Strings{}},
        {"reading", People{tavi}, {}, {}, {}, Strings{}},
        {"reading", both, {}, {}, {}, Strings{}},
        {"reading", both, none, "tree", {}, tree},
        {"reading", both, speaker, "tree", {}, tree},
        {"reading", both, speaker, "tree", "Tavi", treeCaptions},
        {"reading", both, speaker, "tree", "Tavi", treeCaptions},
        {"reading", both, speaker, "tree", {}, tree},
        {"reading", both, speaker, "tree", {}, tree},
        {"lost", {}, {}, {}, {}, {}},
        {"reading", both, none, "tree", {}, tree},
    });
    auto context = CallContext::make(ports(), loop, reader);
    const Date o = origin();
    context->begin("fixture", tmp.path() / "scripted", o);
    EXPECT_EQ(reader->begins, 1);
    // Ticks at 0 to 1400 ms use the first eight entries. An unchanged roster or speaking list adds
    // no line, but a captioned speaker is logged on both ticks that have one, at 1000 and 1200.
    for (int k = 0; k < 8; ++k)
        context->step(o + k * CallContext::pollInterval);
    // Steps at 61000, 61200, 61400 and 61600 ms. The roster was last logged at 400 and the names
    // at 800, both over 60 s before 61000, so the heartbeat repeats them there unchanged. The tick
    // at 61200 loses the page.
    for (int k = 0; k < 4; ++k)
        context->step(o + CallContext::heartbeat + 1s + k * CallContext::pollInterval);
    context->audioStopped();
    // The step at 61400 finds no reader and takes the injected one again without ticking it, which
    // is why twelve steps give eleven ticks. The ends are one for the lost page and one for the
    // sealing.
    EXPECT_EQ(reader->begins, 2);
    EXPECT_EQ(reader->ends, 2);
    // The second "reader@0" is the reader taken at 61400: that line is stamped from the loop's
    // clock, which has not moved, and not from the step's time. After it, the roster and names are
    // logged anew although they had been logged before the loss.
    EXPECT_EQ(lines("scripted"), (Strings{
                                     "reader@0 state=reading",
                                     "roster@0 people=Tavi,",
                                     "roster@400 people=Pell,Tavi,",
                                     "reader@600 state=reading source=tree",
                                     "speaking@600 source=tree names=",
                                     "speaking@800 source=tree names=Tavi,",
                                     "reader@1000 state=reading source=captions",
                                     "caption@1000 name=Tavi",
                                     "caption@1200 name=Tavi",
                                     "reader@1400 state=blind source=captions reason=source_hidden",
                                     "roster@61000 people=Pell,Tavi,",
                                     "speaking@61000 source=tree names=Tavi,",
                                     "reader@61200 state=lost",
                                     "reader@0 state=reading",
                                     "reader@61600 state=reading source=tree",
                                     "roster@61600 people=Pell,Tavi,",
                                     "speaking@61600 source=tree names=",
                                 }));
    // Sequences start at 0, so seventeen lines end at 16.
    EXPECT_EQ(context->expectedCallSequence(), 16);
    // No levels were noted, so there was no counted speech that could call for the hint.
    EXPECT_FALSE(context->captionsHintShown());
    EXPECT_EQ(hints, 0);
}

TEST_F(CallContextTest, SettledRosters) {
    // The first spells the last letter as one code point, U+00E9, the second as "e" followed by
    // the combining accent U+0301. Their bytes differ, so comparing them as plain strings would
    // leave two people.
    const std::string composed = "Ren\xC3\xA9", decomposed = "Rene\xCC\x81"; // René twice
    // Marks such as "(You)" are taken off the user's entries only. "You" with "Ada Lovelace (You)"
    // becomes one "Ada Lovelace", since a single other name is known for the user; with both Ada
    // and Cy marked as the user, a bare "You" could be either and stays an entry of its own.
    struct Case {
        const char* what;
        People roster, settled;
    } cases[] = {
        {"trimmed, merged, empty dropped",
         {{" Host ", false}, {"Host", true}, {"\t\n", false}},
         {{"Host", true}}},
        {"sorted by name",
         {{"b", false}, {"B", false}, {"a", true}},
         {{"B", false}, {"a", true}, {"b", false}}},
        {"canonically equal names are one",
         {{composed, false}, {decomposed, true}},
         {{composed, true}}},
        {"unicode spaces", {{"\xC2\xA0Zed\xE2\x80\xA8", false}}, {{"Zed", false}}},
        {"empty", {}, {}},
        {"a You tile and the named list entry are one user",
         {{"You", true}, {"Pell", false}, {"Ada Lovelace (You)", true}},
         {{"Ada Lovelace", true}, {"Pell", false}}},
        {"a Teams tile name and its marked list entry are one user",
         {{"Bram Marsk", true}, {"Rudo Test", false}, {"Bram Marsk (You)", true}},
         {{"Bram Marsk", true}, {"Rudo Test", false}}},
        {"a guest's marks go with the user's",
         {{"Rudo Test (Guest)", true}, {"Rudo Test", true}},
         {{"Rudo Test", true}}},
        {"an unmarked tile of the user's name joins the user",
         {{"Ada", false}, {"Ada", true}, {"You", true}},
         {{"Ada", true}}},
        {"a bare You alone stays",
         {{"You", true}, {"Pell", false}},
         {{"Pell", false}, {"You", true}}},
        {"beside two different self names, You is not guessed",
         {{"You", true}, {"Ada (You)", true}, {"Cy (You)", true}},
         {{"Ada", true}, {"Cy", true}, {"You", true}}},
        {"others keep their marks",
         {{"Pell (Host)", false}, {"Pell (Host)", false}},
         {{"Pell (Host)", false}}},
    };
    // The order is compared too: capitals sort before small letters, so "b", "B", "a" settle as
    // "B", "a", "b".
    for (const auto& c : cases)
        EXPECT_EQ(CallContext::settled(c.roster), c.settled) << c.what;
}

TEST_F(CallContextTest, SpeakingAndRosterLines) {
    // The first step's names B, A, B are logged sorted and without the repeat, as "A,B,". In the
    // third, Tavi becoming the user is enough for a new roster line, though the names are the
    // same. The last two steps have no roster, which is not logged as an empty one.
    auto reader = fixture({
        {{}, People{pell, tavi}, Strings{"B", "A", "B"}, "pixels", {}, {}},
        {{}, People{tavi, pell}, Strings{"A", "B"}, "pixels", {}, {}}, // same after settling
        {{}, People{pell, {"Tavi", true}}, Strings{}, "pixels", {}, {}},
        {{}, {}, Strings{}, "pixels", {}, {}},
        {{}, {}, Strings{"C"}, "captions", {}, {}}, // never a speaking line
    });
    auto context = CallContext::make(ports(), loop, reader);
    const Date o = origin();
    context->begin("m", tmp.path() / "s", o);
    for (int k = 0; k < 5; ++k)
        context->step(o + k * 1s);
    // The last roster and speaking lines are from 2000 ms, 63 s earlier, so a heartbeat would be
    // due here if there were still something to repeat.
    context->step(o + 65s); // the last step repeats: still no speaking line from captions
    context->audioStopped();
    // No step lists its open sources, and the log follows the source of the speaking names
    // instead: pixels closes as hidden at 4000 when captions takes its place.
    EXPECT_EQ(lines("s"), (Strings{
                              "reader@0 state=reading",
                              "reader@0 state=reading source=pixels",
                              "roster@0 people=Pell,Tavi,",
                              "speaking@0 source=pixels names=A,B,",
                              "roster@2000 people=Pell,Tavi*,",
                              "speaking@2000 source=pixels names=",
                              "reader@4000 state=blind source=pixels reason=source_hidden",
                              "reader@4000 state=reading source=captions",
                          }));
}

// Speech without names: a source goes blind after exactly 1800 counted blocks, stays closed
// while silent, and opens again on the first tick that brings it a name.
TEST_F(CallContextTest, BlindSourcesAndTheCaptionsHint) {
    const Strings captions{"captions"};
    // Three ticks with captions open but no name, then one that names Pell. The two people also
    // meet hintMinimumRoster, which is 2.
    auto reader = fixture({{{}, People{pell, tavi}, {}, {}, {}, captions},
                           {{}, People{pell, tavi}, {}, {}, {}, captions},
                           {{}, People{pell, tavi}, {}, {}, {}, captions},
                           {{}, People{pell, tavi}, {}, {}, "Pell", captions}});
    // Not begun: each recording below makes its own context, and the first reader serves as the
    // holder of the script.
    auto context = CallContext::make(ports(), loop, reader);
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        // A new reader starts at the first step again; the old one has already moved through its
        // script.
        reader = fixture(reader->steps());
        context = CallContext::make(ports(), loop, reader);
        const std::string folder = "r" + std::to_string(recording);
        const Date o = origin();
        context->begin("m", tmp.path() / folder, o);
        context->step(o);
        // 1799 blocks of 100 ms are 179.9 s of speech, one block short of blindAfterMs.
        for (int i = 0; i < 1799; ++i)
            context->noteLevels(0, 49);
        // A level of 50 is the first that does not count, and a block without data does not count
        // either, so the tick at 1 s still sees 1799 blocks and shows no hint.
        context->noteLevels(0, 50);
        context->noteLevels(0, CallSpeechCounter::noData);
        context->step(o + 1s);
        EXPECT_FALSE(context->captionsHintShown());
        // The 1800th counted block makes exactly 180000 ms. Nothing is decided when it is noted;
        // the source goes blind on the next tick, at 2 s.
        context->noteLevels(0, 0);
        context->step(o + 2s);
        EXPECT_TRUE(context->captionsHintShown());
        // This tick brings the captioned name, which opens the source again before the caption
        // itself is logged.
        context->step(o + 3s);
        context->audioStopped();
        EXPECT_TRUE(context->captionsHintShown()); // kept until the next begin
        EXPECT_EQ(lines(folder),
                  (Strings{"reader@0 state=reading", "reader@0 state=reading source=captions",
                           "roster@0 people=Pell,Tavi,",
                           "reader@2000 state=blind source=captions reason=no_names_marked",
                           "reader@3000 state=reading source=captions", "caption@3000 name=Pell"}));
    }
    // The counter belongs to the fixture and is not reset between the recordings, so it adds up
    // both.
    EXPECT_EQ(hints, 2); // once in each recording
}

TEST_F(CallContextTest, SpeechCounterCountsOnlyCallSpeech) {
    // Lower levels count and the limit is exact: 49 is counted, 50 is not. The microphone's level
    // is the same in every case, so the results come from the call's level alone.
    struct Case {
        std::uint8_t call;
        std::int64_t counted;
    } cases[] = {{0, 1}, {49, 1}, {50, 0}, {200, 0}, {254, 0}, {255, 0}};
    for (const auto& c : cases) {
        CallSpeechCounter counter;
        counter.note(0, c.call);
        EXPECT_EQ(counter.speechBlocks(), c.counted) << int(c.call);
        // Starts the count over; checked after counted and uncounted blocks alike.
        counter.reset();
        EXPECT_EQ(counter.speechBlocks(), 0);
    }
}

// The window search: at most one every 5 s, only meeting pages of browsers, a reader only
// with accessibility trust, and after a refusal no more searches in this recording.
TEST_F(CallContextTest, FindsTheMeetingWindow) {
    // The search goes by window titles, which macOS gives for other applications' windows only
    // with the screen recording permission.
    permissions.screenCapture = true;
    // One empty step: the found reader's ticks then add no lines of their own, and the log shows
    // just the reader's state.
    factorySteps = {Step{}};
    const auto window = [](std::string owner, std::string title) {
        platform::OnScreenWindow w;
        w.id = 7;
        w.owner = std::move(owner);
        w.title = std::move(title);
        return w;
    };
    // Three queries are the searches that fit in 12 s at 5 s intervals, when nothing usable is
    // found. A found window and a refusal both stop the searching after one.
    struct Case {
        const char* what;
        std::vector<platform::OnScreenWindow> windows;
        bool trusted;
        Strings log;
        std::size_t readers;
        int queries; // over 12 s of steps
    } cases[] = {
        {"no meeting", {window("com.google.Chrome", "Inbox")}, true, {}, 0, 3},
        {"meeting application, not a browser",
         {window("us.zoom.xos", "Zoom Meeting")},
         true,
         {},
         0,
         3},
        {"a page no reader handles", {window("com.google.Chrome", "Zoom Meeting")}, true, {}, 0, 3},
        {"found",
         {window("org.mozilla.firefox", "x"), window("com.google.Chrome", "Google Meet")},
         true,
         {"reader@0 state=reading"},
         1,
         1},
        {"refused",
         {window("com.google.Chrome", "Google Meet")},
         false,
         {"reader@0 state=denied"},
         0,
         1},
    };
    // The fakes are shared by all cases, so their counts and the list of made readers are set anew
    // for each.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        windows.windows = c.windows;
        windows.queries = 0;
        accessibility.trusted = c.trusted;
        made.clear();
        const std::string folder = std::string("w-") + c.what;
        auto context = CallContext::make(ports(), loop);
        context->begin("m", tmp.path() / folder, origin());
        // Sixty steps of 0.2 s are 12 s. No reader is injected, so the context's own timer makes
        // the steps, and running the loop idle lets a search that was started finish before the
        // next.
        for (int i = 0; i < 60; ++i) {
            loop.advance(CallContext::pollInterval);
            loop.runUntilIdle();
        }
        EXPECT_EQ(windows.queries, c.queries);
        EXPECT_EQ(made.size(), c.readers);
        context->audioStopped();
        // The begin's time counts from the origin; only the states are compared.
        Strings log;
        // Puts 0 in place of whatever stands between "@" and the first space, so "reader@200
        // state=reading" would become "reader@0 state=reading".
        for (auto& l : lines(folder))
            log.push_back(l.substr(0, l.find('@')) + "@0" + l.substr(l.find(' ')));
        EXPECT_EQ(log, c.log);
        for (const auto& reader : made)
            EXPECT_EQ(reader->ends, 1);
    }
}

// Firefox not yet showing its page: every reader loses it and the next one, 5 s later, tries
// again. The switch the first one turned on stays on through them all, to the recording's end.
TEST_F(CallContextTest, TheBrowsersSwitchStaysOnFromTheFirstReaderToTheRecordingsEnd) {
    permissions.screenCapture = true;
    platform::AccessibilityTree tree;
    platform::FakeWindowPictures pictures;
    accessibility.trusted = true;
    testing::Page page(tree, 501, "Meet – abc-defg-hij"); // no stage yet: lost
    // Set to false rather than left absent, so that the test can tell the value being put back
    // from it merely being gone.
    page.app->set("AXEnhancedUserInterface", false);
    platform::OnScreenWindow shown;
    shown.id = 7;
    // The same process as the page above; it ties the window found by the search to the tree that
    // the reader reads.
    shown.pid = 501;
    shown.owner = "org.mozilla.firefox";
    shown.title = "Meet – abc-defg-hij";
    windows.windows = {shown};
    int readers = 0;
    CallContext::Ports p = ports();
    // A real MeetReader instead of the scripted one, since the switch is turned on by the reader
    // itself.
    p.readers = [&](const meetings::MeetingWindow& window, const std::string&) {
        ++readers;
        return std::make_shared<MeetReader>(CallReaderPorts{tree, pictures, loop.clock()}, window);
    };
    const auto switchedOn = [&] {
        return AXReader::boolean(tree, page.app, "AXEnhancedUserInterface");
    };
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finished" : "discarded");
        readers = 0;
        auto context = CallContext::make(p, loop);
        context->begin("m", tmp.path() / (finish ? "finished" : "discarded"), origin());
        // Eighty steps are 16 s, enough for at least three searches 5 s apart.
        for (int i = 0; i < 80; ++i) {
            loop.advance(CallContext::pollInterval);
            loop.runUntilIdle();
            // Checked after every step, so a switch that went off between one reader's loss and
            // the next reader's start would be seen. Before the first reader it must still be off.
            ASSERT_EQ(switchedOn(), readers ? std::optional<bool>(true) : false) << i;
        }
        EXPECT_GE(readers, 3) << "a new reader every 5 s";
        // Both endings have to let the switch go, as each ends the recording by a path of its own.
        auto ending = spawn(loop, finish ? context->finish() : context->discard());
        complete(ending);
        EXPECT_EQ(switchedOn(), false) << "as it was before the recording";
    }
}

TEST_F(CallContextTest, ABeginClearsTheEarlierReadingWithoutSealingIt) {
    auto reader = fixture({{{}, People{pell}, {}, {}, {}, {}}});
    auto context = CallContext::make(ports(), loop, reader);
    const Date o = origin();
    context->begin("one", tmp.path() / "one", o);
    context->step(o);
    // The second begin ends the reader of the first recording and begins it again for the new one.
    // There is no sequence to report yet, as nothing has been sealed.
    context->begin("two", tmp.path() / "two", o);
    EXPECT_EQ(reader->ends, 1);
    EXPECT_EQ(reader->begins, 2);
    EXPECT_EQ(context->expectedCallSequence(), std::nullopt);
    context->step(o);
    Task<void> finishing = context->finish();
    auto handle = spawn(loop, std::move(finishing));
    complete(handle);
    handle.result();
    EXPECT_EQ(reader->ends, 2);
    // The second log has its reader line and its roster line, sequences 0 and 1: the numbering
    // does not go on from the first log.
    EXPECT_EQ(context->expectedCallSequence(), 1);
    EXPECT_FALSE(context->active());
    // The first log was left open, not sealed: its lines stay as they were.
    EXPECT_EQ(lines("one").size(), 2u);
    // Read from the folder rather than from the context, which shows that the sealing reached the
    // disk.
    EXPECT_EQ(CallEventStore::expectedCallSequence(tmp.path() / "two"), 1);
}

TEST_F(CallContextTest, EndingsWithoutALogOrWithAFailingUpload) {
    // A folder that cannot be made: no log, no uploader, nothing read.
    Files::writeAtomically(tmp.path() / "file", "x");
    auto reader = fixture({{{}, People{pell}, {}, {}, {}, {}}});
    auto context = CallContext::make(ports(), loop, reader);
    context->begin("m", tmp.path() / "file" / "below", origin());
    EXPECT_FALSE(context->active());
    // Without a log a step does nothing; the injected reader is not even begun. The finish that
    // follows has nothing to send and ends without a failure.
    context->step(origin());
    EXPECT_EQ(reader->begins, 0);
    auto handle = spawn(loop, context->finish());
    complete(handle);
    handle.result();
    EXPECT_EQ(context->expectedCallSequence(), std::nullopt);

    // An upload that never succeeds: finish gives up after 30 s with its failure, cleared.
    CallContext::Ports failing = ports();
    // This lambda is not a coroutine, so it throws at the call itself and not when its task is
    // awaited. The uploader has to take both as a failed request.
    failing.transport = [](std::string, std::string, std::optional<http::Bytes>,
                           CallUploader::Headers) -> Task<http::Bytes> {
        throw CallUploader::refusal(503);
    };
    context = CallContext::make(std::move(failing), loop, reader);
    context->begin("m", tmp.path() / "failing", origin());
    context->step(origin());
    auto failed = spawn(loop, context->finish());
    complete(failed);
    // The failure comes out when the result is asked for. The log was sealed before the wait, so
    // its last sequence, 1, is known even though the upload failed.
    EXPECT_THROW(failed.result(), Error);
    EXPECT_FALSE(context->active());
    EXPECT_EQ(context->expectedCallSequence(), 1);
}

TEST_F(CallContextTest, FinishUploadsAndDiscardSendsNothingMore) {
    auto reader = fixture({{{}, People{pell}, {}, {}, {}, {}}});
    auto context = CallContext::make(ports(), loop, reader);
    context->begin("m", tmp.path() / "kept", origin());
    context->step(origin());
    auto handle = spawn(loop, context->finish());
    complete(handle);
    handle.result();
    EXPECT_EQ(requests, 2); // the upload state, then the two lines

    // Only posts are counted from here on, because asking for the upload state is allowed before
    // the discard and would make the count of all requests uncertain.
    posts = 0;
    context->begin("m", tmp.path() / "discarded", origin());
    context->step(origin()); // nudges the uploader, which may ask the upload state first
    auto discarding = spawn(loop, context->discard());
    complete(discarding);
    // Gives a send that was still waiting on a delay the time to show itself.
    loop.advance(2s);
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(context->active());
}

// With a port that reads on an executor of its own, a tick is a task there.
TEST_F(CallContextTest, ATickReadsWhereThePortReadsAndEndsWithItsRecording) {
    // Stands for the accessibility port's own thread. Nothing on it runs until the test says so,
    // which lets a tick be held between its start, its reading and its applying.
    ManualLoop reads;
    accessibility.reads = &reads;
    const People both{pell, tavi};
    auto reader = fixture({{{}, People{pell}, {}, {}, {}, {}}, {{}, both, {}, {}, {}, {}}});
    auto context = CallContext::make(ports(), loop, reader);
    const Date o = origin();
    context->begin("m", tmp.path() / "one", o);
    loop.runUntilIdle();
    EXPECT_EQ(reader->begins, 0); // waits for the reading executor
    reads.runUntilIdle();
    EXPECT_EQ(reader->begins, 1);

    // The main loop starts the tick and hands it to the reading loop, where it waits; ticking
    // stays true until the sample has come back.
    context->step(o + 200ms);
    loop.runUntilIdle();
    EXPECT_TRUE(context->ticking());
    // Due again while the first still reads: not doubled.
    context->step(o + 400ms);
    loop.runUntilIdle();
    reads.runUntilIdle();
    // One tick was read for two steps. Its sample is ready but not yet applied, so the log still
    // has just the reader's state.
    EXPECT_EQ(reader->index(), 1);
    EXPECT_EQ(lines("one"), Strings({"reader@0 state=reading"}));
    loop.runUntilIdle(); // the sample is applied on the main executor
    EXPECT_FALSE(context->ticking());
    // The roster carries the time of the step that started the tick, 200 ms, not the time at which
    // it was applied.
    EXPECT_EQ(lines("one"), Strings({"reader@0 state=reading", "roster@200 people=Pell,"}));

    // Discarded while the next tick reads: nothing is written after the discard.
    context->step(o + 600ms);
    loop.runUntilIdle();
    ASSERT_TRUE(context->ticking());
    // The discard completes while the reading loop stands still, so it does not wait for the tick
    // under way.
    auto discarding = spawn(loop, context->discard());
    complete(discarding);
    const Strings sealed = lines("one");
    reads.runUntilIdle();
    loop.runUntilIdle();
    // The tick did read its page; its sample was dropped because the recording it belonged to had
    // ended.
    EXPECT_EQ(reader->index(), 2);
    EXPECT_EQ(lines("one"), sealed);
    EXPECT_EQ(reader->ends, 1); // ended where it reads, after the tick
    EXPECT_FALSE(context->ticking());
}

// A reader whose tick ran out of its budget: nothing of it is written, and the next tick waits.
TEST_F(CallContextTest, ACutTickIsNotApplied) {
    struct CutReader final : FixtureCallReader {
        using FixtureCallReader::FixtureCallReader;
        // Set by the test between ticks. The scripted step is used up either way, as it would be
        // by a page that was read in part.
        bool cut = true;
        CallSample tick() override {
            CallSample sample = FixtureCallReader::tick();
            sample.cut = cut;
            return sample;
        }
    };
    auto reader = std::make_shared<CutReader>(
        "meet", "captions", std::vector<Step>{{{}, People{pell}, {}, {}, {}, Strings{"tree"}}});
    auto context = CallContext::make(ports(), loop, reader);
    const Date o = origin();
    context->begin("m", tmp.path() / "cut", o);
    context->step(o + 200ms);
    // Shows that the tick did run, so the missing lines come from the cut and not from a skipped
    // step.
    EXPECT_EQ(reader->index(), 1);
    EXPECT_EQ(lines("cut"), Strings({"reader@0 state=reading"}));
    reader->cut = false;
    // The fixture repeats its last step, so the very sample dropped at 200 ms is logged now, at
    // 400. Had the cut tick been remembered as written, the roster would count as unchanged and be
    // missing.
    context->step(o + 400ms);
    EXPECT_EQ(lines("cut"),
              Strings({"reader@0 state=reading", "reader@400 state=reading source=tree",
                       "roster@400 people=Pell,"}));
}

// A page that answers every read, but each 3 ms late.
class SlowElements final : public platform::AccessibilityElements {
public:
    // Both are kept as references and must outlive this object.
    SlowElements(platform::AccessibilityElements& inner, ManualLoop& loop)
        : inner_(inner), loop_(loop) {}
    bool isProcessTrusted() const override { return true; }
    std::optional<platform::AXValue> attribute(const platform::AXElement& element,
                                               std::string_view name) override {
        // Moves the virtual clock before answering, so the reader's budget sees time pass without
        // the test taking any.
        loop_.advance(3ms);
        return inner_.attribute(element, name);
    }
    std::optional<std::vector<std::optional<platform::AXValue>>>
    attributes(const platform::AXElement& element,
               const std::vector<std::string_view>& names) override {
        // A batch costs the same 3 ms as a single attribute, so the reading time depends on the
        // number of calls, not of names.
        loop_.advance(3ms);
        return inner_.attributes(element, names);
    }
    std::int32_t setBool(const platform::AXElement& element, std::string_view name,
                         bool value) override {
        return inner_.setBool(element, name, value);
    }
    platform::AXElement application(std::int32_t pid) override { return inner_.application(pid); }

private:
    platform::AccessibilityElements& inner_;
    ManualLoop& loop_;
};

// A roster too large to be read whole within the base time of a tick: the cut ticks write
// nothing, the time grows until a tick reads it whole, and then it is written once, whole.
TEST_F(CallContextTest, ALargeRosterOnASlowPageIsWrittenOnceWhole) {
    platform::AccessibilityTree tree;
    testing::Page page(tree, 501, "Zoom Meeting");
    testing::NodePtr list = page.list(page.web, "Participants list", "AXTable");
    People everyone;
    for (int i = 0; i < 100; ++i) {
        // Padded to two digits because a settled roster is sorted by name: without it "Person 10"
        // would come before "Person 2", and the expected order would not be the order of the rows.
        // Even at one read per row, a hundred rows take 300 ms.
        const std::string name = "Person " + std::string(i < 10 ? "0" : "") + std::to_string(i);
        page.row(list, {name});
        everyone.push_back({name, false});
    }
    SlowElements slow(tree, loop);
    platform::FakeWindowPictures pictures;
    const meetings::MeetingWindow window{
        77, 501, {{0, 0}, {1600, 1000}}, "org.mozilla.firefox", "Zoom Meeting"};
    std::vector<bool> cuts;
    // Passes everything on to the reader inside and notes whether each sample was cut, which the
    // log by itself does not show.
    struct Watching final : CallReading {
        std::shared_ptr<CallReading> inner;
        std::vector<bool>& cuts;
        Watching(std::shared_ptr<CallReading> reader, std::vector<bool>& seen)
            : inner(std::move(reader)), cuts(seen) {}
        std::string page() const override { return inner->page(); }
        std::string speakingSource() const override { return inner->speakingSource(); }
        void begin() override { inner->begin(); }
        void end() override { inner->end(); }
        CallSample tick() override {
            CallSample sample = inner->tick();
            cuts.push_back(sample.cut);
            return sample;
        }
    };
    // The watcher is outermost, so it sees the cut flag as the context gets it. The tree reader is
    // built from the ports its budgeted wrapper hands it, not from the ones above.
    auto reader =
        std::make_shared<Watching>(BudgetedReader::make({slow, pictures, loop.clock()},
                                                        [&](CallReaderPorts ports) {
                                                            return std::make_shared<TreeReader>(
                                                                ports, window, TreeReader::zoom());
                                                        }),
                                   cuts);
    auto context = CallContext::make(ports(), loop, reader);
    const Date o = origin();
    context->begin("m", tmp.path() / "large", o);
    // The time of each step is read from the clock because the ticks themselves move it. Ending at
    // 60 s keeps the run short of a heartbeat after the first roster line, which would write the
    // roster a second time.
    while (loop.clock().wallNow() - o < 60s) {
        context->step(loop.clock().wallNow());
        loop.advance(200ms);
    }
    ASSERT_GE(cuts.size(), 2u);
    // Together with the check of the last tick below, this shows the time growing: the same page
    // is cut at first and read whole in the end.
    EXPECT_TRUE(cuts.front()) << "the base time is too short for this page";
    EXPECT_FALSE(cuts.back());

    Strings rosters;
    // Keeps the text from the first space on, so the time at which the roster was finally written
    // does not matter.
    for (const std::string& line : lines("large"))
        if (line.starts_with("roster@"))
            rosters.push_back(line.substr(line.find(' ')));
    std::string whole = " people=";
    for (const CallPerson& person : everyone)
        whole += person.name + ",";
    // Exactly one line with a hundred names: a partial roster from a cut tick would show here as a
    // further line.
    EXPECT_EQ(rosters, Strings{whole});
}

} // namespace
} // namespace korvu::call
