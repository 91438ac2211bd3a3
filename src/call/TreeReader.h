#pragma once

#include "call/AXReader.h"
#include "call/CallReaderPorts.h"
#include "call/CallReading.h"
#include "call/MeetHighlightCapture.h"
#include "call/MeetPixels.h"
#include "call/MeetReader.h"
#include "call/PageWalk.h"
#include "meetings/MeetingWindow.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// Reads a Microsoft Teams or Zoom meeting page: the roster from the participants list (its
// rows grouped under section headers, the lobby left out), for Teams also the video tiles with
// the user's own, the speaker of a changed live caption and the blue speaking ring. What
// differs between the pages is in the selectors.
class TreeReader final : public CallReading {
public:
    struct Selectors {
        std::string page;
        std::vector<std::string> participantsLabels; // compared exactly
        std::vector<std::string> captionsLabels;     // lower-case; empty: no captions to read
        std::optional<std::string> sectionHeaderPattern;
        std::vector<std::string> outsideSectionPrefixes;
        std::vector<std::string> selfMarkers;
        std::vector<std::string> selfWords; // lower-case, inside brackets
        std::vector<std::string> notPeopleSecondLines;
        std::optional<std::string> tileRole;
        std::optional<std::string> selfTilePrefix;
        std::optional<MeetPixels::Rules> tileHighlight;
    };
    static const Selectors& teams();
    static const Selectors& zoom();

    static constexpr std::array<std::string_view, 3> listRoles{"AXOutline", "AXList", "AXTable"};
    static constexpr std::size_t textsPerRow = 4;
    static constexpr std::size_t rowLimit = 128;
    static constexpr std::size_t tileLimit = 64;
    static constexpr std::size_t captionEntryLimit = 8;
    static constexpr int textsPerCaptionEntry = 16;
    static constexpr int subtreeDepthLimit = 12;
    static constexpr int stageVisitCap = 2000;
    static constexpr int entrySearchDepthLimit = 11;
    static constexpr int entrySearchCap = 2000;
    static constexpr std::chrono::seconds rewalkInterval = PageWalk::rewalkInterval;

    TreeReader(CallReaderPorts ports, const meetings::MeetingWindow& window, Selectors selectors);
    ~TreeReader() override;

    std::string page() const override { return selectors_.page; }
    std::string speakingSource() const override { return "captions"; }
    void begin() override;
    void end() override;
    CallSample tick() override;
    std::shared_ptr<void> switchHold() const override { return walk_.browserSwitch.hold(); }
    void walkAgain() override { walk_.cut(); }

    // A row's lines as a person; none for a row that is no person.
    static std::optional<CallPerson> person(const std::vector<std::string>& texts,
                                            const std::optional<std::string>& selfName,
                                            const Selectors& selectors);
    // Whether the last bracketed group holds one of `words` (pieces split at commas and
    // semicolons).
    static bool selfMarked(std::string_view text, const std::vector<std::string>& words);
    // Without trailing bracketed groups.
    static std::string stripMarks(std::string_view text);
    static bool isSectionHeader(std::string_view text, const Selectors& selectors);
    static bool isOutsideSection(std::string_view text, const Selectors& selectors);

private:
    bool walk();
    void readRows(const AXElement& list);
    void readStage(const AXElement& stage);
    std::optional<AXElement> entryList(const AXElement& region);
    std::optional<std::string> readCaption();

    PageWalk walk_;
    Selectors selectors_;
    std::optional<AXElement> captionsEntryList_;
    std::optional<AXElement> stage_;
    std::int64_t captionEntryCount_ = 0;
    std::int64_t stageChildCount_ = 0;
};

} // namespace korvu::call
