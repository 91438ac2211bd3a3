#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvu::screen {

// Every tunable number, table and pattern of the screen context, from compiled-in defaults. A
// value: each holder keeps its own copy.
struct ScreenConfig {
    // A fraction of the picture's height (top, bottom) or width (left, right) cut off that edge.
    struct StaticMask {
        enum class Edge { top, bottom, left, right };
        Edge edge = Edge::top;
        double fraction = 0;
        friend bool operator==(const StaticMask&, const StaticMask&) = default;

        static StaticMask top(double f) { return {Edge::top, f}; }
        static StaticMask bottom(double f) { return {Edge::bottom, f}; }
        static StaticMask left(double f) { return {Edge::left, f}; }
        static StaticMask right(double f) { return {Edge::right, f}; }
    };

    // A closed range, both ends included.
    struct ClosedRange {
        double lower = 0;
        double upper = 0;
        bool contains(double v) const { return v >= lower && v <= upper; }
        friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
    };

    // Patterns and geometry of the signals that show a screen is being shared.
    struct ShareSignals {
        std::string chromeBar = "is sharing (your screen|a window|a chrome tab)";
        std::string chromeScreen = "is sharing your screen";
        std::string meetPresenting = "\\bis presenting\\b";
        std::string youArePresenting = "you(?:'re| are) presenting";
        std::string zoomShareToolbar = "(share|sharing)";
        std::string zoomBundleId = "us.zoom.xos";
        std::string badgeTitle = "Window";
        ClosedRange badgeWidth{50.0, 90.0};
        ClosedRange badgeHeight{14.0, 30.0};
        std::string badgeOwner = "com.apple.ThemeWidgetControlViewService";
        double frameTolerance = 2.0;
        friend bool operator==(const ShareSignals&, const ShareSignals&) = default;
    };

    double sampleInterval = 5.0; // seconds
    std::int64_t captureWidth = 1280;
    std::int64_t captureHeight = 720;
    std::int64_t hammingSame = 5;
    std::int64_t hammingPending = 12;
    std::int64_t hammingVisual = 20;
    std::int64_t sameCellsMax = 2;
    double keyframeInterval = 60.0; // seconds
    double minVisualChange = 0.025;
    std::int64_t thumbnailCap = 120;
    std::int64_t thumbnailWidth = 1280;
    float thumbnailQuality = 0.72f;
    std::int64_t pictureMaxBytes = 491520; // 480 KiB
    std::int64_t candidateCap = 24;
    std::int64_t ocrMaxInFlight = 1;
    std::int64_t maxHeldFrames = 2;
    std::int64_t maxLinesPerEvent = 60;
    std::int64_t maxLineLength = 400;
    float lowConfidence = 0.5f;
    std::int64_t fewLines = 3;
    bool describeDiagrams = false;
    std::int64_t consecutiveFailureLimit = 3;
    double failureRetryInterval = 60.0;
    double sharingEndedGrace = 15.0;
    bool offerFollowForMeetingWindow = true;
    std::int64_t gridColumns = 32;
    std::int64_t gridRows = 18;
    double noisyCellDelta = 12.0;
    double noisyRowFraction = 0.3;
    double maxTrimFraction = 0.4;
    std::set<std::string> stoplist = defaultStoplist();
    std::map<std::string, std::vector<StaticMask>> masks = defaultMasks();
    ShareSignals shareSignals{};

    // Built once, on first use (safely under concurrent first use), then shared.
    static const std::set<std::string>& defaultStoplist();
    static const std::map<std::string, std::vector<StaticMask>>& defaultMasks();
    static const std::vector<std::string>& stoplistPatterns();

    // The 21 figures the screen self-test reports, by name.
    std::map<std::string, std::any> summary() const;

    friend bool operator==(const ScreenConfig&, const ScreenConfig&) = default;
};

} // namespace korvu::screen
