/*
 * Keeps what a reader found on a page between ticks, decides when to look for it again and turns
 * caption readings into a speaker. A reader calls startTick before reading captions and startWalk
 * before a walk, then captionsFound if the walk meets them, which may turn the next caption
 * reading into a seed. Cutting a tick puts the captions back to the copy taken at its start and
 * asks for a new walk.
 */
#include "call/PageWalk.h"

#include "core/text/Text.h"

#include <algorithm>

namespace korvu::call {

std::optional<std::string>
CaptionState::read(const std::vector<std::vector<std::string>>& entryTexts) {
    std::string text;
    std::optional<std::string> candidate;
    std::vector<std::string> lines;
    for (const std::vector<std::string>& texts : entryTexts) {
        if (texts.empty())
            continue;
        if (candidate)
            text += '\n';
        std::string line;
        for (std::size_t i = 0; i < texts.size(); ++i)
            line += (i ? " " : "") + texts[i];
        text += line;
        lines.push_back(std::move(line));
        candidate = texts.front();
    }
    // Stored before the early returns, so a seeding or empty reading also becomes what the next
    // one is compared with.
    std::vector<std::string> before = std::exchange(lastLines, lines);
    if (needsSeed) {
        needsSeed = false;
        lastText = text.empty() ? std::nullopt : std::optional<std::string>(text);
        return std::nullopt;
    }
    // Forgetting the text lets the same captions count as new when they come back.
    if (text.empty()) {
        lastText.reset();
        return std::nullopt;
    }
    if (text == lastText)
        return std::nullopt;
    lastText = text;
    // Old entries going while nothing new comes is nobody speaking.
    if (std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return std::find(before.begin(), before.end(), line) != before.end();
        }))
        return std::nullopt;
    std::string speaker = Text::trimmingWhitespaceAndNewlines(candidate.value_or(""));
    return speaker.empty() ? std::nullopt : std::optional<std::string>(speaker);
}

// `browserSwitch` takes `application`, which is declared earlier in the struct and so is already
// built.
PageWalk::PageWalk(CallReaderPorts ports, const meetings::MeetingWindow& window)
    : ports(ports), ax(ports.accessibility), windowTitle(window.title), windowId(window.id),
      application(ports.accessibility.application(window.pid)),
      browserSwitch(ports.switches ? *ports.switches : ports.accessibility, application,
                    window.bundleId, window.pid) {}

void PageWalk::begin(const std::optional<MeetPixels::Rules>& ring) {
    if (ring)
        highlight =
            std::make_unique<MeetHighlightCapture>(ports.pictures, ports.clock, windowId, *ring);
    browserSwitch.apply(ports.clock.monotonicNow());
    needsWalk = true;
}

void PageWalk::end() {
    if (highlight)
        highlight->stop();
    highlight.reset();
    browserSwitch.undo();
}

void PageWalk::cut() {
    needsWalk = true;
    // What a cut tick read of the captions may be partial (an entry or all missing): taking
    // it would name the speaker of an unchanged caption again, or miss a change.
    caption = captionAtTick_;
}

bool PageWalk::due(bool timed, Time now) const {
    return needsWalk || (timed && (!lastWalkAt || now - *lastWalkAt >= rewalkInterval));
}

void PageWalk::startWalk() {
    // Takes the old flag while clearing it, so captionsFound can tell captions that just appeared
    // from ones the last walk had too.
    captionsWereShown_ = std::exchange(caption.shown, false);
    lastWalkAt = ports.clock.monotonicNow();
    window.reset();
    participantsList.reset();
    captionsRegion.reset();
    tiles.clear();
    rows.clear();
}

void PageWalk::captionsFound() {
    caption.shown = true;
    if (!captionsWereShown_)
        caption.needsSeed = true;
}

std::int64_t PageWalk::childCount(const AXElement& element) {
    return static_cast<std::int64_t>(AXReader::children(ax, element).size());
}

bool PageWalk::countsChanged(std::initializer_list<Counted> counted) {
    // An element the walk did not find is passed over, and its stored count does not matter.
    for (const auto& [element, count] : counted)
        if (*element && childCount(**element) != count)
            return true;
    return false;
}

} // namespace korvu::call
