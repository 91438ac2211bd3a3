#pragma once

#include "call/AXReader.h"
#include "call/CallReaderPorts.h"
#include "call/MeetHighlightCapture.h"
#include "call/MeetPixels.h"
#include "meetings/MeetingWindow.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvu::call {

// The caption text of the newest entries and its speaker, shared by the page readers: the
// first reading after captions appear only records what is shown; later a changed text names
// the first text of the last entry that has any, unless the change only took entries away.
struct CaptionState {
    std::optional<std::string> lastText;
    std::vector<std::string> lastLines; // the entries' lines of the last reading
    bool needsSeed = false;
    bool shown = false; // the last walk found the captions

    std::optional<std::string> read(const std::vector<std::vector<std::string>>& entryTexts);
};

// What a page reader keeps of a meeting page between its ticks, and the steps of keeping it
// that the readers share: a walk finds the window, the people's tiles and rows and the
// captions; the ticks in between read only those, and a changed child count or a cut tick
// asks for a new walk. Holds the browser's switch for the reader.
struct PageWalk {
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds rewalkInterval{5};

    struct Tile {
        AXElement element;
        AXElement label;
    };
    struct Row {
        std::vector<AXElement> texts;
    };
    // An element found by the walk and its child count then.
    using Counted = std::pair<const std::optional<AXElement>*, std::int64_t>;

    PageWalk(CallReaderPorts ports, const meetings::MeetingWindow& window);

    // The reader's begin and end: the speaking ring's capture with `ring` (none: no ring), and
    // the browser's switch.
    void begin(const std::optional<MeetPixels::Rules>& ring);
    void end();
    // A tick begins: what it makes of the captions is kept only if it is not cut.
    void startTick() { captionAtTick_ = caption; }
    // The last tick was cut short: the page is walked again, and the captions read as before it.
    void cut();
    // Whether to walk now: asked for, or `timed` and the last walk is `rewalkInterval` old.
    bool due(bool timed, Time now) const;
    // A walk begins: what the last one found is forgotten.
    void startWalk();
    // The walk found the captions; the first reading after they appear only seeds.
    void captionsFound();
    std::int64_t childCount(const AXElement& element);
    // Whether any of the found elements' child counts changed since the walk (read in order,
    // up to the first changed).
    bool countsChanged(std::initializer_list<Counted> counted);

    CallReaderPorts ports;
    AccessibilityElements& ax;
    std::string windowTitle;
    std::uint32_t windowId;
    AXElement application;
    std::optional<AXElement> window;
    std::optional<AXElement> participantsList;
    std::optional<AXElement> captionsRegion;
    std::vector<Tile> tiles;
    std::vector<Row> rows;
    std::int64_t listChildCount = 0;
    std::int64_t captionChildCount = 0;
    CaptionState caption;
    std::unique_ptr<MeetHighlightCapture> highlight;
    bool needsWalk = true;
    std::optional<Time> lastWalkAt;
    BrowserSwitch browserSwitch;

private:
    CaptionState captionAtTick_;
    bool captionsWereShown_ = false;
};

} // namespace korvu::call
