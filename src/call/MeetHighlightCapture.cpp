/*
 * Takes pictures of one window at a limited rate and works out which tiles are lit in them. A
 * request first needs the window to be found in the window list; then it starts a capture whose
 * callback maps the tiles onto the picture and stores the names with a time. Callers poll lit(),
 * which answers only while that result is fresh.
 */
#include "call/MeetHighlightCapture.h"

#include <algorithm>
#include <cmath>

namespace korvu::call {

// Callbacks share ownership of this state, so one that arrives after the capture object is gone
// still finds it; stopped then keeps it from storing a result or using the clock.
struct MeetHighlightCapture::State {
    platform::WindowPictures& pictures;
    const Clock& clock;
    std::uint32_t windowId;
    MeetPixels::Rules rules;
    bool windowKnown = false;
    bool lookingUp = false;
    bool inFlight = false;
    bool stopped = false;
    int failures = 0;
    std::optional<TimePoint> lastStartedAt;
    std::optional<Latest> latest;
};

MeetHighlightCapture::MeetHighlightCapture(platform::WindowPictures& pictures, const Clock& clock,
                                           std::uint32_t windowId, MeetPixels::Rules rules)
    : state_(std::make_shared<State>(State{pictures, clock, windowId, std::move(rules)})) {
    lookUp();
}

MeetHighlightCapture::~MeetHighlightCapture() {
    state_->stopped = true;
}

void MeetHighlightCapture::lookUp() {
    State& s = *state_;
    if (s.lookingUp || s.stopped || !s.pictures.isPermitted())
        return;
    // Set before the call, so a callback that runs at once can clear it again.
    s.lookingUp = true;
    s.pictures.listWindows([state = state_](std::optional<std::vector<std::uint32_t>> windows) {
        // Without a list, windowKnown keeps its earlier value.
        if (windows && !state->stopped)
            state->windowKnown =
                std::find(windows->begin(), windows->end(), state->windowId) != windows->end();
        state->lookingUp = false;
    });
}

void MeetHighlightCapture::request(const std::vector<MeetPixels::Tile>& tiles,
                                   const platform::Rect& window, TimePoint now) {
    State& s = *state_;
    if (s.stopped || s.inFlight || (s.lastStartedAt && now - *s.lastStartedAt < interval))
        return;
    // The lookup answers through a callback, so this request takes no picture; a later one does
    // once the window is known.
    if (!s.windowKnown) {
        lookUp();
        return;
    }
    // A window's frame in points; one that is not a real window's size takes no picture.
    constexpr double largestSide = 1 << 15;
    // Written as a negated "all in range" so that a NaN side, for which every comparison is false,
    // is turned away too.
    if (!(window.width() >= 1 && window.height() >= 1 && window.width() <= largestSide &&
          window.height() <= largestSide))
        return;
    s.inFlight = true;
    s.lastStartedAt = now;
    const int width = static_cast<int>(std::round(window.width()));
    const int height = static_cast<int>(std::round(window.height()));
    s.pictures.capture(
        s.windowId, width, height,
        [state = state_, tiles, window](std::optional<image::Image> picture) {
            State& s = *state;
            // Cleared before any return, or no further request would ever start.
            s.inFlight = false;
            if (!picture) {
                // Enough failures without a success between them make the window unknown, so the
                // next request that is due looks it up again.
                if (++s.failures >= failuresBeforeLookup) {
                    s.failures = 0;
                    s.windowKnown = false;
                }
                return;
            }
            if (s.stopped)
                return;
            std::optional<MeetPixels::Pixels> pixels = MeetPixels::Pixels::from(*picture);
            if (!pixels)
                return;
            std::vector<MeetPixels::Tile> mapped;
            mapped.reserve(tiles.size());
            for (const MeetPixels::Tile& tile : tiles)
                mapped.push_back(
                    {tile.name,
                     MeetPixels::imageFrame(tile.frame, window, static_cast<double>(pixels->width),
                                            static_cast<double>(pixels->height))});
            // The time is that of the finished result, so freshness does not count how long the
            // capture took.
            s.latest = Latest{MeetPixels::lit(mapped, *pixels, s.rules), s.clock.monotonicNow()};
            s.failures = 0;
        });
}

// An empty list means that no tile was lit; std::nullopt means that there is no fresh result.
std::optional<std::vector<std::string>> MeetHighlightCapture::lit(TimePoint now) const {
    const std::optional<Latest>& latest = state_->latest;
    if (latest && now - latest->at <= freshFor)
        return latest->names;
    return std::nullopt;
}

const std::optional<MeetHighlightCapture::Latest>& MeetHighlightCapture::latest() const {
    return state_->latest;
}

void MeetHighlightCapture::stop() {
    state_->stopped = true;
    // Dropping the result makes lit() return std::nullopt at once instead of when it goes stale.
    state_->latest.reset();
}

} // namespace korvu::call
