/*
 * Reads the people, the speaking ring and the caption speaker from a call page described by a
 * table of labels and roles. A tick walks the window when that is due and otherwise rereads the
 * elements the last walk left behind. Tiles come before rows, since the user's own tile gives the
 * name by which a row can be recognised as the user's. Changed child counts and unreadable labels
 * ask for a walk on the next tick, while the current sample is still built from what could be
 * read.
 */
#include "call/TreeReader.h"

#include "call/MeetSelectors.h"
#include "core/text/Regex.h"
#include "core/text/Text.h"

#include <algorithm>
#include <utility>

namespace korvu::call {

namespace S = MeetSelectors;

const TreeReader::Selectors& TreeReader::teams() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The captions label is in lower case because the walk lowercases a mark before comparing it.
    static const Selectors selectors{
        .page = "teams",
        .participantsLabels = {"Attendees"},
        .captionsLabels = {"live captions"},
        .sectionHeaderPattern = R"(\b\d+ total\b)",
        .outsideSectionPrefixes = {"Waiting in lobby"},
        .selfMarkers = {"(You)", "(أنت)"},
        .selfWords = {"you", "أنت"},
        .notPeopleSecondLines = {"Presentation", "Presenting", "Screen sharing", "Sharing",
                                 "عرض تقديمي", "مشاركة الشاشة"},
        .tileRole = "AXMenuItem",
        .selfTilePrefix = "Myself video",
        .tileHighlight = MeetPixels::teamsRules(),
    };
    return selectors;
}

const TreeReader::Selectors& TreeReader::zoom() {
    // Without a tile role no stage is looked for, and with no captions labels a missing region
    // does not call for timed walks, so people come from the participants list alone.
    static const Selectors selectors{
        .page = "zoom",
        .participantsLabels = {"Participants list"},
        .captionsLabels = {},
        .sectionHeaderPattern = std::nullopt,
        .outsideSectionPrefixes = {},
        .selfMarkers = {"(Me)", "(me)", "(أنا)"},
        .selfWords = {"me", "أنا"},
        .notPeopleSecondLines = {"Presentation", "Screen sharing", "Recording", "عرض تقديمي",
                                 "التسجيل"},
        .tileRole = std::nullopt,
        .selfTilePrefix = std::nullopt,
        .tileHighlight = std::nullopt,
    };
    return selectors;
}

TreeReader::TreeReader(CallReaderPorts ports, const meetings::MeetingWindow& window,
                       Selectors selectors)
    : walk_(ports, window), selectors_(std::move(selectors)) {}

TreeReader::~TreeReader() = default;

void TreeReader::begin() {
    walk_.begin(selectors_.tileHighlight);
}

void TreeReader::end() {
    walk_.end();
}

// Looks at the last brackets and splits their inside at commas and semicolons. "Ann (Guest, You)"
// gives "guest" and "you", and the second matches; "Ann (You) (Guest)" does not match, nor does a
// bare "You". The words have to be in lower case.
bool TreeReader::selfMarked(std::string_view text, const std::vector<std::string>& words) {
    const std::string trimmed = Text::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty())
        return false;
    const std::size_t open = trimmed.find_last_of("([{");
    const std::size_t close = trimmed.find_last_of(")]}");
    if (open == std::string::npos || close == std::string::npos || open >= close)
        return false;
    const std::string_view inside = std::string_view(trimmed).substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= inside.size()) {
        std::size_t end = inside.size();
        std::size_t width = 0;
        for (std::size_t i = start; i < inside.size(); ++i) {
            if (inside[i] == ',' || inside[i] == ';') {
                end = i, width = 1;
                break;
            }
            // The Arabic comma takes more than one byte, so its width comes from the literal.
            if (inside.substr(i).starts_with("،")) {
                end = i, width = std::string_view("،").size();
                break;
            }
        }
        const std::string piece =
            Text::lowercased(Text::trimmingWhitespace(inside.substr(start, end - start)));
        if (!piece.empty() && std::find(words.begin(), words.end(), piece) != words.end())
            return true;
        if (width == 0)
            break;
        start = end + width;
    }
    return false;
}

// "Ann (Guest) (You)" becomes "Ann (Guest)" and then "Ann". A closing bracket with no opening one
// ends the loop and stays, as there is nothing to cut back to.
std::string TreeReader::stripMarks(std::string_view text) {
    std::string stripped = Text::trimmingWhitespaceAndNewlines(text);
    while (stripped.ends_with(")")) {
        const std::size_t open = stripped.rfind('(');
        if (open == std::string::npos)
            break;
        stripped = Text::trimmingWhitespaceAndNewlines(std::string_view(stripped).substr(0, open));
    }
    return stripped;
}

bool TreeReader::isSectionHeader(std::string_view text, const Selectors& selectors) {
    if (!selectors.sectionHeaderPattern)
        return false;
    return Regex(*selectors.sectionHeaderPattern).contains(text);
}

bool TreeReader::isOutsideSection(std::string_view text, const Selectors& selectors) {
    return std::any_of(selectors.outsideSectionPrefixes.begin(),
                       selectors.outsideSectionPrefixes.end(),
                       [&](const std::string& prefix) { return text.starts_with(prefix); });
}

std::optional<CallPerson> TreeReader::person(const std::vector<std::string>& texts,
                                             const std::optional<std::string>& selfName,
                                             const Selectors& selectors) {
    if (texts.empty() || texts.front().empty())
        return std::nullopt;
    const std::string& name = texts.front();
    const auto in = [](const std::vector<std::string>& set, const std::string& text) {
        return std::find(set.begin(), set.end(), text) != set.end();
    };
    bool isSelf = false;
    // Goes through the later texts before any test for the user, so {"Ann", "(You)",
    // "Presentation"} is a shared screen and no person.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        if (in(selectors.notPeopleSecondLines, texts[i]))
            return std::nullopt;
    }
    for (std::size_t i = 1; i < texts.size() && !isSelf; ++i)
        isSelf = in(selectors.selfMarkers, texts[i]) || selfMarked(texts[i], selectors.selfWords);
    // The tile's name is the last resort, used when no text of the row carries a mark. Both names
    // lose their bracketed endings first, so "Ann (Guest)" on the tile fits "Ann" in the list.
    if (!isSelf) {
        if (in(selectors.selfMarkers, name) || selfMarked(name, selectors.selfWords))
            isSelf = true;
        else if (selfName)
            isSelf = stripMarks(*selfName) == stripMarks(name);
    }
    return CallPerson{name, isSelf};
}

CallSample TreeReader::tick() {
    const auto now = walk_.ports.clock.monotonicNow();
    walk_.startTick();
    const bool tilesMissing = selectors_.tileRole && walk_.tiles.empty();
    // Rows with no text yet (a browser still filling in its tree) are read again in time: their
    // count may never change.
    const bool rowsUnread =
        walk_.participantsList && walk_.rows.empty() && walk_.listChildCount > 0;
    // While one of these parts is missing, a walk is due five seconds after the last one even if
    // nothing asked for it. With all of them found, only `needsWalk` brings a walk.
    const bool timedDue = !walk_.participantsList || tilesMissing || rowsUnread ||
                          (!walk_.captionsRegion && !selectors_.captionsLabels.empty());
    if (walk_.due(timedDue, now) && !walk()) {
        walk_.browserSwitch.noteNoWindow(now);
        return lostSample();
    }
    // Also catches the tick after a timed walk that failed: it left no window and `needsWalk`
    // unset, so this asks for another. An unreadable role means the window no longer answers.
    if (!walk_.window || !AXReader::string(walk_.ax, *walk_.window, "AXRole")) {
        walk_.needsWalk = true;
        return lostSample();
    }

    std::vector<CallPerson> people;
    std::vector<MeetPixels::Tile> ringTiles;
    std::optional<std::string> selfName;
    bool labelMissing = false;
    for (const PageWalk::Tile& tile : walk_.tiles) {
        std::optional<std::string> name = AXReader::label(walk_.ax, tile.label);
        if (!name) {
            labelMissing = true;
            continue;
        }
        // The prefix is sought in the tile's own label, while the name comes from the text inside
        // it.
        const bool isSelf =
            selectors_.selfTilePrefix && AXReader::label(walk_.ax, tile.element)
                                             .value_or("")
                                             .starts_with(*selectors_.selfTilePrefix);
        if (isSelf)
            selfName = *name;
        people.push_back({*name, isSelf});
        if (walk_.highlight)
            if (auto frame = AXReader::frame(walk_.ax, tile.element))
                ringTiles.push_back({*name, *frame});
    }
    for (const PageWalk::Row& row : walk_.rows) {
        if (auto found = person(labelsOf(walk_.ax, row.texts, labelMissing), selfName, selectors_))
            people.push_back(std::move(*found));
    }

    // A missing label already asks for a walk, so the child counts are then not read.
    if (labelMissing || walk_.countsChanged({{&walk_.participantsList, walk_.listChildCount},
                                             {&walk_.captionsRegion, walk_.captionChildCount},
                                             {&captionsEntryList_, captionEntryCount_},
                                             {&stage_, stageChildCount_}}))
        walk_.needsWalk = true;

    // Read even when a walk was just asked for, so a new entry can name its speaker on this tick
    // and not on the next.
    std::optional<std::string> caption = readCaption();

    std::optional<std::vector<std::string>> speaking;
    if (walk_.highlight && !ringTiles.empty()) {
        if (auto window = AXReader::frame(walk_.ax, *walk_.window)) {
            walk_.highlight->request(ringTiles, *window, now);
            speaking = walk_.highlight->lit(now);
        }
    }

    // No list and no tiles means the people are unknown, which is kept distinct from an empty
    // roster.
    std::optional<std::vector<CallPerson>> roster;
    if (walk_.participantsList || !walk_.tiles.empty())
        roster = std::move(people);
    return readingSample(std::move(roster), std::move(speaking), walk_.captionsRegion.has_value(),
                         std::move(caption));
}

// Forgets the old finds, goes once through the window noting the first stage, list and captions
// region, and then reads each in turn. Returning early when there is no window leaves `needsWalk`
// as it was, so a walk that was asked for is tried again on the next tick.
bool TreeReader::walk() {
    walk_.startWalk();
    captionsEntryList_.reset();
    stage_.reset();

    std::optional<AXElement> window =
        AXReader::window(walk_.ax, walk_.application, walk_.windowTitle);
    if (!window)
        return false;
    walk_.window = window;
    std::optional<AXElement> list, captions, stage;
    int visited = 0;
    AXReader::walk(
        walk_.ax, *window, 0, S::walkDepthLimit, visited, S::walkNodeLimit,
        [&](const AXElement& element, const std::string& role) {
            if (role == S::buttonRole || role == S::staticTextRole)
                return;
            if (selectors_.tileRole && !stage && role == S::groupRole &&
                AXReader::string(walk_.ax, element, "AXSubrole") == S::mainLandmarkSubrole)
                stage = element;
            const bool wantList = !list && S::contains(listRoles, role);
            const bool wantCaptions = !captions && !selectors_.captionsLabels.empty();
            if (!wantList && !wantCaptions)
                return;
            const std::vector<std::string> marks = AXReader::marks(walk_.ax, element);
            if (wantList && std::any_of(marks.begin(), marks.end(), [&](const std::string& m) {
                    return S::contains(selectors_.participantsLabels, m);
                })) {
                list = element;
                return;
            }
            // Lowercased here, unlike the participants labels above, which have to match in case.
            if (wantCaptions && std::any_of(marks.begin(), marks.end(), [&](const std::string& m) {
                    return S::contains(selectors_.captionsLabels, Text::lowercased(m));
                }))
                captions = element;
        });

    if (list) {
        walk_.participantsList = list;
        readRows(*list);
    }
    if (stage && selectors_.tileRole) {
        stage_ = stage;
        stageChildCount_ = walk_.childCount(*stage);
        readStage(*stage);
    }
    if (captions) {
        walk_.captionsRegion = captions;
        walk_.captionChildCount = walk_.childCount(*captions);
        // The region alone makes captions count as shown in the sample; seeding waits until a list
        // of entries is found inside it.
        if (auto entries = entryList(*captions)) {
            captionsEntryList_ = entries;
            captionEntryCount_ = walk_.childCount(*entries);
            walk_.captionsFound();
        }
    }
    walk_.needsWalk = false;
    return true;
}

void TreeReader::readRows(const AXElement& list) {
    std::vector<AXElement> rows = AXReader::children(walk_.ax, list);
    // Taken before the cut to `rowLimit`, because the ticks compare it with the full child count;
    // the shortened number would differ on every tick and keep the walks going.
    walk_.listChildCount = static_cast<std::int64_t>(rows.size());
    if (rows.size() > rowLimit)
        rows.resize(rowLimit);
    // Holds from one header to the next: after "Waiting in lobby, 2 total" the rows are skipped
    // until a header with another start.
    bool outside = false;
    for (const AXElement& row : rows) {
        std::optional<std::string> label = AXReader::label(walk_.ax, row);
        if (!label) {
            std::vector<AXElement> kids = AXReader::children(walk_.ax, row);
            // A label is taken from below only through single children, so a row with several
            // children is not searched for a header.
            if (kids.size() == 1) {
                label = AXReader::label(walk_.ax, kids.front());
                if (!label) {
                    std::vector<AXElement> grandchildren =
                        AXReader::children(walk_.ax, kids.front());
                    if (grandchildren.size() == 1)
                        label = AXReader::label(walk_.ax, grandchildren.front());
                }
            }
        }
        if (label && selectors_.sectionHeaderPattern && isSectionHeader(*label, selectors_)) {
            outside = isOutsideSection(*label, selectors_);
            continue;
        }
        if (outside)
            continue;
        AXReader::Found found = AXReader::descendantElements(walk_.ax, row, S::staticTextRole,
                                                             std::nullopt, subtreeDepthLimit, 0);
        PageWalk::Row kept;
        for (const AXElement& text : found.texts) {
            if (kept.texts.size() == textsPerRow)
                break;
            // A text without a label is dropped now; kept, it would count as missing while it
            // stays unlabelled and ask for a walk each time.
            if (AXReader::label(walk_.ax, text))
                kept.texts.push_back(text);
        }
        // If no row has text, `rows` stays empty beside a count above zero, which is how tick
        // knows to read the list again in time.
        if (!kept.texts.empty())
            walk_.rows.push_back(std::move(kept));
    }
}

void TreeReader::readStage(const AXElement& stage) {
    int visited = 0;
    AXReader::walk(walk_.ax, stage, 0, subtreeDepthLimit, visited, stageVisitCap,
                   [&](const AXElement& element, const std::string& role) {
                       // The role can be read through `*` because walk calls this only when there
                       // is one. At the limit the traversal goes on but adds no more tiles.
                       if (role != *selectors_.tileRole || walk_.tiles.size() >= tileLimit)
                           return;
                       AXReader::Found found =
                           AXReader::descendantElements(walk_.ax, element, S::staticTextRole,
                                                        std::nullopt, subtreeDepthLimit, 0);
                       for (const AXElement& text : found.texts) {
                           if (AXReader::label(walk_.ax, text)) {
                               walk_.tiles.push_back({element, text});
                               return;
                           }
                       }
                   });
}

namespace {

// Speaker and words stand as the first two texts directly under an entry; the size check comes
// first because both are indexed.
bool looksLikeEntry(AccessibilityElements& ax, const std::vector<AXElement>& children) {
    return children.size() > 1 &&
           AXReader::string(ax, children[0], "AXRole") == S::staticTextRole &&
           AXReader::string(ax, children[1], "AXRole") == S::staticTextRole;
}

// Sets `result` after the children were searched, so a node holding entries replaces a list found
// deeper inside it, and a later one replaces an earlier. A node with a single child is not taken,
// even if that child is an entry. `searched` is shared by the whole recursion, so the cap bounds
// the total and not one branch.
void searchEntries(AccessibilityElements& ax, const AXElement& node, int depth, int& searched,
                   std::optional<AXElement>& result) {
    if (depth > TreeReader::entrySearchDepthLimit || searched >= TreeReader::entrySearchCap)
        return;
    ++searched;
    const std::vector<AXElement> children = AXReader::children(ax, node);
    bool hasEntry = false;
    for (const AXElement& child : children) {
        if (looksLikeEntry(ax, AXReader::children(ax, child)))
            hasEntry = true;
        else
            searchEntries(ax, child, depth + 1, searched, result);
    }
    if (hasEntry && children.size() > 1)
        result = node;
}

} // namespace

std::optional<AXElement> TreeReader::entryList(const AXElement& region) {
    std::optional<AXElement> result;
    int searched = 0;
    searchEntries(walk_.ax, region, 0, searched, result);
    return result;
}

std::optional<std::string> TreeReader::readCaption() {
    // The entry list's children as they are now, as for the Google Meet reader: entries kept
    // from the walk go stale when the oldest goes as a new one comes.
    std::vector<std::vector<std::string>> texts;
    // With no list an empty reading is passed on, which clears the remembered text and lines.
    if (!captionsEntryList_)
        return walk_.caption.read(texts);
    // The limit applies before the filter: with ten children the last eight are looked at, and
    // those not shaped like an entry fall out.
    for (const AXElement& entry :
         MeetReader::newestCaptionEntries(AXReader::children(walk_.ax, *captionsEntryList_)))
        if (looksLikeEntry(walk_.ax, AXReader::children(walk_.ax, entry)))
            texts.push_back(AXReader::descendantTexts(walk_.ax, entry, S::staticTextRole,
                                                      textsPerCaptionEntry, 0));
    return walk_.caption.read(texts);
}

} // namespace korvu::call
