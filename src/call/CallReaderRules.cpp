/*
 * Checks the page readers' rules on fixed samples, using only their static functions, so it needs
 * no window, page or test framework. Each check goes through one local function that adds a
 * description to the result when the check does not hold, and later checks still run. Names and
 * sections come first, then the shape rules for Meet tiles, then the choice of captions. Many
 * samples come in pairs, one that must match and a near miss that must not, so loosening a rule
 * shows up as well as tightening it.
 */
#include "call/CallReaderRules.h"

#include "call/MeetReader.h"
#include "call/TreeReader.h"

#include <algorithm>
#include <numeric>

namespace korvu::call {

std::vector<std::string> callReaderRuleFailures() {
    std::vector<std::string> failures;
    const auto expect = [&](bool holds, std::string what) {
        if (!holds)
            failures.push_back(std::move(what));
    };
    const TreeReader::Selectors& teams = TreeReader::teams();
    const TreeReader::Selectors& zoom = TreeReader::zoom();

    // The mark may share its parentheses with a role, as in "(Host, me)", and may be in another
    // script. A role alone or a bare name is no mark.
    for (const auto& [text, marked] : {std::pair{"Tavi (Me)", true},
                                       {"Pell (Host, me)", true},
                                       {"تافي (أنا)", true},
                                       {"Tavi (Host)", false},
                                       {"Tavi", false}})
        expect(TreeReader::selfMarked(text, zoom.selfWords) == marked,
               std::string("zoom self mark: ") + text);
    // The words belong to each app: "(You)" marks the user in Teams, while Zoom's "(Me)" means
    // nothing there.
    expect(TreeReader::selfMarked("Tavi (You)", teams.selfWords), "teams self mark: Tavi (You)");
    expect(!TreeReader::selfMarked("Tavi (Me)", teams.selfWords), "teams self mark: Tavi (Me)");
    expect(TreeReader::isSectionHeader("In this meeting, 4 total Mute all", teams),
           "section header: in this meeting");
    expect(TreeReader::isSectionHeader("Waiting in lobby, 1 total", teams),
           "section header: lobby");
    // A guest's row also contains the word "Meeting" and commas, and must not be taken for a
    // header, or the guest would be missing from the roster.
    expect(!TreeReader::isSectionHeader("Rudo Test (Guest), Meeting guest, Unmuted", teams),
           "section header: a guest row");
    // Both headers start a section, but only the lobby's people count as outside the meeting.
    expect(TreeReader::isOutsideSection("Waiting in lobby, 1 total", teams), "outside: lobby");
    expect(!TreeReader::isOutsideSection("In this meeting, 4 total Mute all", teams),
           "outside: in this meeting");

    using People = std::vector<std::string>;
    // The second argument is the name on the user's own tile. It differs from the guest's, so the
    // guest is not the user.
    expect(TreeReader::person(People{"Rudo Test", "(Guest)", "Meeting guest"}, "Bram Marsk",
                              teams) == CallPerson{"Rudo Test", false},
           "person: a guest");
    expect(TreeReader::person(People{"Bram Marsk", "Organizer"}, "Bram Marsk", teams) ==
               CallPerson{"Bram Marsk", true},
           "person: the user by the tile name");
    // The tile name carries "(Guest)" and the row's name does not. They match only once the marks
    // are stripped, giving "Rudo Test" on both sides.
    const auto guest =
        TreeReader::person(People{"Rudo Test", "(Guest)"}, "Rudo Test (Guest)", teams);
    expect(guest && guest->isSelf, "person: the user by the stripped tile name");
    // One line saying "Presenting" is enough to make the row no person, although a name stands
    // before it.
    expect(!TreeReader::person(People{"Tavi", "Presenting"}, std::nullopt, teams),
           "person: a presentation");
    expect(!TreeReader::person(People{}, std::nullopt, teams), "person: no lines");
    // With no tile name to compare, the mark in the second line alone decides that this is the
    // user.
    expect(TreeReader::person(People{"Korvu app", "(Host, me)"}, std::nullopt, zoom) ==
               CallPerson{"Korvu app", true},
           "person: zoom self mark");
    const auto host = TreeReader::person(People{"Pell", "(Host)"}, std::nullopt, zoom);
    expect(host && !host->isSelf, "person: zoom host");
    expect(TreeReader::stripMarks("Rudo Test (Guest)") == "Rudo Test", "strip marks");
    expect(zoom.captionsLabels.empty(), "zoom has no captions");
    expect(std::find(teams.participantsLabels.begin(), teams.participantsLabels.end(), "People") ==
               teams.participantsLabels.end(),
           "teams participants labels");

    // One text without buttons is a tile at any depth. With buttons the depth decides: 0.95 and
    // 0.87 pass, 0.5 or an unknown depth does not. No text or two texts are refused.
    struct TileCase {
        int texts, buttons;
        std::optional<double> depth;
        bool tile;
    };
    for (const TileCase& c :
         {TileCase{1, 0, std::nullopt, true}, TileCase{1, 1, 0.95, true},
          TileCase{1, 2, 0.87, true}, TileCase{1, 1, 0.5, false},
          TileCase{1, 1, std::nullopt, false}, TileCase{0, 3, std::nullopt, false},
          TileCase{2, 0, std::nullopt, false}})
        expect(MeetReader::isTile(c.texts, c.buttons, c.depth) == c.tile,
               "is tile: " + std::to_string(c.texts) + ", " + std::to_string(c.buttons));
    // Case and surrounding spaces do not matter, but the parentheses do: a team with the word in
    // its name is still a participant.
    for (const auto& [name, presentation] : {std::pair{"Commit (Presentation)", true},
                                             {" Commit (presentation) ", true},
                                             {"Commit", false},
                                             {"Presentation Team", false}})
        expect(MeetReader::isPresentation(name) == presentation,
               std::string("is presentation: ") + name);

    using platform::Rect;
    // A tile counts as folded when a button covers it entirely. The 32 by 32 button lies inside
    // the 137 by 105 tile and covers only a corner of it.
    const Rect tile{{2382, 1207}, {137, 105}};
    expect(MeetReader::isFolded(tile, {tile}), "folded: a button over the whole tile");
    expect(!MeetReader::isFolded(tile, {Rect{{2480, 1215}, {32, 32}}}), "folded: a small button");
    expect(!MeetReader::isFolded(Rect{{2382, 1320}, {282, 125}}, {Rect{{2606, 1387}, {45, 45}}}),
           "folded: a wide tile");
    expect(!MeetReader::isFolded(tile, {}), "folded: no buttons");
    // An empty tile is never folded, even when a button is given.
    expect(!MeetReader::isFolded(Rect{}, {tile}), "folded: no tile");

    // Of the entries 0 to 26 the last eight, 19 to 26, must remain in their order. A shorter list
    // is returned whole.
    std::vector<int> numbers(27);
    std::iota(numbers.begin(), numbers.end(), 0);
    std::vector<int> newest(8);
    std::iota(newest.begin(), newest.end(), 19);
    expect(MeetReader::newestCaptionEntries(numbers) == newest, "newest caption entries");
    expect(MeetReader::newestCaptionEntries(std::vector<int>{0, 1}) == std::vector<int>{0, 1},
           "newest caption entries of two");
    return failures;
}

} // namespace korvu::call
