/*
 * Keeps one recording's slides on disk: a JSON line for each event, a JPEG thumbnail and, for
 * some, a larger candidate picture. record() compares a frame's grid of grey means with that of
 * the last recorded picture. A similar frame only lengthens the open slide, while a different one
 * closes it and opens the next. Lines go through append(), which gives out the sequence numbers,
 * so a slide is written again with a higher number when its span has grown. finish() closes the
 * last slide and the file, after which append() throws.
 */
#include "screen/ScreenEventStore.h"

#include "core/Error.h"
#include "core/files/Files.h"
#include "core/image/ImageCodec.h"
#include "core/json/JsonEncoder.h"
#include "core/uuid/Uuid.h"
#include "screen/ContentRectDetector.h"
#include "screen/FrameHasher.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace korvu::screen {

namespace {

struct Size {
    int width, height;
};

// The size of the picture as the JPEG of `width` takes it: no wider than the picture, height
// in proportion.
Size scaledSize(const image::Image& picture, std::int64_t width) {
    const int outWidth =
        static_cast<int>(std::clamp<std::int64_t>(width, 1, std::int64_t{picture.width()}));
    const double scale = static_cast<double>(outWidth) / picture.width();
    // For 1280x720 at width 640 the scale is 0.5 and the height 360. For 1000x1 at width 10 the
    // height rounds to 0 and is raised to 1, as a picture needs at least one row.
    long outHeight = std::lround(picture.height() * scale);
    if (outHeight < 2)
        outHeight = 1;
    return {outWidth, static_cast<int>(outHeight)};
}

image::Image scaledFor(const image::Image& picture, std::int64_t width) {
    const Size size = scaledSize(picture, width);
    return picture.resampled(size.width, size.height);
}

// encodeBoundedJPEG of `picture`, whose scale to `width`, `full`, is made already.
std::string boundedJPEG(const image::Image& picture, const image::Image& full, std::int64_t width,
                        double quality, std::int64_t maxBytes) {
    // The attempts stay in memory; only the chosen one is ever written.
    std::string bytes = image::ImageCodec::encodeJPEG(full, quality);
    double q = quality;
    // Quality goes down first, at full size. Once it has reached lowestSteppedQuality, one last
    // attempt at half the width and the starting quality is taken whatever its size, so maxBytes
    // is a goal and not a guarantee.
    while (static_cast<std::int64_t>(bytes.size()) > maxBytes) {
        if (q > ScreenEventStore::lowestSteppedQuality) {
            q -= ScreenEventStore::qualityStep;
            bytes = image::ImageCodec::encodeJPEG(full, q);
        } else {
            // Half of the width asked for, not of the picture's: 1280 asked of a picture 1000 wide
            // gives 640.
            const std::int64_t half = width < 2 ? 1 : width / 2;
            bytes = image::ImageCodec::encodeJPEG(scaledFor(picture, half), quality);
            break;
        }
    }
    return bytes;
}

// Two different widths can mean the same scale: 1280 and 1920 asked of a picture 1000 wide both
// come to 1000.
std::int64_t effectiveWidth(const image::Image& picture, std::int64_t width) {
    return std::clamp<std::int64_t>(width, 1, std::int64_t{picture.width()});
}

} // namespace

ScreenEventStore::ScreenEventStore(std::filesystem::path directory, std::string meetingId,
                                   ScreenConfig config)
    : directory_(std::move(directory)), meetingId_(std::move(meetingId)),
      config_(std::move(config)) {
    // Comes before the events file is opened, which lies in this folder's parent. A failure in
    // either step throws, and no store exists.
    Files::createPrivateDirectory(directory_ / std::string(thumbnailsFolder));
    handle_ = std::make_unique<json::JsonLinesAppender>(directory_ / std::string(eventsFileName));
}

std::string ScreenEventStore::encodeJPEG(const image::Image& picture, std::int64_t width,
                                         double quality) {
    return image::ImageCodec::encodeJPEG(scaledFor(picture, width), quality);
}

std::string ScreenEventStore::encodeBoundedJPEG(const image::Image& picture, std::int64_t width,
                                                double quality, std::int64_t maxBytes) {
    return boundedJPEG(picture, scaledFor(picture, width), width, quality, maxBytes);
}

std::int64_t ScreenEventStore::writePicture(const std::string& bytes,
                                            const std::filesystem::path& path) {
    // The returned size is what record() adds to bytesWritten.
    Files::writeAtomically(path, bytes, Files::privateFileMode);
    return static_cast<std::int64_t>(bytes.size());
}

std::int64_t ScreenEventStore::writeBoundedJPEG(const image::Image& picture, std::int64_t width,
                                                double quality, std::int64_t maxBytes,
                                                const std::filesystem::path& path) {
    return writePicture(encodeBoundedJPEG(picture, width, quality, maxBytes), path);
}

std::int64_t ScreenEventStore::writeJPEG(const image::Image& picture, std::int64_t width,
                                         double quality, const std::filesystem::path& path) {
    return writePicture(encodeJPEG(picture, width, quality), path);
}

// Returns the event when the frame opens a new slide, and nothing when it resembles the last
// picture or the thumbnail cap is reached.
std::optional<ScreenEvent> ScreenEventStore::record(const Input& input) {
    ++metrics_.framesKept;
    // A kept frame nearly always makes pictures, so while there is room for them the thumbnail's
    // scale takes the grid in the same pass and a large frame is read once; a frame too like
    // the last picture (rare) just drops that scale.
    const bool roomForPictures = metrics_.thumbnails < config_.thumbnailCap;
    std::optional<image::Image> scaled;
    std::vector<double> grid;
    if (roomForPictures) {
        const Size size = scaledSize(input.image, config_.thumbnailWidth);
        // Once the cap is reached, grids from the other branch are compared with one made here, so
        // both have to sample the cells alike.
        image::Image::Resampled both = input.image.resampledWithGreyCellMeans(
            size.width, size.height, pictureGridColumns, pictureGridRows,
            ContentRectDetector::samplesPerAxis(pictureGridColumns, pictureGridRows));
        scaled = std::move(both.picture);
        grid = std::move(both.means);
    } else {
        grid = ContentRectDetector::cellMeans(input.image, pictureGridColumns, pictureGridRows);
    }
    // The first frame has nothing to compare with and goes on to become a slide if there is room.
    if (lastPictureGrid_) {
        std::int64_t changed = 0;
        const std::size_t n = std::min(lastPictureGrid_->size(), grid.size());
        for (std::size_t i = 0; i < n; ++i)
            if (std::abs((*lastPictureGrid_)[i] - grid[i]) >= config_.noisyCellDelta)
                ++changed;
        const double fraction =
            grid.empty() ? 0.0 : static_cast<double>(changed) / static_cast<double>(grid.size());
        // With 8 of 64 cells changed the fraction is 0.125: a minVisualChange of 0.2 makes it the
        // same slide, while 0.125 makes a new one, as equality counts as change.
        if (config_.minVisualChange > fraction) {
            // The longer span is kept in memory only; keyframe() or closeCurrent() writes it.
            if (current_ && current_->tEndMs < input.tMs)
                current_->tEndMs = input.tMs;
            return std::nullopt;
        }
    }

    // The old slide ends at the moment the new frame begins, so no gap is left between them. This
    // also happens when the cap leaves no room for a new slide.
    closeCurrent(input.tMs);
    if (!roomForPictures)
        return std::nullopt;

    const bool needsVision = config_.describeDiagrams && metrics_.candidates < config_.candidateCap;
    ScreenEvent event;
    event.id = std::string(ScreenEvent::idPrefix) + Uuid::random().lowercased();
    event.meetingId = meetingId_;
    event.sequence = sequence_;
    event.tStartMs = input.tMs;
    event.tEndMs = input.tMs;
    event.hash = FrameHasher::hex(input.hash);
    event.thumbnail = false;
    event.source = "image";
    event.needsVision = needsVision;

    const std::string name = event.id + ".jpg";
    const double quality = config_.thumbnailQuality;
    // The pictures are written before the event's line, so a failed write throws before the log
    // can name a picture that is not there.
    const std::string thumbnail =
        boundedJPEG(input.image, *scaled, config_.thumbnailWidth, quality, config_.pictureMaxBytes);
    metrics_.bytesWritten +=
        writePicture(thumbnail, directory_ / std::string(thumbnailsFolder) / name);
    event.thumbnail = true;
    ++metrics_.thumbnails;

    if (needsVision && metrics_.candidates < config_.candidateCap) {
        const std::filesystem::path folder = directory_ / std::string(candidatesFolder);
        Files::createPrivateDirectory(folder);
        // Same width, same picture: the thumbnail's bytes are the candidate's.
        const std::string candidate = effectiveWidth(input.image, config_.captureWidth) ==
                                              effectiveWidth(input.image, config_.thumbnailWidth)
                                          ? thumbnail
                                          : encodeBoundedJPEG(input.image, config_.captureWidth,
                                                              quality, config_.pictureMaxBytes);
        metrics_.bytesWritten += writePicture(candidate, folder / name);
        ++metrics_.candidates;
    }

    // append() sets the event's sequence, so the copy for current_ is taken after it.
    append(event);
    current_ = event;
    // Replaced only when a slide is recorded. Small changes therefore add up against the last
    // recorded picture instead of being lost from frame to frame.
    lastPictureGrid_ = std::move(grid);
    return event;
}

void ScreenEventStore::closeCurrent(std::int64_t tMs) {
    if (!current_)
        return;
    if (current_->tEndMs < tMs)
        current_->tEndMs = tMs;
    // The slide is taken out before the write, so if append() throws it is no longer open and is
    // not written by a later call.
    std::optional<ScreenEvent> open = std::move(current_);
    current_.reset();
    // A slide recorded at 1000 and written by a keyframe at 6000 needs no further line when it
    // closes at 6000, but gets one when it closes at 7000. One that never grew was fully written
    // by record().
    const bool said =
        !events_.empty() && events_.back().id == open->id && events_.back().tEndMs == open->tEndMs;
    if (open->tStartMs < open->tEndMs && !said)
        append(*open);
}

// Writes the open slide's span so far, so the log holds it even if the slide is never closed.
void ScreenEventStore::keyframe(std::int64_t tMs) {
    if (!current_)
        return;
    if (current_->tEndMs < tMs)
        current_->tEndMs = tMs;
    if (current_->tStartMs < current_->tEndMs) {
        ScreenEvent copy = *current_;
        append(copy);
        // Takes over the sequence append() has just given the copy.
        current_ = copy;
    }
}

void ScreenEventStore::append(ScreenEvent& event) {
    if (!handle_)
        throw Error::posix(EBADF, "append to the closed screen events file");
    event.sequence = sequence_;
    const std::string line = json::JsonEncoder::encode(event.json());
    handle_->appendLine(line);
    // Counted only after the line is written, so a failed append uses up no number and leaves no
    // event in events_.
    ++sequence_;
    ++metrics_.eventsWritten;
    // The extra byte is the line break.
    metrics_.bytesWritten += static_cast<std::int64_t>(line.size()) + 1;
    events_.push_back(event);
}

void ScreenEventStore::finish(std::int64_t tMs) {
    if (closed_)
        return;
    // Set before the work, so a second call does nothing, even after a first one that threw.
    closed_ = true;
    // Needs the file still open, and has to come before the metrics so that they count its line.
    closeCurrent(tMs);
    handle_.reset();
    Files::writeAtomically(directory_ / std::string(metricsFileName),
                           json::JsonEncoder::encode(metrics_.json()));
}

} // namespace korvu::screen
