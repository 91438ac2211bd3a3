/*
 * Builds a meeting page as an in-memory accessibility tree and drives a TreeReader over it tick by
 * tick on virtual time. A test edits the tree between ticks, then checks the sample for status,
 * roster, caption and sources. Since the clock moves only when told to, a test decides whether the
 * reader's timed walk of the page is due, or whether a change in the tree must be what makes it
 * look again. The last test checks the static text rules without a page.
 */
#include "call/TreeReader.h"
#include "call/testing/ReaderRig.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using testing::NodePtr;
using People = std::vector<CallPerson>;
using Strings = std::vector<std::string>;

// The rig is declared before the reader, so it exists when the reader takes its ports and window
// and is destroyed after it.
struct TreePage {
    testing::ReaderRig rig;
    TreeReader reader;
    explicit TreePage(const TreeReader::Selectors& selectors, std::string_view title)
        : rig(title), reader(rig.ports(), rig.window(), selectors) {}
    // The clock moves after the reading, so the first tick reads at time zero. A tick, then
    // advance(4s), puts the next tick at 4.2 s.
    CallSample tick() {
        CallSample sample = reader.tick();
        rig.advance(200ms);
        return sample;
    }
    // A Teams video tile: a menu item labelled by its own description, holding the name.
    NodePtr tile(NodePtr parent, std::string_view own, std::string_view name, Rect frame) {
        // The node is returned so that a further tile can be nested in it.
        NodePtr node = testing::framed(rig.tree.node("AXMenuItem"), frame);
        node->set("AXDescription", std::string(own));
        node->append(testing::text(rig.tree, name));
        parent->append(node);
        return node;
    }
    // A section header row whose label sits on its only child's only child.
    NodePtr header(NodePtr list, std::string_view label) {
        NodePtr row = rig.tree.node("AXRow"), cell = rig.tree.node("AXCell");
        cell->append(testing::text(rig.tree, label));
        row->append(cell);
        list->append(row);
        return row;
    }
};

TEST(TreeReader, ReadsTeamsRosterWithoutTheLobbyAndFindsTheUser) {
    TreePage t(TreeReader::teams(), "Meet | Weekly planning | Microsoft Teams");
    auto& p = t.rig.page;
    NodePtr stage = p.landmark(p.web);
    NodePtr grid = p.group(stage);
    NodePtr outer = t.tile(grid, "Bram Marsk video", "Bram Marsk", {{0, 0}, {400, 300}});
    t.tile(outer, "Myself video, Rudo Test (Guest)", "Rudo Test (Guest)", {{300, 200}, {100, 80}});
    NodePtr list = p.list(p.web, "Attendees", "AXOutline");
    t.header(list, "In this meeting, 3 total Mute all");
    p.row(list, {"Bram Marsk", "Organizer"});
    p.row(list, {"Rudo Test", "(Guest)"});
    // The second line "Presenting" keeps this row out of the roster, unlike "Organizer" above.
    p.row(list, {"Tavi", "Presenting"});
    // What follows a lobby header is left out until the next header, so Cy below "Others" counts
    // again.
    t.header(list, "Waiting in lobby, 1 total");
    p.row(list, {"Lobby Person"});
    t.header(list, "Others, 1 total");
    p.row(list, {"Cy (You)"});
    p.list(p.web, "People"); // not the participants list
    t.reader.begin();
    const CallSample sample = t.tick();
    EXPECT_EQ(sample.status, CallReaderStatus::reading);
    // Tiles come before list rows and names are not merged, so Bram and Rudo each appear twice.
    // Brackets inside a name stay, while a bracketed second line is not joined to it.
    EXPECT_EQ(sample.roster, (People{{"Bram Marsk", false},
                                     {"Rudo Test (Guest)", true},
                                     {"Bram Marsk", false},
                                     {"Rudo Test", true},
                                     {"Cy (You)", true}}))
        << "tiles inside tiles count; the lobby is left out";
    t.reader.end();
}

TEST(TreeReader, ReadsZoomListOnlyAndRosterOnlyWhenAListIsKnown) {
    TreePage z(TreeReader::zoom(), "Zoom Meeting");
    auto& p = z.rig.page;
    z.reader.begin();
    const CallSample empty = z.tick();
    EXPECT_EQ(empty.status, CallReaderStatus::reading) << "the window alone still reads";
    // No roster means that no list is known; a list without people gives an empty roster instead.
    EXPECT_EQ(empty.roster, std::nullopt);
    EXPECT_TRUE(empty.sources.empty());
    NodePtr list = p.list(p.web, "Participants list", "AXTable");
    // The mark that makes this the user's own row is on the second line, among other words in the
    // brackets.
    p.row(list, {"Korvu app", "(Host, me)"});
    p.row(list, {"Pell", "(Host)"});
    p.row(list, {"Rec", "Recording"});
    // With the 200 ms of the first tick this makes 5.2 s, past the five-second interval, so the
    // new list is found.
    z.rig.advance(5s);
    EXPECT_EQ(z.tick().roster, (People{{"Korvu app", true}, {"Pell", false}}));
    EXPECT_EQ(z.rig.pictures.lookupsAsked, 0u) << "no ring for Zoom";
    // The window leaves the application's list, the main window attribute fails and the element
    // itself is gone, so the reader has to report it lost.
    p.app->set("AXWindows", std::vector<platform::AXElement>{});
    p.app->fail("AXMainWindow");
    p.window->gone = true;
    EXPECT_EQ(z.tick().status, CallReaderStatus::lost);
}

// A browser filling in its tree shows a row before its text; the row count does not change.
TEST(TreeReader, RowsWithoutTextYetAreReadByTheTimedWalk) {
    TreePage z(TreeReader::zoom(), "Zoom Meeting");
    auto& p = z.rig.page;
    NodePtr list = p.list(p.web, "Participants list", "AXTable");
    NodePtr row = p.row(list, {});
    z.reader.begin();
    EXPECT_EQ(z.tick().roster, People{});
    // The text goes into the existing cell, so the list keeps its one child and only a timed walk
    // can notice.
    row->children()[0]->append(testing::text(z.rig.tree, "Pell"));
    // The ticks fall at 4.2 s and, after the next advance, at 5.4 s, on either side of the
    // five-second interval.
    z.rig.advance(4s);
    EXPECT_EQ(z.tick().roster, People{}) << "not due yet";
    z.rig.advance(1s);
    EXPECT_EQ(z.tick().roster, (People{{"Pell", false}}));
}

// Runs once with the entries directly in the captions region and once with a group between them.
TEST(TreeReader, FindsTheCaptionEntryListAndNamesChangedSpeakers) {
    for (bool wrapped : {false, true}) {
        TreePage t(TreeReader::teams(), "Meeting | Microsoft Teams");
        auto& p = t.rig.page;
        NodePtr region = p.group(p.web, "Live Captions");
        NodePtr entries = wrapped ? p.group(region) : region;
        NodePtr first = p.caption(entries, "Ann", "Hello");
        p.caption(entries, "Bo", "Hi");
        // A group with a single text has no speaker and words. It stands last here, so the reader
        // has to pass over it to reach Bo.
        NodePtr notAnEntry = p.group(entries);
        notAnEntry->append(testing::text(t.rig.tree, "alone"));
        t.reader.begin();
        const CallSample seeded = t.tick();
        // The first tick only takes note of the captions already there; they count as no change.
        EXPECT_EQ(seeded.caption, std::nullopt) << wrapped;
        EXPECT_EQ(seeded.sources, Strings{"captions"}) << wrapped;
        // Ann's words change, yet the name reported is that of the last entry.
        first->children()[1]->set("AXValue", std::string("Hello all"));
        EXPECT_EQ(t.tick().caption, "Bo") << "the speaker of the last entry, wrapped " << wrapped;
        // A change is reported by one tick only.
        EXPECT_EQ(t.tick().caption, std::nullopt);
        p.caption(entries, "Cy", "Yes");
        EXPECT_EQ(t.tick().caption, "Cy") << "read when it comes, wrapped " << wrapped;
        EXPECT_EQ(t.tick().caption, std::nullopt);
        // The oldest goes as a new one comes: the new entry's own speaker.
        entries->removeChild(first);
        // One entry out and one in leaves the number of children at four, so the count alone would
        // not show the new entry.
        p.caption(entries, "Dee", "Agreed");
        EXPECT_EQ(t.tick().caption, "Dee") << wrapped;
    }
}

TEST(TreeReader, RewalksEveryFiveSecondsWhileTeamsTilesAreMissing) {
    TreePage t(TreeReader::teams(), "Meeting | Microsoft Teams");
    auto& p = t.rig.page;
    NodePtr list = p.list(p.web, "Attendees", "AXOutline");
    p.row(list, {"Ann"});
    // With the list and the captions present, the tiles are the only thing still missing.
    p.group(p.web, "Live captions");
    t.reader.begin();
    t.tick();
    NodePtr stage = p.landmark(p.web);
    t.tile(stage, "Ann video", "Ann", {{0, 0}, {300, 200}});
    t.rig.advance(4s);
    EXPECT_EQ(t.tick().roster->size(), 1u);
    t.rig.advance(1s);
    EXPECT_EQ(t.tick().roster->size(), 2u) << "the timed walk found the tile";
    // With everything found no timed walk comes; a changed stage forces one.
    NodePtr late = p.group(p.web);
    // This tile lies outside the stage, so the stage's own children do not change and nothing
    // prompts a walk.
    t.tile(late, "Late video", "Late", {{0, 300}, {300, 200}});
    t.rig.advance(10s);
    EXPECT_EQ(t.tick().roster->size(), 2u) << "no timed walk with everything found";
    // The stage gains a child. The tick that meets the change still returns the old roster, and
    // the following one has walked again.
    t.tile(stage, "Bo video", "Bo", {{300, 0}, {300, 200}});
    EXPECT_EQ(t.tick().roster->size(), 2u) << "this tick reads what the last walk found";
    // Ann's tile, Ann's row and Bo's tile make three; the late tile outside the stage is still not
    // counted.
    EXPECT_EQ(t.tick().roster->size(), 3u);
}

TEST(TreeReader, StaticRules) {
    const auto& teams = TreeReader::teams();
    const auto& zoom = TreeReader::zoom();
    // Each text is tried with both word lists: "(Me)" marks the user for Zoom only and "(You)" for
    // Teams only. An Arabic comma splits the pieces too, and a closing bracket before an opening
    // one makes no group.
    struct Mark {
        const char* text;
        bool zoomMarked;
        bool teamsMarked;
    } marks[] = {
        {"Tavi (Me)", true, false},
        {"Pell (Host, me)", true, false},
        {"تافي (أنا)", true, false},
        {"Tavi (Host)", false, false},
        {"Tavi", false, false},
        {"Tavi (You)", false, true},
        {"Tavi [guest; you]", false, true},
        {"Ann (Host، أنت)", false, true},
        {"Tavi ) you (", false, false},
        {"  ", false, false},
    };
    for (const Mark& m : marks) {
        EXPECT_EQ(TreeReader::selfMarked(m.text, zoom.selfWords), m.zoomMarked) << m.text;
        EXPECT_EQ(TreeReader::selfMarked(m.text, teams.selfWords), m.teamsMarked) << m.text;
    }
    // Several trailing groups go one after another, a lone closing bracket stays, and a text that
    // is only a group becomes empty.
    struct Strip {
        const char* text;
        const char* stripped;
    } strips[] = {{"Rudo Test (Guest)", "Rudo Test"},
                  {" Ann (Guest) (Host) ", "Ann"},
                  {"Ann )", "Ann )"},
                  {"(Guest)", ""}};
    for (const Strip& s : strips)
        EXPECT_EQ(TreeReader::stripMarks(s.text), s.stripped) << s.text;
    // Zoom's selectors take no text of this form as a header, so such a row is not treated as the
    // start of a section.
    EXPECT_FALSE(TreeReader::isSectionHeader("In this meeting, 4 total", zoom));
    // "total" has to be a whole word, though more text may follow it, as in the roster test's "3
    // total Mute all".
    EXPECT_FALSE(TreeReader::isSectionHeader("4 totals", teams));
}

} // namespace
} // namespace korvu::call
