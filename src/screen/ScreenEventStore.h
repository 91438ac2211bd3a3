#pragma once

#include "core/image/Image.h"
#include "core/json/JsonLinesAppender.h"
#include "screen/ScreenConfig.h"
#include "screen/ScreenEvent.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvu::screen {

// Turns the frames the pipeline keeps into screen events on disk: "screen-events.jsonl", one
// thumbnail per event in "thumbs", a candidate picture per described event in "candidates", and
// "screen-metrics.json" at the end. A frame that differs visibly from the last kept picture
// closes the open event and opens a new one; otherwise the open event lasts longer. One
// recording folder; not for use from several threads at once.
//
// Pictures are encoded in memory and each lands once, whole, by an atomic rename, so a reader
// of the folder (the live uploader) never sees a partial or interim picture.
class ScreenEventStore {
public:
    struct Input {
        std::uint64_t hash = 0;
        std::int64_t tMs = 0;
        image::Image image;
    };

    static constexpr std::string_view eventsFileName = "screen-events.jsonl";
    static constexpr std::string_view metricsFileName = "screen-metrics.json";
    static constexpr std::string_view thumbnailsFolder = "thumbs";
    static constexpr std::string_view candidatesFolder = "candidates";
    static constexpr int pictureGridColumns = 160;
    static constexpr int pictureGridRows = 90;
    static constexpr double qualityStep = 0.12;
    static constexpr double lowestSteppedQuality = 0.4;

    // Creates "thumbs" (0700, with parents) and opens "screen-events.jsonl" (0600) for
    // appending, after any lines already there. Throws the POSIX error.
    ScreenEventStore(std::filesystem::path directory, std::string meetingId, ScreenConfig config);
    ScreenEventStore(const ScreenEventStore&) = delete;
    ScreenEventStore& operator=(const ScreenEventStore&) = delete;

    void noteSampled() { ++metrics_.framesSampled; }
    void noteDropped() { ++metrics_.droppedBehind; }
    void noteCaptureFailure() { ++metrics_.captureFailures; }

    // The event the frame opened, or none. Throws what a picture or line write threw.
    std::optional<ScreenEvent> record(const Input& input);
    // Ends the open event at `tMs`, writing its grown span.
    void closeCurrent(std::int64_t tMs);
    // Writes the open event's grown span and keeps it open.
    void keyframe(std::int64_t tMs);
    // Closes the open event, the file and writes the metrics; only the first call acts.
    void finish(std::int64_t tMs);

    const std::optional<ScreenEvent>& current() const { return current_; }
    const ScreenMetrics& metrics() const { return metrics_; }
    const std::vector<ScreenEvent>& events() const { return events_; }
    const std::filesystem::path& directory() const { return directory_; }

    // A JPEG of the picture at most `width` wide (never wider than the picture), its height in
    // proportion, at `quality` (0 to 1).
    static std::string encodeJPEG(const image::Image& picture, std::int64_t width, double quality);
    // The JPEG that stays within `maxBytes`: the quality steps down by 0.12 while above 0.4,
    // then one last try at half the width and the first quality, kept whatever its size.
    static std::string encodeBoundedJPEG(const image::Image& picture, std::int64_t width,
                                         double quality, std::int64_t maxBytes);
    // Those pictures written to `path` (0600, replaced atomically); return the bytes written.
    static std::int64_t writeBoundedJPEG(const image::Image& picture, std::int64_t width,
                                         double quality, std::int64_t maxBytes,
                                         const std::filesystem::path& path);
    static std::int64_t writeJPEG(const image::Image& picture, std::int64_t width, double quality,
                                  const std::filesystem::path& path);

private:
    void append(ScreenEvent& event);
    static std::int64_t writePicture(const std::string& bytes, const std::filesystem::path& path);

    const std::filesystem::path directory_;
    const std::string meetingId_;
    const ScreenConfig config_;
    std::unique_ptr<json::JsonLinesAppender> handle_;
    std::int64_t sequence_ = 0;
    std::optional<ScreenEvent> current_;
    std::optional<std::vector<double>> lastPictureGrid_;
    ScreenMetrics metrics_;
    std::vector<ScreenEvent> events_;
    bool closed_ = false;
};

} // namespace korvu::screen
