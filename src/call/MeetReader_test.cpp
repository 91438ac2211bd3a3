/*
 * Builds small accessibility trees through a shared rig, ticks a reader over them and checks the
 * people, speaking names, caption speaker and sources in the samples. A test lays out its page,
 * calls begin and then alternates edits to the tree with ticks, so an expectation depends on the
 * ticks before it: the first caption reading seeds, and a change may schedule a walk that runs one
 * tick later. The count of elements read tells a whole-window walk from a steady tick. Time is
 * moved by advancing the rig's clock, and window pictures are answered by hand.
 */
#include "call/MeetReader.h"
#include "call/testing/ReaderRig.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using testing::NodePtr;
using People = std::vector<CallPerson>;
using Strings = std::vector<std::string>;

constexpr image::Rgba green{30, 200, 60, 255};

// A Meet page: the stage with tiles, the participants panel and the captions region.
struct MeetPage {
    testing::ReaderRig rig{"Meet – abc-defg-hij 🔊"};
    NodePtr landmark = rig.page.landmark(rig.page.web);
    NodePtr side = rig.page.group(rig.page.web);
    NodePtr list;
    NodePtr captions;
    // Declared after the rig because it is built from the rig's ports and window; members are
    // destroyed in reverse order, so the reader also goes before what it refers to.
    MeetReader reader{rig.ports(), rig.window()};

    void withList() { list = rig.page.list(side, "Participants"); }
    void withCaptions() { captions = rig.page.group(side, "Captions"); }
    // Moves the clock after reading, so samples come 200 ms apart and twenty-five ticks fill the
    // five-second rewalk interval.
    CallSample tick() {
        CallSample sample = reader.tick();
        rig.advance(200ms);
        return sample;
    }
};

TEST(MeetReader, ReadsPeopleFromTilesAndRows) {
    MeetPage m;
    auto& p = m.rig.page;
    p.tile(m.landmark, "Ann", {{0, 0}, {300, 200}});
    p.tile(m.landmark, "You", {{300, 0}, {300, 200}});
    p.tile(m.landmark, "Commit (Presentation)", {{600, 0}, {300, 200}});
    // One unit under a minimum: 99 wide against minimumTileWidth 100. The next tile is 59 high
    // against minimumTileHeight 60, and neither name may reach the roster.
    p.tile(m.landmark, "Narrow", {{0, 200}, {99, 200}});
    p.tile(m.landmark, "Low", {{100, 200}, {300, 59}});
    // Buttons: a name in the tile's name bar keeps it a tile; one in its middle does not.
    p.tile(m.landmark, "Bo", {{0, 400}, {200, 100}}, {{{10, 410}, {20, 20}}});
    p.landmark(m.landmark); // an inner group is not a tile without a size
    NodePtr middle =
        p.tile(m.landmark, "Not a tile", {{200, 400}, {200, 100}}, {{{210, 410}, {20, 20}}});
    // The name starts 40 below the top of a tile 100 high, at 0.4, short of the name bar at 0.75.
    // Bo2's name below starts at 0.8, inside the bar, so the same kind of button leaves Bo2 a
    // tile.
    testing::framed(middle->children().front(), {{210, 440}, {50, 20}});
    NodePtr bar = p.tile(m.landmark, "Bo2", {{400, 400}, {200, 100}}, {{{410, 410}, {20, 20}}});
    testing::framed(bar->children().front(), {{410, 480}, {50, 10}});
    m.withList();
    p.row(m.list, {"Cy"});
    // Two ways to be marked as the user: a text of its own beside the name, or, in the next row, a
    // suffix that stays part of the reported name.
    p.row(m.list, {"Dee", "(You)"});
    p.row(m.list, {"Eve (you)"});
    p.row(m.list, {"Screen", "Presentation"});
    p.row(m.list, {});
    m.reader.begin();
    const CallSample sample = m.tick();
    EXPECT_EQ(sample.status, CallReaderStatus::reading);
    EXPECT_EQ(sample.roster, (People{{"Ann", false},
                                     {"You", true},
                                     {"Bo2", false},
                                     {"Cy", false},
                                     {"Dee", true},
                                     {"Eve (you)", true}}));
    EXPECT_EQ(sample.speaking, std::nullopt);
    EXPECT_TRUE(sample.sources.empty());
    m.reader.end();
}

TEST(MeetReader, WalksOnlyWhenThePageChanges) {
    MeetPage m;
    auto& p = m.rig.page;
    for (int i = 0; i < 6; ++i)
        p.tile(m.landmark, "P" + std::to_string(i), {{i * 200.0, 0}, {200, 120}});
    // Filler the steady ticks must not read.
    NodePtr filler = p.group(m.rig.page.web);
    for (int i = 0; i < 300; ++i)
        filler->append(testing::text(m.rig.tree, "x"));
    m.withCaptions();
    NodePtr entry = p.caption(m.captions, "Ann", "Hello");
    m.reader.begin();

    m.rig.tree.resetCounts();
    EXPECT_EQ(m.tick().caption, std::nullopt)
        << "the first reading after captions appear only seeds";
    const std::size_t walkReads = m.rig.tree.elementsRead();
    m.rig.tree.resetCounts();
    EXPECT_EQ(m.tick().caption, std::nullopt);
    const std::size_t steadyReads = m.rig.tree.elementsRead();
    // The 300 filler texts set the two costs far apart: a tick that still went through them could
    // not stay under a tenth of the walk.
    EXPECT_LT(steadyReads * 10, walkReads) << steadyReads << " of " << walkReads;

    entry->children()[1]->set("AXValue", std::string("Hello there"));
    EXPECT_EQ(m.tick().caption, "Ann") << "new words name the speaker";
    EXPECT_EQ(m.tick().caption, std::nullopt) << "unchanged";

    // The region now has two children instead of one. This tick reads the new entry at once and
    // merely asks for a walk, so the count stays below walkReads here and reaches it on the next
    // tick.
    p.caption(m.captions, "Bo", "Hi");
    m.rig.tree.resetCounts();
    EXPECT_EQ(m.tick().caption, "Bo") << "a new entry is read when it comes";
    EXPECT_LT(m.rig.tree.elementsRead(), walkReads);
    m.rig.tree.resetCounts();
    EXPECT_EQ(m.tick().caption, std::nullopt) << "the walk that follows reads nothing new";
    EXPECT_GE(m.rig.tree.elementsRead(), walkReads);

    // Entries that vanish and come back with the same text count as a change.
    auto kept = m.captions->children();
    // An empty reading makes the reader forget the last text and lines, so the same entry coming
    // back names Bo again although its words are unchanged.
    m.captions->children().clear();
    m.tick();
    EXPECT_EQ(m.tick().caption, std::nullopt);
    m.captions->children() = kept;
    EXPECT_EQ(m.tick().caption, "Bo");
    EXPECT_EQ(m.tick().caption, std::nullopt);

    // A label that no longer reads leaves its person out and walks on the next tick.
    m.landmark->children()[0]->children()[0]->fail("AXValue");
    const CallSample missing = m.tick();
    EXPECT_EQ(missing.roster->size(), 5u);
    m.rig.tree.resetCounts();
    m.tick();
    EXPECT_GE(m.rig.tree.elementsRead(), walkReads - 1);
}

// Caption entries as Firefox gives them for the ways a page builds one: two inline elements
// (the entry holds both texts), a flex row of two inline elements and two blocks (the entry has
// no element of its own: the region holds the speaker's and the words' blocks side by side).
TEST(MeetReader, NamesEachCaptionsOwnSpeakerWhateverTheEntrysShape) {
    enum class Shape { inlineTexts, foldedBlocks, nestedTexts };
    const std::pair<Shape, const char*> shapes[] = {{Shape::inlineTexts, "inline texts"},
                                                    {Shape::foldedBlocks, "folded blocks"},
                                                    {Shape::nestedTexts, "texts in groups"}};
    for (const auto& [shape, what] : shapes) {
        MeetPage m;
        auto& p = m.rig.page;
        p.tile(m.landmark, "Ann", {{0, 0}, {300, 200}});
        m.withCaptions();
        NodePtr words; // the newest entry's words
        const auto add = [&](std::string_view speaker, std::string_view said) {
            if (shape == Shape::inlineTexts) {
                words = p.caption(m.captions, speaker, said)->children()[1];
                return;
            }
            NodePtr who = p.group(shape == Shape::foldedBlocks ? m.captions : p.group(m.captions));
            who->append(testing::text(m.rig.tree, speaker));
            // In the nested shape the region's last child is the entry group made just above, so
            // the words land beside their speaker and not in an entry of their own.
            NodePtr box = shape == Shape::foldedBlocks ? p.group(m.captions)
                                                       : p.group(m.captions->children().back());
            words = testing::text(m.rig.tree, said);
            box->append(words);
        };
        // A folded entry takes up two children of the region, speaker and words, so both go
        // together; the other shapes lose one.
        const auto dropOldest = [&] {
            auto& entries = m.captions->children();
            entries.erase(entries.begin(),
                          entries.begin() + (shape == Shape::foldedBlocks ? 2 : 1));
        };
        const std::vector<std::string> said{"Hi, sorry I am late.", "Let us look at the plan.",
                                            "The numbers are ready.", "Good, thank you.",
                                            "Then we are done."};
        std::vector<std::string> named;
        // Three ticks let the change be read, a walk it asked for run and one more reading pass. A
        // name given twice for one change would lengthen `named` and fail the comparison.
        const auto settle = [&] {
            for (int i = 0; i < 3; ++i)
                if (auto name = m.tick().caption)
                    named.push_back(*name);
        };
        m.reader.begin();
        settle(); // captions on, nothing said yet
        add("Ada Lovelace", said[0]);
        settle();
        add("Grace Hopper", said[1]);
        settle();
        words->set("AXValue", said[1] + " First the budget.");
        settle();
        add("Katherine Johnson", said[2]);
        settle();
        // One entry leaves and one comes between two ticks, so the region's child count stays the
        // same, three entries or six blocks. A check of counts alone would miss the change.
        dropOldest();
        add("Ada Lovelace", said[3]);
        settle();
        dropOldest();
        add("Grace Hopper", said[4]);
        settle();
        EXPECT_EQ(named, (Strings{"Ada Lovelace", "Grace Hopper", "Grace Hopper",
                                  "Katherine Johnson", "Ada Lovelace", "Grace Hopper"}))
            << what;
        m.reader.end();
    }
}

// Firefox's folded blocks while the page drops its oldest entry and adds one: the states in
// between name nobody, and never a caption's words.
TEST(MeetReader, FoldedBlocksHalfWayThroughAChangeNameNobody) {
    MeetPage m;
    auto& p = m.rig.page;
    p.tile(m.landmark, "Ann", {{0, 0}, {300, 200}});
    m.withCaptions();
    const auto block = [&](std::string_view text) {
        p.group(m.captions)->append(testing::text(m.rig.tree, text));
    };
    m.reader.begin();
    // Seeds on the empty region; without this tick the entries below would be taken as already
    // shown.
    m.tick();
    block("Ada Lovelace");
    block("Hi, sorry I am late.");
    block("Grace Hopper");
    block("Let us look at the plan.");
    EXPECT_EQ(m.tick().caption, "Grace Hopper");
    auto& blocks = m.captions->children();
    blocks.erase(blocks.begin()); // the oldest speaker gone, its words not yet
    EXPECT_EQ(m.tick().caption, std::nullopt);
    // Two blocks pair again, but their line was shown before, so nobody is named.
    blocks.erase(blocks.begin());
    EXPECT_EQ(m.tick().caption, std::nullopt) << "an entry gone, nothing said";
    block("Katherine Johnson");
    EXPECT_EQ(m.tick().caption, std::nullopt) << "the words have not come";
    block("The numbers are ready.");
    EXPECT_EQ(m.tick().caption, "Katherine Johnson");
    EXPECT_EQ(m.tick().caption, std::nullopt);
}

TEST(MeetReader, CaptionsShownWhenTheRegionIsFoundOnlySeed) {
    MeetPage m;
    m.rig.page.tile(m.landmark, "Ann", {{0, 0}, {300, 200}});
    m.withCaptions();
    // The caption is on the page before the reader begins, so it names nobody until its words
    // grow.
    NodePtr entry = m.rig.page.caption(m.captions, "Ann", "Already said");
    m.reader.begin();
    EXPECT_EQ(m.tick().caption, std::nullopt);
    EXPECT_EQ(m.tick().caption, std::nullopt);
    entry->children()[1]->set("AXValue", std::string("Already said and more"));
    EXPECT_EQ(m.tick().caption, "Ann");
}

TEST(MeetReader, IsLostWithoutItsLandmarkAndWalksEveryTick) {
    MeetPage m;
    m.landmark->remove("AXSubrole");
    m.reader.begin();
    for (int i = 0; i < 3; ++i) {
        m.rig.tree.resetCounts();
        EXPECT_EQ(m.tick().status, CallReaderStatus::lost);
        EXPECT_GE(m.rig.tree.elementsRead(), 4u) << "walks on tick " << i;
    }
    m.landmark->set("AXSubrole", std::string("AXLandmarkMain"));
    EXPECT_EQ(m.tick().status, CallReaderStatus::reading);
    // The element found by the walk stops answering. The loss also leads to a new walk, so the
    // reader recovers on the first tick after the landmark is back.
    m.landmark->gone = true;
    EXPECT_EQ(m.tick().status, CallReaderStatus::lost) << "the landmark no longer answers";
    m.landmark->gone = false;
    EXPECT_EQ(m.tick().status, CallReaderStatus::reading);
    // Neither the window list nor the main window gives a window now. The page has no tiles or
    // captions, so after five seconds a timed walk is due, and it finds no window.
    m.rig.page.app->set("AXWindows", std::vector<platform::AXElement>{});
    m.rig.page.app->fail("AXMainWindow");
    m.rig.advance(5s);
    EXPECT_EQ(m.tick().status, CallReaderStatus::lost) << "the window is gone";
}

TEST(MeetReader, NamesTheSpeakerFromTheRing) {
    struct Case {
        const char* what;
        bool folded;
        int tiles;
        std::optional<Strings> speaking;
    } cases[] = {
        {"two tiles", false, 2, Strings{"T0"}},
        {"folded with one tile left", true, 1, std::nullopt},
        {"folded with two tiles left", true, 2, Strings{"T0"}},
    };
    for (const Case& c : cases) {
        MeetPage m;
        std::vector<Rect> frames;
        for (int i = 0; i < c.tiles; ++i) {
            frames.push_back({{100.0 + i * 300, 100}, {280, 160}});
            m.rig.page.tile(m.landmark, "T" + std::to_string(i), frames.back());
        }
        if (c.folded) // a tile covered by its own button: people are folded away
            m.rig.page.tile(m.landmark, "Folded", {{100, 500}, {137, 105}},
                            {{{100, 500}, {137, 105}}});
        m.withCaptions();
        m.reader.begin();
        // The window lookup is answered and delivered first, so the next tick can ask for a
        // picture of that window.
        m.rig.pictures.answerLookup(std::vector<std::uint32_t>{testing::ReaderRig::windowId});
        m.rig.loop.runUntilIdle();
        m.tick();
        // With people folded away and a single tile left, no capture is asked for at all, so that
        // case has no ring to report.
        const bool asked = !m.rig.pictures.captures.empty();
        EXPECT_EQ(asked, c.speaking.has_value()) << c.what;
        if (asked) {
            EXPECT_EQ(m.rig.pictures.captures.front().windowId, testing::ReaderRig::windowId);
            // The picture arrives after the tick that asked for it, so its ring shows in the
            // sample of the next one.
            m.rig.pictures.answerCapture(testing::ReaderRig::pictureWithRings({frames[0]}, green));
            m.rig.loop.runUntilIdle();
        }
        const CallSample sample = m.tick();
        EXPECT_EQ(sample.speaking, c.speaking) << c.what;
        EXPECT_EQ(sample.speakingSource,
                  c.speaking ? std::optional<std::string>("pixels") : std::nullopt);
        EXPECT_EQ(sample.sources,
                  (c.speaking ? Strings{"pixels", "captions"} : Strings{"captions"}))
            << c.what;
        m.reader.end();
        EXPECT_EQ(m.tick().speaking, std::nullopt) << c.what << ": no pictures after end";
    }
}

TEST(MeetReader, RereadsEveryFiveSecondsWhileTilesOrCaptionsAreMissing) {
    MeetPage m;
    m.rig.page.tile(m.landmark, "Ann", {{0, 0}, {300, 200}});
    m.reader.begin();
    // The walk on this tick starts the five seconds. With 200 ms added by each tick, the check
    // after 4 s runs at 4.2 s and finds nothing new; the one after another second runs at 5.4 s,
    // when a walk is due and finds the region.
    m.tick();
    NodePtr region = m.rig.page.group(m.side, "Captions");
    m.rig.advance(4s);
    EXPECT_TRUE(m.tick().sources.empty()) << "not yet";
    m.rig.advance(1s);
    EXPECT_EQ(m.tick().sources, Strings{"captions"});
}

TEST(MeetReader, StaticRules) {
    // Without buttons the name's depth does not matter. With one, both ends of the range from 0.75
    // to 1 count as inside, while 0.74 and 1.01 fall out.
    EXPECT_TRUE(MeetReader::isTile(1, 0, std::nullopt));
    EXPECT_TRUE(MeetReader::isTile(1, 1, 1.0));
    EXPECT_FALSE(MeetReader::isTile(1, 1, 1.01));
    EXPECT_TRUE(MeetReader::isTile(1, 1, 0.75));
    EXPECT_FALSE(MeetReader::isTile(1, 1, 0.74));
    EXPECT_TRUE(MeetReader::isPresentation("Ann (عرض تقديمي)"));
}

} // namespace
} // namespace korvu::call
