#pragma once

#include "core/async/Task.h"
#include "core/image/Image.h"

#include <cstdint>

namespace korvu::platform {

// What a screenshot shows: one display, or one window, as the user picked it.
struct ContentFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    std::uint64_t id = 0; // the display's or the window's identity
    // The content's size in points; 0 when it has none that can be used.
    double contentWidth = 0;
    double contentHeight = 0;
    friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

// How a screenshot is taken.
struct ScreenshotConfiguration {
    int width = 0;
    int height = 0;
    bool showsCursor = false;
    bool scalesToFit = true; // the content scaled, aspect kept, to fit width × height
    friend bool operator==(const ScreenshotConfiguration&,
                           const ScreenshotConfiguration&) = default;
};

// Takes one-shot screenshots of a display or window.
class Screenshotter {
public:
    // The error of a machine or session that allows no screenshot.
    static constexpr const char* errorDomain = "Screenshot";
    static constexpr std::int64_t notPermitted = -3801;
    // The display or window asked for is not there (any more).
    static constexpr std::int64_t contentMissing = -3815;

    virtual ~Screenshotter() = default;

    // One picture of `filter` at the configuration's size. Throws korvu::Error when the
    // content is gone or may not be captured. Resumes on the caller's executor (the sampler's
    // main executor).
    virtual Task<image::Image> capture(ContentFilter filter, ScreenshotConfiguration config) = 0;
};

} // namespace korvu::platform
