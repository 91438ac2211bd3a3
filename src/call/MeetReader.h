#pragma once

#include "call/AXReader.h"
#include "call/CallReaderPorts.h"
#include "call/CallReading.h"
#include "call/MeetHighlightCapture.h"
#include "call/MeetSelectors.h"
#include "call/PageWalk.h"
#include "meetings/MeetingWindow.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// The texts of the newest caption entries among a captions list's current children, whatever
// shape the page gives an entry: one element holding the speaker's text and the words (side by
// side or each in an element of its own), or, where the browser keeps no element for the entry
// (Firefox's blocks of blocks), the speaker's element and the words' element as neighbours,
// paired from the first. None while such neighbours cannot be paired (an odd number of them).
std::optional<std::vector<std::vector<std::string>>>
captionEntryTexts(AccessibilityElements& ax, const std::vector<AXElement>& children);

// Reads a Google Meet page five times a second: the people from the video tiles and the
// participants panel, the speaking ring from window pictures, the speaker of a changed caption.
// A whole-window walk finds the landmarks; the ticks in between read only what it found, and
// any sign that the page changed under them schedules a new walk.
class MeetReader final : public CallReading {
public:
    static constexpr std::string_view pixelsSource = "pixels";
    static constexpr std::chrono::seconds rewalkInterval = PageWalk::rewalkInterval;

    MeetReader(CallReaderPorts ports, const meetings::MeetingWindow& window);
    ~MeetReader() override;

    std::string page() const override { return "meet"; }
    std::string speakingSource() const override { return std::string(pixelsSource); }
    void begin() override;
    void end() override;
    CallSample tick() override;
    std::shared_ptr<void> switchHold() const override { return walk_.browserSwitch.hold(); }
    void walkAgain() override { walk_.cut(); }

    static bool isTile(int texts, int buttons, std::optional<double> nameDepth);
    static bool isFolded(const platform::Rect& tile, const std::vector<platform::Rect>& buttons);
    static bool isPresentation(std::string_view name);
    template <typename T>
    static std::vector<T> newestCaptionEntries(const std::vector<T>& entries) {
        const std::size_t keep = std::min(entries.size(), MeetSelectors::captionEntryLimit);
        return std::vector<T>(entries.end() - static_cast<std::ptrdiff_t>(keep), entries.end());
    }

private:
    bool walk();
    std::optional<std::string> readCaption();

    PageWalk walk_;
    std::optional<AXElement> mainLandmark_;
    std::int64_t landmarkChildCount_ = 0;
    bool peopleFolded_ = false;
};

// A sample for a page that cannot be read now.
CallSample lostSample();
// A reading: the ring's names with the "pixels" source when there are any, then "captions" when
// the page shows a captions region.
CallSample readingSample(std::optional<std::vector<CallPerson>> roster,
                         std::optional<std::vector<std::string>> speaking, bool captionsShown,
                         std::optional<std::string> caption);
// The labels of the texts that have one, in order; `missing` is set when one has none.
std::vector<std::string> labelsOf(AccessibilityElements& ax, const std::vector<AXElement>& texts,
                                  bool& missing);

} // namespace korvu::call
