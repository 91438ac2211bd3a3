#include "call/MeetReader.h"

#include "core/text/Text.h"

#include <algorithm>
#include <utility>

namespace korvu::call {

namespace S = MeetSelectors;

CallSample lostSample() {
    return CallSample{CallReaderStatus::lost, std::nullopt, std::nullopt,
                      std::nullopt,           std::nullopt, {}};
}

CallSample readingSample(std::optional<std::vector<CallPerson>> roster,
                         std::optional<std::vector<std::string>> speaking, bool captionsShown,
                         std::optional<std::string> caption) {
    CallSample sample;
    sample.status = CallReaderStatus::reading;
    sample.roster = std::move(roster);
    if (speaking) {
        sample.speakingSource = std::string(MeetReader::pixelsSource);
        sample.sources.emplace_back(MeetReader::pixelsSource);
    }
    sample.speaking = std::move(speaking);
    if (captionsShown)
        sample.sources.emplace_back("captions");
    sample.caption = std::move(caption);
    return sample;
}

std::vector<std::string> labelsOf(AccessibilityElements& ax, const std::vector<AXElement>& texts,
                                  bool& missing) {
    std::vector<std::string> labels;
    for (const AXElement& text : texts) {
        if (auto label = AXReader::label(ax, text))
            labels.push_back(std::move(*label));
        else
            missing = true;
    }
    return labels;
}

std::optional<std::vector<std::vector<std::string>>>
captionEntryTexts(AccessibilityElements& ax, const std::vector<AXElement>& children) {
    // Enough children for the newest entries when each is two elements.
    const std::size_t first = children.size() - std::min(children.size(), 2 * S::captionEntryLimit);
    std::vector<std::vector<std::string>> read;
    for (std::size_t i = first; i < children.size(); ++i)
        read.push_back(AXReader::descendantTexts(ax, children[i], S::staticTextRole,
                                                 S::textsPerCaptionEntry, 0));
    std::vector<std::vector<std::string>> entries;
    // A run of one-text elements is speaker, words, speaker, words...; one that starts before
    // the children read is taken to start at the first child. A run of odd length is a page
    // half way through adding or dropping an entry: its pairs cannot be told, so it is read
    // again on the next tick rather than taking words for a speaker.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i].size() != 1) {
            entries.push_back(std::move(read[i]));
            runStart = first + i + 1;
            continue;
        }
        const bool runEnds = i + 1 == read.size() || read[i + 1].size() != 1;
        if (runEnds && (first + i + 1 - runStart) % 2 != 0)
            return std::nullopt;
        if ((first + i - runStart) % 2 == 0) {
            std::vector<std::string> entry = std::move(read[i]);
            entry.push_back(std::move(read[i + 1].front()));
            entries.push_back(std::move(entry));
            ++i;
        }
        // Words whose speaker is older than the children read are left out.
    }
    return MeetReader::newestCaptionEntries(entries);
}

MeetReader::MeetReader(CallReaderPorts ports, const meetings::MeetingWindow& window)
    : walk_(ports, window) {}

MeetReader::~MeetReader() = default;

void MeetReader::begin() {
    walk_.begin(MeetPixels::defaultRules());
}

void MeetReader::end() {
    walk_.end();
}

bool MeetReader::isTile(int texts, int buttons, std::optional<double> nameDepth) {
    if (texts != 1)
        return false;
    return buttons == 0 || (nameDepth && *nameDepth >= S::nameBarTop && *nameDepth <= 1);
}

bool MeetReader::isFolded(const platform::Rect& tile, const std::vector<platform::Rect>& buttons) {
    const double area = tile.width() * tile.height();
    if (!(area > 0))
        return false;
    for (const platform::Rect& button : buttons) {
        const double w =
            std::min(tile.maxX(), button.maxX()) - std::max(tile.minX(), button.minX());
        const double h =
            std::min(tile.maxY(), button.maxY()) - std::max(tile.minY(), button.minY());
        if (w > 0 && h > 0 && w * h >= S::foldedTileButtonShare * area)
            return true;
    }
    return false;
}

bool MeetReader::isPresentation(std::string_view name) {
    const std::string lower = Text::lowercased(Text::trimmingWhitespaceAndNewlines(name));
    return std::any_of(
        S::presentationTileSuffixes.begin(), S::presentationTileSuffixes.end(),
        [&](std::string_view suffix) { return lower.ends_with(Text::lowercased(suffix)); });
}

CallSample MeetReader::tick() {
    const auto now = walk_.ports.clock.monotonicNow();
    walk_.startTick();
    const bool walkNow = walk_.due(walk_.tiles.empty() || !walk_.captionsRegion, now);
    if (walkNow && !walk()) {
        walk_.browserSwitch.noteNoWindow(now);
        return lostSample();
    }
    if (!mainLandmark_ || !AXReader::string(walk_.ax, *mainLandmark_, "AXRole")) {
        walk_.needsWalk = true;
        return lostSample();
    }

    std::vector<CallPerson> people;
    std::vector<MeetPixels::Tile> ringTiles;
    bool labelMissing = false;
    for (const PageWalk::Tile& tile : walk_.tiles) {
        std::optional<std::string> label = AXReader::label(walk_.ax, tile.label);
        if (!label) {
            labelMissing = true;
            continue;
        }
        if (isPresentation(*label))
            continue;
        people.push_back({*label, S::contains(S::selfLabels, *label)});
        if (auto frame = AXReader::frame(walk_.ax, tile.element))
            ringTiles.push_back({*label, *frame});
    }
    for (const PageWalk::Row& row : walk_.rows) {
        const std::vector<std::string> labels = labelsOf(walk_.ax, row.texts, labelMissing);
        if (labels.empty() || labels.front().empty())
            continue;
        bool isSelf = false;
        if (labels.size() >= 2) {
            if (std::any_of(labels.begin() + 1, labels.end(), [](const std::string& line) {
                    return S::contains(S::notPeopleSecondLines, line);
                }))
                continue;
            isSelf = std::any_of(labels.begin() + 1, labels.end(), [](const std::string& line) {
                return S::contains(S::selfMarkers, line);
            });
        }
        const std::string& name = labels.front();
        if (!isSelf)
            isSelf = S::contains(S::selfLabels, name) ||
                     std::any_of(S::selfSuffixes.begin(), S::selfSuffixes.end(),
                                 [&](std::string_view suffix) { return name.ends_with(suffix); });
        people.push_back({name, isSelf});
    }

    if (labelMissing || walk_.countsChanged({{&mainLandmark_, landmarkChildCount_},
                                             {&walk_.participantsList, walk_.listChildCount},
                                             {&walk_.captionsRegion, walk_.captionChildCount}}))
        walk_.needsWalk = true;

    std::optional<std::string> caption = readCaption();

    std::optional<std::vector<std::string>> speaking;
    const bool ringUsable = walk_.highlight && !ringTiles.empty() && walk_.window &&
                            !(peopleFolded_ && ringTiles.size() < 2);
    if (ringUsable) {
        if (auto window = AXReader::frame(walk_.ax, *walk_.window)) {
            walk_.highlight->request(ringTiles, *window, now);
            speaking = walk_.highlight->lit(now);
        }
    }

    return readingSample(std::move(people), std::move(speaking), walk_.captionsRegion.has_value(),
                         std::move(caption));
}

bool MeetReader::walk() {
    walk_.startWalk();
    mainLandmark_.reset();
    peopleFolded_ = false;

    std::optional<AXElement> window =
        AXReader::window(walk_.ax, walk_.application, walk_.windowTitle);
    if (!window)
        return false;
    walk_.window = window;
    std::optional<AXElement> landmark, list, captions;
    int visited = 0;
    AXReader::walk(
        walk_.ax, *window, 0, S::walkDepthLimit, visited, S::walkNodeLimit,
        [&](const AXElement& element, const std::string& role) {
            if (!landmark && role == S::groupRole) {
                if (AXReader::string(walk_.ax, element, "AXSubrole") == S::mainLandmarkSubrole) {
                    landmark = element;
                    return;
                }
            }
            const bool wantList = !list && role == S::listRole;
            if (!wantList && captions)
                return; // nothing left that this element could be
            const std::vector<std::string> marks = AXReader::marks(walk_.ax, element);
            const auto anyIn = [&](const auto& labels) {
                return std::any_of(marks.begin(), marks.end(),
                                   [&](const std::string& m) { return S::contains(labels, m); });
            };
            if (wantList && anyIn(S::participantsLabels)) {
                list = element;
                return;
            }
            if (!captions && anyIn(S::captionsLabels) && role != S::buttonRole)
                captions = element;
        });
    if (!landmark)
        return false;

    mainLandmark_ = landmark;
    const std::vector<AXElement> stage = AXReader::children(walk_.ax, *landmark);
    landmarkChildCount_ = static_cast<std::int64_t>(stage.size());
    for (const AXElement& child : stage) {
        if (walk_.tiles.size() >= S::tileLimit)
            break;
        const auto size = walk_.ax.attribute(child, "AXSize");
        const auto* tileSize = size ? std::get_if<platform::Size>(&*size) : nullptr;
        if (!tileSize || tileSize->width < S::minimumTileWidth ||
            tileSize->height < S::minimumTileHeight)
            continue;
        AXReader::Found found = AXReader::descendantElements(
            walk_.ax, child, S::staticTextRole, S::buttonRole, S::subtreeDepthLimit, 0);
        std::optional<platform::Rect> childFrame;
        if (!found.buttons.empty()) {
            childFrame = AXReader::frame(walk_.ax, child);
            if (childFrame) {
                std::vector<platform::Rect> buttons;
                for (const AXElement& button : found.buttons)
                    if (auto frame = AXReader::frame(walk_.ax, button))
                        buttons.push_back(*frame);
                if (isFolded(*childFrame, buttons)) {
                    peopleFolded_ = true;
                    continue;
                }
            }
        }
        std::optional<double> nameDepth;
        if (found.texts.size() == 1 && !found.buttons.empty() && childFrame &&
            childFrame->height() != 0)
            if (auto text = AXReader::frame(walk_.ax, found.texts.front()))
                nameDepth = (text->midY() - childFrame->minY()) / childFrame->height();
        if (isTile(static_cast<int>(found.texts.size()), static_cast<int>(found.buttons.size()),
                   nameDepth))
            walk_.tiles.push_back({child, found.texts.front()});
    }

    if (list) {
        walk_.participantsList = list;
        std::vector<AXElement> rows = AXReader::children(walk_.ax, *list);
        walk_.listChildCount = static_cast<std::int64_t>(rows.size());
        if (rows.size() > S::rowLimit)
            rows.resize(S::rowLimit);
        for (const AXElement& row : rows) {
            AXReader::Found found = AXReader::descendantElements(
                walk_.ax, row, S::staticTextRole, std::nullopt, S::subtreeDepthLimit, 0);
            if (found.texts.size() > S::textsPerRow)
                found.texts.resize(S::textsPerRow);
            walk_.rows.push_back({std::move(found.texts)});
        }
    }

    if (captions) {
        walk_.captionsRegion = captions;
        walk_.captionChildCount = walk_.childCount(*captions);
        walk_.captionsFound();
    }
    walk_.needsWalk = false;
    return true;
}

std::optional<std::string> MeetReader::readCaption() {
    // The region's children as they are now: entries kept from the walk go stale when the page
    // drops its oldest while adding one, and a browser's text pieces when words are added.
    if (!walk_.captionsRegion)
        return walk_.caption.read({});
    auto entries = captionEntryTexts(walk_.ax, AXReader::children(walk_.ax, *walk_.captionsRegion));
    return entries ? walk_.caption.read(*entries) : std::nullopt;
}

} // namespace korvu::call
