#pragma once

#include "call/MeetPixels.h"
#include "core/async/Clock.h"
#include "platform/windowpictures/WindowPictures.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// Pictures of one meeting window and the names of the tiles whose speaking ring is lit in
// the newest one. At most one look-up and one picture at a time, a picture at most every
// 0.4 s; a result is usable for 2 s. Main thread only; completions after stop() (or after
// destruction) change nothing.
class MeetHighlightCapture {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds interval{400};
    static constexpr std::chrono::milliseconds freshFor{2000};
    static constexpr int failuresBeforeLookup = 3;

    struct Latest {
        std::vector<std::string> names;
        TimePoint at;
    };

    // Starts looking the window up at once.
    MeetHighlightCapture(platform::WindowPictures& pictures, const Clock& clock,
                         std::uint32_t windowId,
                         MeetPixels::Rules rules = MeetPixels::defaultRules());
    ~MeetHighlightCapture();
    MeetHighlightCapture(const MeetHighlightCapture&) = delete;
    MeetHighlightCapture& operator=(const MeetHighlightCapture&) = delete;

    // Tiles with screen frames, the window's screen frame.
    void request(const std::vector<MeetPixels::Tile>& tiles, const platform::Rect& window,
                 TimePoint now);
    std::optional<std::vector<std::string>> lit(TimePoint now) const;
    const std::optional<Latest>& latest() const;
    void stop();

private:
    struct State;
    void lookUp();
    std::shared_ptr<State> state_;
};

} // namespace korvu::call
