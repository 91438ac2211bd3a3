/*
 * Checks how the tree reads and the browser switch behave against an AccessibilityTree built in
 * memory, where a test can set attributes, make one fail or mark a node as gone. The read tests
 * build nodes, call the AXReader functions and compare the results, some also counting requests.
 * The BrowserSwitch tests look at the application's "AXEnhancedUserInterface" attribute before,
 * during and after a reader's life, as that attribute is what the switch changes. Times are passed
 * in as arguments, so the waiting periods are tested without sleeping. The last test loads a
 * window from recorded JSON and runs the same reads over it.
 */
#include "call/AXReader.h"
#include "call/testing/PageTrees.h"
#include "core/Logger.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using platform::AccessibilityTree;
using platform::AXValue;
using testing::NodePtr;
using Strings = std::vector<std::string>;

// Each case sets some attributes, makes others fail and states both results. The two differ on
// purpose: a label is trimmed and skips blanks, while marks keep the text as it stands. So "
// Ann\n" gives the label "Ann" but the mark " Ann\n", and an empty description is still a mark.
// "AXValue" counts for the label only, which is why the "only blanks" case has a single mark.
TEST(AXReader, LabelsAndMarksSkipWhatIsNotText) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, AXValue>> values;
        std::vector<const char*> failing;
        std::optional<std::string> label;
        Strings marks;
    } cases[] = {
        {"blank value, padded title",
         {{"AXValue", std::string("  ")}, {"AXTitle", std::string(" Ann\n")}},
         {},
         "Ann",
         {" Ann\n"}},
        {"numeric value", {{"AXValue", 0.5}, {"AXTitle", std::string("Bo")}}, {}, "Bo", {"Bo"}},
        {"only blanks",
         {{"AXValue", std::string("")}, {"AXDescription", std::string(" \t")}},
         {},
         std::nullopt,
         {" \t"}},
        {"empty description is a mark",
         {{"AXDescription", std::string("")}, {"AXTitle", std::string("Participants")}},
         {},
         "Participants",
         {"", "Participants"}},
        {"a failing attribute is passed over",
         {{"AXTitle", std::string("T")}, {"AXDescription", std::string("D")}},
         {"AXTitle"},
         "D",
         {"D"}},
    };
    for (const Case& c : cases) {
        AccessibilityTree tree;
        NodePtr node = tree.node("AXGroup");
        for (const auto& [name, value] : c.values)
            node->set(name, value);
        // Set after the values, so a failing attribute does hold a text: in the last case the
        // title "T" exists but cannot be read, and both functions go on to the description "D".
        for (const char* name : c.failing)
            node->fail(name);
        EXPECT_EQ(AXReader::label(tree, node), c.label) << c.what;
        EXPECT_EQ(AXReader::marks(tree, node), c.marks) << c.what;
    }
    AccessibilityTree tree;
    NodePtr gone = tree.node("AXGroup");
    gone->set("AXTitle", std::string("x"));
    // The title set above is still in the node, so the empty results below come from the node
    // being gone and not from a missing attribute.
    gone->gone = true;
    EXPECT_EQ(AXReader::label(tree, gone), std::nullopt);
    EXPECT_TRUE(AXReader::children(tree, gone).empty());
    EXPECT_EQ(AXReader::frame(tree, gone), std::nullopt);
    // Clears what the reads above have counted, so that the one request expected below belongs to
    // the single label() call.
    tree.resetCounts();
    (void)AXReader::label(tree, tree.node());
    EXPECT_EQ(tree.requests(), 1u) << "a label is one request";
}

// Covers both directions of the prefix rule and its limit. "  Planning!  " is trimmed and loses
// its "!", which leaves "Planning". "🔊 - !" has no letter or digit, so nothing is left of it; an
// empty text would be a prefix of every title, so two such titles must not match.
TEST(AXReader, TitlesMatch) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"Meet – abc-defg-hij 🔊", "Meet – abc-defg-hij", true},
        {"Meet – abc-defg-hij - Google Chrome", "Meet – abc-defg-hij", true},
        {"  Planning!  ", "Planning", true},
        {"", "", false},
        {"🔊 - !", "🔊 - !", false},
        {"Other", "Meet", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AXReader::titlesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(AXReader, FindsTheWindowByTitleThenFirstThenMain) {
    AccessibilityTree tree;
    NodePtr app = tree.addApplication(7);
    NodePtr first = tree.node("AXWindow"), second = tree.node("AXWindow"),
            main = tree.node("AXWindow");
    first->set("AXTitle", std::string("Inbox"));
    second->set("AXTitle", std::string("Meet – abc 🔊"));
    // The main window is left out of "AXWindows", so a result equal to it can only have come from
    // the last fallback.
    app->set("AXMainWindow", platform::AXElement(main));
    app->set("AXWindows", std::vector<platform::AXElement>{first, second});
    EXPECT_EQ(AXReader::window(tree, app, "Meet – abc"), platform::AXElement(second));
    // "Planning" matches neither "Inbox" nor the Meet title, so the first window is taken although
    // a main window is set.
    EXPECT_EQ(AXReader::window(tree, app, "Planning"), platform::AXElement(first));
    app->set("AXWindows", std::vector<platform::AXElement>{});
    EXPECT_EQ(AXReader::window(tree, app, "Planning"), platform::AXElement(main));
    app->fail("AXMainWindow");
    EXPECT_EQ(AXReader::window(tree, app, "Planning"), std::nullopt);
}

// Checks the three bounds one after another: the count of texts, the children looked at on one
// level and the depth. The last part checks that a button is collected whole and not searched.
TEST(AXReader, SearchesAreBounded) {
    AccessibilityTree tree;
    testing::Page page(tree, 1, "t");
    NodePtr flat = page.group(page.web);
    // Of every five children the last has no label: 4, 9, 14 and so on. Four labelled texts in
    // each group of five put the 16th at "t18". The first 32 children hold six unlabelled ones (4,
    // 9, 14, 19, 24, 29), which leaves the 26 expected when the limit is 100.
    for (int i = 0; i < 40; ++i)
        flat->append(i % 5 == 4 ? tree.node("AXStaticText")
                                : testing::text(tree, "t" + std::to_string(i)));
    const Strings texts = AXReader::descendantTexts(tree, flat, "AXStaticText", 16, 0);
    ASSERT_EQ(texts.size(), 16u);
    EXPECT_EQ(texts.front(), "t0");
    EXPECT_EQ(texts.back(), "t18") << "unlabelled texts give nothing";
    EXPECT_EQ(AXReader::descendantTexts(tree, flat, "AXStaticText", 100, 0).size(), 26u)
        << "only the first 32 children";

    // A chain 10 deep with a text at the bottom: found while the depth allows.
    NodePtr chain = tree.node("AXGroup"), at = chain;
    for (int i = 0; i < 10; ++i) {
        NodePtr next = tree.node("AXGroup");
        at->append(next);
        at = next;
    }
    // With the chain's root at depth 0 the text sits at depth 11. That is too deep for
    // descendantTexts, whose argument 4 is a number of texts and not a depth. descendantElements
    // reaches it with a depth limit of 12 and misses it with 10.
    at->append(testing::text(tree, "deep"));
    EXPECT_TRUE(AXReader::descendantTexts(tree, chain, "AXStaticText", 4, 0).empty());
    EXPECT_EQ(
        AXReader::descendantElements(tree, chain, "AXStaticText", "AXButton", 12, 0).texts.size(),
        1u);
    EXPECT_TRUE(
        AXReader::descendantElements(tree, chain, "AXStaticText", "AXButton", 10, 0).texts.empty());

    NodePtr button = tree.node("AXButton");
    button->append(testing::text(tree, "Mute"));
    NodePtr holder = tree.node("AXGroup");
    holder->append(button).append(testing::text(tree, "Ann"));
    const AXReader::Found found =
        AXReader::descendantElements(tree, holder, "AXStaticText", "AXButton", 12, 0);
    EXPECT_EQ(found.buttons.size(), 1u);
    EXPECT_EQ(found.texts.size(), 1u) << "texts inside a button are not collected";
    // Without a button role the button is an ordinary element and is searched, so "Mute" is found
    // beside "Ann".
    EXPECT_EQ(AXReader::descendantElements(tree, holder, "AXStaticText", std::nullopt, 12, 0)
                  .texts.size(),
              2u);
}

// Unlike the searches above, walk() is not held to 32 children a level: the second case expects
// the root, its 50 branches and their 100 leaves each, 1 + 50 * 101 = 5051 visits. Only the cap
// and the depth limit stop it.
TEST(AXReader, WalkStopsAtItsCapAndDepth) {
    AccessibilityTree tree;
    NodePtr root = tree.node("AXGroup");
    for (int i = 0; i < 50; ++i) {
        NodePtr branch = tree.node("AXGroup");
        for (int j = 0; j < 100; ++j)
            branch->append(tree.node("AXStaticText"));
        root->append(branch);
    }
    // The chain has 46 nodes at depths 0 to 45, and chain[i] is at depth i. With a depth limit of
    // 40 the visits cover depths 0 to 39, which makes 40, and chain[40] is the first node that
    // must stay unvisited.
    NodePtr deep = tree.node("AXGroup"), at = deep;
    std::vector<NodePtr> chain{deep};
    for (int i = 0; i < 45; ++i) {
        NodePtr next = tree.node("AXGroup");
        at->append(next);
        at = next;
        chain.push_back(next);
    }
    struct Case {
        const char* what;
        NodePtr start;
        int depthLimit;
        int cap;
        int visits;
    } cases[] = {
        {"cap", root, 40, 4000, 4000},
        {"whole tree under the cap", root, 40, 10000, 1 + 50 * 101},
        {"depth", deep, 40, 4000, 40},
        {"depth 1", root, 1, 4000, 1},
    };
    for (const Case& c : cases) {
        // walk() counts on in the variable it is given, so each case has to start from zero.
        int visited = 0, calls = 0;
        bool beyond = false;
        AXReader::walk(tree, c.start, 0, c.depthLimit, visited, c.cap,
                       [&](const platform::AXElement& element, const std::string&) {
                           ++calls;
                           if (c.start == deep && element == platform::AXElement(chain[40]))
                               beyond = true;
                       });
        EXPECT_EQ(calls, c.visits) << c.what;
        EXPECT_EQ(visited, c.visits) << c.what;
        EXPECT_FALSE(beyond) << c.what;
    }
}

// `before` is the setting found, with no value when it cannot be read; `during` and `after` are
// what a read gives while the switch is applied and once it is undone. A setting that could not be
// read is put back to off. In the refused case the attribute fails for reads as well as for the
// set, so both expectations have no value.
TEST(BrowserSwitch, SwitchesChromiumAndFirefoxOnAndBackAlsoWithoutEnd) {
    struct Case {
        const char* what;
        const char* bundleId;
        std::optional<bool> before;
        bool setFails;
        std::optional<bool> during;
        std::optional<bool> after;
    } cases[] = {
        {"was off", "com.google.Chrome", false, false, true, false},
        {"was on", "com.brave.Browser", true, false, true, true},
        {"unreadable is set back off", "com.microsoft.edgemac", std::nullopt, false, true, false},
        {"refused set changes nothing", "com.google.Chrome", false, true, std::nullopt,
         std::nullopt},
        {"Firefox too", "org.mozilla.firefox", false, false, true, false},
        {"not Chromium", "com.apple.Safari", false, false, false, false},
    };
    for (const Case& c : cases) {
        // Runs each case twice, once with undo() and once leaving it to the destructor, since both
        // must restore the setting. The second undo() in a row must change nothing.
        for (bool callEnd : {true, false}) {
            AccessibilityTree tree;
            NodePtr app = tree.addApplication(3);
            if (c.before)
                app->set("AXEnhancedUserInterface", *c.before);
            if (c.setFails)
                app->fail("AXEnhancedUserInterface", platform::AXError::cannotComplete);
            {
                // Lives in a scope of its own, so that the destructor has run before the check of
                // `after`.
                BrowserSwitch browser(tree, app, c.bundleId);
                browser.apply();
                EXPECT_EQ(browser.applied(),
                          c.bundleId != std::string("com.apple.Safari") && !c.setFails)
                    << c.what;
                EXPECT_EQ(AXReader::boolean(tree, app, "AXEnhancedUserInterface"), c.during)
                    << c.what;
                if (callEnd) {
                    browser.undo();
                    browser.undo();
                }
            }
            EXPECT_EQ(AXReader::boolean(tree, app, "AXEnhancedUserInterface"), c.after)
                << c.what << (callEnd ? " after end" : " after destruction");
        }
    }
}

// Follows one switch through two readers and a hold that bridges them. It must stay on while at
// least one of the three has a share and go off with the last one.
TEST(BrowserSwitch, OneBrowsersReadersShareItsSwitchAndAHoldKeepsItOn) {
    AccessibilityTree tree;
    NodePtr app = tree.addApplication(3);
    app->set("AXEnhancedUserInterface", false);
    const auto on = [&] { return AXReader::boolean(tree, app, "AXEnhancedUserInterface"); };
    std::shared_ptr<void> held;
    {
        BrowserSwitch first(tree, app, "org.mozilla.firefox", 3);
        first.apply();
        held = first.hold();
        ASSERT_TRUE(held);
    }
    EXPECT_EQ(on(), true) << "held after its reader ended";
    {
        BrowserSwitch second(tree, app, "org.mozilla.firefox", 3);
        second.apply();
        // When the second reader applies, the attribute already reads as on. Reporting that value
        // would make the browser look as if it had been on from the start and the switch would not
        // be set back.
        EXPECT_EQ(second.previous(), false) << "the setting from before the first switch";
        // Drops the hold while the second reader is still applied, so its share alone has to keep
        // the switch on.
        held.reset();
        EXPECT_EQ(on(), true) << "the second reader still reads";
    }
    EXPECT_EQ(on(), false);

    BrowserSwitch other(tree, app, "com.apple.Safari", 3);
    other.apply();
    EXPECT_FALSE(other.hold()) << "nothing switched, nothing to hold";
}

// Declared outside the test, so that the sink's lambda can reach it without a capture.
std::vector<std::string> loggedLines;

TEST(BrowserSwitch, ABrowserOffTheBusIsLoggedOnceWithWhatWasTried) {
    Logger::setTestSink([](LogLevel, const std::string&, const std::string&,
                           std::string_view message) { loggedLines.emplace_back(message); });
    // An hour past the clock's zero, which keeps it distinct from the default Time that apply()
    // takes when called without an argument.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (bool onTheBus : {false, true}) {
        loggedLines.clear();
        AccessibilityTree tree;
        NodePtr app = tree.addApplication(3);
        app->set("AXEnhancedUserInterface", false);
        // A role that cannot be read makes the application count as not on the bus; with the role
        // readable the same calls must log nothing.
        if (!onTheBus)
            app->fail("AXRole");
        BrowserSwitch first(tree, app, "org.mozilla.firefox", 3);
        first.apply(t0);
        first.noteNoWindow(t0 + std::chrono::seconds(4));
        EXPECT_TRUE(loggedLines.empty()) << "not yet";
        // Exactly `busGrace` after the switch, which is already enough; the call at 4 s was too
        // early.
        first.noteNoWindow(t0 + BrowserSwitch::busGrace);
        BrowserSwitch second(tree, app, "org.mozilla.firefox", 3);
        second.apply(t0 + std::chrono::seconds(6));
        // Five seconds after the second reader's own apply(), yet no second line is expected:
        // `first` still exists, so both share one switch, and that switch has already been logged.
        second.noteNoWindow(t0 + std::chrono::seconds(11));
        if (onTheBus) {
            EXPECT_TRUE(loggedLines.empty()) << "a browser on the bus without the page";
            continue;
        }
        EXPECT_EQ(loggedLines,
                  std::vector<std::string>{
                      "org.mozilla.firefox (process 3) has not come onto the accessibility bus "
                      "5 s after the reader began; tried: read the application once, turned the "
                      "screen-reader setting on (it was off)"});
    }
    // The sink is set on the Logger class and would otherwise go on collecting lines from later
    // tests.
    Logger::setTestSink(nullptr);
}

// The record at path "9.9" has no parent among the others, so it must not turn up in the window's
// tree: the walk below reads 4 elements, not 5. Records have to be a JSON array, and an object is
// refused with an exception.
TEST(AccessibilityTree, ReplaysADumpAndCountsReads) {
    const nlohmann::json records = nlohmann::json::parse(R"([
        {"depth":0,"path":"0","children":2,"role":"AXWindow","title":"Meet – x","frame":{"x":0,"y":0,"width":800,"height":600}},
        {"depth":1,"path":"0.0","children":1,"role":"AXGroup","subrole":"AXLandmarkMain"},
        {"depth":2,"path":"0.0.0","children":0,"role":"AXStaticText","value":"Ann"},
        {"depth":1,"path":"0.1","children":0,"role":"AXButton","description":"Leave"},
        {"depth":5,"path":"9.9","children":0,"role":"AXGroup"}
    ])");
    AccessibilityTree tree;
    NodePtr window = tree.loadWindow(42, records);
    const auto found = AXReader::window(tree, tree.application(42), "Meet – x");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, platform::AXElement(window));
    EXPECT_EQ(AXReader::frame(tree, window), (platform::Rect{{0, 0}, {800, 600}}));
    const auto kids = AXReader::children(tree, window);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(AXReader::string(tree, kids[0], "AXSubrole"), "AXLandmarkMain");
    EXPECT_EQ(AXReader::descendantTexts(tree, kids[0], "AXStaticText", 4, 0), Strings{"Ann"});
    EXPECT_EQ(AXReader::marks(tree, kids[1]), Strings{"Leave"});
    EXPECT_THROW(tree.loadWindow(1, nlohmann::json::object()), std::invalid_argument);

    // Leaves out the reads above, so that the counts cover the walk alone: 4 elements with 2
    // requests each.
    tree.resetCounts();
    int visited = 0;
    AXReader::walk(tree, window, 0, 40, visited, 4000, [](auto&, auto&) {});
    EXPECT_EQ(tree.elementsRead(), 4u);
    EXPECT_EQ(tree.requests(), 8u) << "a role and the children of each";

    tree.trusted = false;
    EXPECT_EQ(AXReader::children(tree, window).size(), 0u) << "untrusted reads give nothing";
}

} // namespace
} // namespace korvu::call
